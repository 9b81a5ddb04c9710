/* sv_api_internal: helpers shared by the camera side (sv_api.cpp) and the
 * read side (sv_read.cpp) of the request handling. */
#pragma once

#include "statsvault/sv_api.h"
#include "statsvault/sv_store.h"

#include <map>
#include <string>

/* Sets an error reply: status, "error: TEXT\n", and a log line naming the
 * request (unless the api is quiet). */
void sv_api_fail(const sv_api *api, const sv_request &req, sv_response *resp, int status, const std::string &text);

/* The server's clock. */
int64_t sv_api_now(const sv_api *api);

/* One log line (no line break), unless the api is quiet; past a burst lines
 * are counted instead, and the count is logged before the next line. */
void sv_api_log(const sv_api *api, const char *format, ...) __attribute__((format(printf, 2, 3)));

/* A camera's state from the time since its last document and the interval
 * it keeps: "never" before its first minute, "fresh" within two intervals
 * (15 minutes while none is known), "late" after that, "silent" after a
 * day. */
const char *sv_api_camera_state(const sv_api *api, const sv_camera &cam);
/* Adds the count of every camera of every folder to its state's entry; 0,
 * or 1 when the database failed. */
int sv_api_count_states(const sv_api *api, std::map<std::string, int64_t> *counts);

/* The time up to which the server holds a camera's data, as the camera is
 * told: never past the server's clock. */
int64_t sv_api_held_until(const sv_api *api, const sv_camera &cam);

/* Checks a folder name and password against the store (sv_auth.h). 0 and
 * *folder on success; otherwise the reply is set (403 for an unknown folder
 * or wrong password, alike, so names cannot be probed; 429 after too many
 * failures from the client or for the folder; 500 for a database failure). */
int sv_api_login(const sv_api *api, const sv_request &req, sv_response *resp, const std::string &name,
                 const std::string &password, sv_folder *folder);

/* Who signed in over HTTP Basic: a folder with its own (upload) password,
 * or one of its accounts as "ACCOUNT@FOLDER" with the account's password. */
struct sv_login {
    sv_folder folder;
    std::string account; /* "" for the folder's own password */
    std::string role;    /* "folder", "manager" or "admin" */
};

/* Account names: 1 to 64 letters, digits, ".", "_" or "-" (never "@", which
 * ends the account part of a login). */
bool sv_api_account_name_ok(const std::string &name);

/* As sv_api_login with the request's HTTP Basic login, for the folder or
 * one of its accounts (the same hashing either way); without a login the
 * reply is 401 with a Basic challenge. */
int sv_api_basic_login(const sv_api *api, const sv_request &req, sv_response *resp, sv_login *who);

/* Account management by a folder's admin accounts: "/manage/accounts". */
void sv_manage_handle(const sv_api *api, const sv_request &req, sv_response *resp);

/* The dashboard's files: "/dashboard/...". */
void sv_dashboard_handle(const sv_api *api, const sv_request &req, sv_response *resp);

/* The read side: "/read/..." requests. */
void sv_read_handle(const sv_api *api, const sv_request &req, sv_response *resp);
