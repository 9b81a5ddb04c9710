/* accounts: the administrator's account pages of the browser interface,
 * done through the camera's account program (ROOT/usr/html/orvo-cgi/
 * pwdgrp.cgi, run directly with its request in QUERY_STRING: no shell ever
 * sees a user's text).
 *
 *   accounts.json                      {"accounts":[{"user":"U","level":"viewer"|"operator"|"admin"},...]}
 *   account-add     &user=U&pwd=P&level=L
 *   account-update  &user=U&level=L[&pwd=P]
 *   account-remove  &user=U
 *
 * All are administrator pages; the writes take their arguments from a form
 * posted to the API, so passwords travel in request bodies only. The changes
 * answer "OK" or "Error: reason". The camera's internal accounts (no
 * password) and the service's own account are not listed and cannot be
 * changed here, and an administrator cannot remove or demote the account
 * signed in, so the camera always keeps one administrator the person knows. */
#pragma once

#include "common/vx_page.h"

#include <cstddef>
#include <string>

#define ACCOUNTS_CONTENT_TYPE "text/plain; charset=UTF-8"
#define ACCOUNTS_JSON_CONTENT_TYPE "application/json; charset=UTF-8"

/* The account program's "sgrp" list for a level name, or null when the name
 * is not "viewer", "operator" or "admin". */
const char *accounts_groups_of(const std::string &level);

/* A QUERY_STRING value: everything but letters and digits percent-encoded. */
std::string accounts_encode(const std::string &value);

const char *accounts_list_page(void *user, const char *query, size_t *outlen);
const char *accounts_add_page(void *user, const char *query, size_t *outlen);
const char *accounts_update_page(void *user, const char *query, size_t *outlen);
const char *accounts_remove_page(void *user, const char *query, size_t *outlen);

