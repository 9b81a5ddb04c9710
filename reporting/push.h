/* push: the "Push" reporter. Posts the people counts as base64 report
 * documents to the user's own HTTP endpoint (the push address setting with "/"
 * appended) and keeps how far it delivered in a progress file on flash, so a
 * restart continues where it stopped. "reset-push" starts it over. */
#pragma once

#include "common/vx_page.h"

#include <cstddef>

struct hmpdata;

#define PUSH_NAME "Push"
/* "%s": the reporter name. Content: 4 bytes, little-endian seconds. */
#define PUSH_PROGRESS_FILE "/usr/local/packages/viru/localdata/pushtime_%s"

/* The "Httppost" settings of the reporter. */
struct push_settings {
    const char *url;  /* documents go to url + "/" */
    const char *user; /* login, sent when both are set (null: unset) */
    const char *pass;
    int insecure;
    int interval; /* seconds between report times; <= 0: 900 */
};

/* With the push switched on: push_start with the push settings.
 * The registration's result, or 0 when disabled. */
int push_init(hmpdata *store);
/* Creates and registers the reporter reading the people ring of store.
 * 0, or 1 when it could not be registered. */
int push_start(hmpdata *store, const push_settings *settings);

/* "reset-push" (user data: the reporter name): deletes the progress file;
 * "ok", or "Failed to reset push time.". */
const char *push_reset_page(void *user, const char *query, size_t *outlen);
/* The pages to register (at operator level, user data PUSH_NAME): "reset-push"
 * once push_init started the reporter, else none. */
const vx_page *push_pages(size_t *count);

/* The progress file's camera path for a reporter name. */
void push_progress_path(const char *name, char *out, size_t size);
