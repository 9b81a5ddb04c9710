/* sv_api_internal: helpers shared by the camera side (sv_api.cpp) and the
 * read side (sv_read.cpp) of the request handling. */
#pragma once

#include "statsvault/sv_api.h"
#include "statsvault/sv_store.h"

#include <string>

/* Sets an error reply: status, "error: TEXT\n", and a log line naming the
 * request (unless the api is quiet). */
void sv_api_fail(const sv_api *api, const sv_request &req, sv_response *resp, int status, const std::string &text);

/* The server's clock. */
int64_t sv_api_now(const sv_api *api);

/* Checks a folder name and password against the store (sv_auth.h). 0 and
 * *folder on success; otherwise the reply is set (403 for an unknown folder
 * or wrong password, alike, so names cannot be probed; 429 after too many
 * failures from the client or for the folder; 500 for a database failure). */
int sv_api_login(const sv_api *api, const sv_request &req, sv_response *resp, const std::string &name,
                 const std::string &password, sv_folder *folder);

/* As sv_api_login with the request's HTTP Basic login; without one the reply
 * is 401 with a Basic challenge. */
int sv_api_basic_login(const sv_api *api, const sv_request &req, sv_response *resp, sv_folder *folder);

/* The read side: "/read/..." requests. */
void sv_read_handle(const sv_api *api, const sv_request &req, sv_response *resp);
