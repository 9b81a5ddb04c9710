/* reporter_health: the upload health record of each running reporter, kept
 * by the reporter framework as its threads pass (reporter.cpp) and read by
 * the "uploads.json" page and other modules (reporter_health_get in
 * reporter.h).
 *
 * One slot per registered reporter, all behind one small lock: a reporter
 * thread writes only its own slot, readers copy a slot out whole, so a reader
 * never sees half an update. When a reporter has gone two of its intervals
 * without a good pass, and its latest pass failed, a status message says its
 * uploads are failing; its next good pass takes the message away.
 *
 * "uploads.json" (viewer) answers {"now":T,"reporters":[{"name":"Webreport",
 * "interval":900,"last_success":T,"last_success_text":"2026-12-13 10:15:00
 * CET","last_failure":T,"last_failure_text":...,"error":"...","next_attempt":T,
 * "next_attempt_text":...,"pending_minutes":N,"failures":N,"failing":false},...]}:
 * T are seconds since the epoch (0: never), the texts the camera's local time
 * with its zone ("" for never), pending_minutes -1 while not known. */
#pragma once

#include "common/vx_page.h"

#include <cstddef>
#include <ctime>

#define REPORTER_HEALTH_CONTENT_TYPE "application/json; charset=UTF-8"

/* The status messages of failing uploads, per reporter name. */
#define REPORTER_FAILING_CODE "UPLOADS_FAILING"
#define REPORTER_FAILING_WEBREPORT "Uploads to the statistics server are failing (see Uploads on the Live page)."
#define REPORTER_FAILING_PUSH "Push uploads are failing (see Uploads on the Live page)."
#define REPORTER_FAILING_OTHER "Uploads of people counts are failing (see Uploads on the Live page)."

/* A new slot for a reporter registered at `now`; its index, or -1 when all
 * slots are taken. */
int reporter_health_open(const char *name, int interval, time_t now);
/* Frees a slot whose reporter never started. */
void reporter_health_close(int slot);
/* Data is delivered up to `until` (the server holds it, or it was sent). */
void reporter_health_delivered(int slot, time_t until);
/* The server took a document at `now`: a success, also in the middle of a
 * long catch-up whose pass has not ended yet. */
void reporter_health_sent(int slot, time_t now);
/* One pass ended at `now`: good (every step answered as it should) or with
 * the failure's text; the next attempt is at `next`. Sets or clears the
 * failing message. */
void reporter_health_pass(int slot, bool good, const char *failure, time_t now, time_t next, int failures);
/* Forgets every slot and takes the failing messages away (shutdown). */
void reporter_health_clear(void);

/* "uploads.json". */
const char *reporter_health_page(void *user, const char *query, size_t *outlen);
