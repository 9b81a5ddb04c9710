/* anonymize: anonymous mode. An administrator switches the camera's image
 * pages off ("soft"), optionally also locking every other administrator out
 * with a random password ("hard"), so nobody can turn the images back on.
 * The package's script "privacy.sh" does the image side; the lock file marks
 * the mode (params.json reports it as "Anonymous"). The module also serves two
 * coarse views of the scene without identifiable detail: "lowres.json" (fed
 * by the analysis loop from the frame) and "fgbg.json" (fed from the smoothed
 * foreground map). */
#pragma once

#include "common/vx_page.h"

#include <cstddef>
#include <string>
#include <vector>

#define ANON_DIR "/usr/local/packages/viru/modules/anon-gui/anon"
#define ANON_LOCK_FILE "/usr/local/packages/viru/anon.lock"
#define ANON_USER_CGI "/usr/html/orvo-cgi/pwdgrp.cgi"

/* 1 while anonymous mode is on (the lock file exists). */
int anon_active(void);

const char *anon_anonymize_page(void *user, const char *query, size_t *outlen);
const char *anon_reset_page(void *user, const char *query, size_t *outlen);
const char *anon_lowres_page(void *user, const char *query, size_t *outlen);
const char *anon_fgbg_page(void *user, const char *query, size_t *outlen);

/* "anonymize" and "anonymize_reset" (administrator level). */
const vx_page *anon_admin_pages(size_t *count);
/* "lowres.json" and "fgbg.json" (viewer level). */
const vx_page *anon_view_pages(size_t *count);

/* From the analysis loop: the low-resolution view of a grey image (rows of
 * `stride` bytes), sampled backwards when the scene is rotated; the
 * foreground view of a width x height map. A 0 size keeps the old view. */
void anon_set_lowres(const unsigned char *image, int width, int height, int stride, int rotated);
void anon_set_fgbg(const unsigned char *image, int width, int height, int stride);

/* Seconds to wait after each locked account (the camera applies account
 * changes slowly); tests set 0. */
void anon_set_lock_pause(unsigned seconds);

/* The members of an account group as the account CGI lists them. 0, or -1
 * when the group cannot be read. */
int anon_group_members(const char *group, std::vector<std::string> *members);

/* 1 for the camera's protected internal accounts, never locked. */
int anon_protected_account(const char *name);
