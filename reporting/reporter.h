/* reporter: the framework that runs periodic uploads of queue statistics.
 *
 * A reporter is a named record with an upload address, credentials, an
 * interval and three callbacks from a concrete reporter (push.cpp,
 * webreport.cpp): `next_interval` finds up to when data was delivered,
 * `serialize` builds the next chunk, `send_report` sends it. Each registered
 * reporter gets its own thread that walks the data in chunks from that time
 * up to the report time, then waits for the next report time; failures back
 * off exponentially with random jitter. The framework also holds the proxy
 * settings shared by all reporters and the two encoding steps of the send
 * callbacks.
 *
 * Time is read through the clock seam (common/vx_clock.h). Waiting threads
 * sleep on one shared condition: vx_reporter_shutdown wakes them at once, and
 * vx_reporter_wake lets them look at the clock again (a test that moves a
 * fake clock calls it). */
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <mutex>

enum {
    REPORTER_BUFFER_SIZE = 10240,
    REPORTER_MAX = 5,
    REPORTER_TIMEOUT = 10,         /* transfer time limit, seconds */
    REPORTER_CATCH_UP = 8035200,   /* 93 days: the oldest data ever sent */
    REPORTER_NOTHING_HERE = 21,    /* serialize: no samples in this stretch, call again */
    REPORTER_NOTHING_YET = 22,     /* serialize: no settled minute left before `to`: the pass ends, nothing failed */
    REPORTER_MAX_BACKOFF = 7200,   /* the back-off stays below this, seconds */
    REPORTER_FORCED_BASE = 660,    /* back-off base for intervals of an hour or more */
};

struct vx_reporter;

typedef int (*vx_next_interval_fn)(vx_reporter *r, time_t *from);
typedef int (*vx_send_report_fn)(vx_reporter *r, char *spare, uint32_t size, char *current, uint32_t len);
typedef int (*vx_serialize_fn)(vx_reporter *r, char *current, uint32_t size, uint32_t *len, void *user, time_t *from,
                               time_t to);

struct vx_reporter {
    char *name;
    char *user;
    char *pass;
    int32_t timeout;
    int32_t insecure;
    char *url;
    void *user_data;
    int32_t send_interval;
    int32_t align;
    char buffer_a[REPORTER_BUFFER_SIZE];
    char buffer_b[REPORTER_BUFFER_SIZE];
    char *current;
    char *spare;
    uint32_t buffer_size;
    vx_next_interval_fn next_interval;
    vx_send_report_fn send_report;
    vx_serialize_fn serialize;
    int health_slot;   /* its upload health record; -1 before registration */
    char failure[160]; /* why the latest step failed (vx_reporter_note_failure) */
};

/* The upload health of a running reporter. Times are seconds since the
 * epoch on the camera clock, 0 for never. */
struct reporter_health {
    char name[32];
    int32_t interval;        /* seconds between report times */
    time_t last_success;     /* the server last took a document, or a pass found nothing to send */
    time_t last_failure;     /* end of the latest pass that failed */
    char last_error[160];    /* what failed then (printable ASCII) */
    time_t next_attempt;     /* when the next pass starts */
    int32_t pending_minutes; /* minutes of data not delivered yet; -1 not known */
    int32_t failures;        /* consecutive failed passes */
    bool failing;            /* two intervals without a good pass: a status message says so */
};

/* How many reporters run (0 to REPORTER_MAX), and a copy of the health of
 * the idx-th (0 ..count-1): 0, or 1 when there is none. Any thread. */
int reporter_health_count(void);
int reporter_health_get(int idx, reporter_health *out);

/* Back-off of one reporter thread. */
struct vx_reporting {
    int32_t base_delay;
    int32_t jitter;
    int32_t max_shift;
};

/* Remembers the quit flag (required) and reads the proxy settings. Call
 * once before any reporter is created. */
void vx_reporter_init(std::atomic<int> *doquit);
/* Frees the proxy copies, wakes every reporter thread and joins them. The
 * caller has set the quit flag. */
void vx_reporter_shutdown(void);
/* Wakes the waiting reporter threads so they read the clock again. */
void vx_reporter_wake(void);

/* A new reporter (name required) aligned to `align` seconds, timeout 10;
 * null when out of memory. Free it with vx_reporter_free unless registered. */
vx_reporter *vx_reporter_new(const char *name, int32_t align);
void vx_reporter_free(vx_reporter *r);

/* Setters: 0, or 1 when r is null. Texts are copied; null stays unset. */
int vx_reporter_set_credentials(vx_reporter *r, const char *url, const char *user, const char *pass);
int vx_reporter_set_insecure(vx_reporter *r, int32_t insecure);
int vx_reporter_set_send_interval(vx_reporter *r, int32_t seconds);
int vx_reporter_set_serialize(vx_reporter *r, vx_serialize_fn fn);
int vx_reporter_set_next_interval(vx_reporter *r, vx_next_interval_fn fn);
int vx_reporter_set_send_report(vx_reporter *r, vx_send_report_fn fn);
int vx_reporter_set_user_data(vx_reporter *r, void *user_data);

/* Getters; texts are "" when unset. */
const char *vx_reporter_name(const vx_reporter *r);
const char *vx_reporter_user(const vx_reporter *r);
const char *vx_reporter_pass(const vx_reporter *r);
const char *vx_reporter_url(const vx_reporter *r);
bool vx_reporter_has_login(const vx_reporter *r);
const char *vx_reporter_proxy_host(void);
const char *vx_reporter_proxy_port(void);
const char *vx_reporter_proxy_user(void);
const char *vx_reporter_proxy_pass(void);
int vx_reporter_proxy_enabled(void);

/* Records why the current step of r's pass failed (a reply, a transfer
 * error), for its health record; printf-style. Only r's own thread calls it. */
void vx_reporter_note_failure(vx_reporter *r, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

/* Exchanges the current and the spare buffer. */
void vx_reporter_swap_buffers(vx_reporter *r);
/* Base64 of the current buffer's *len bytes into the spare buffer, then
 * swaps, so the text is current; *len becomes its length. 0, or 1 (logged). */
int vx_reporter_base64(vx_reporter *r, uint32_t *len);
/* Enciphers the current buffer's *len bytes into the spare buffer and
 * base64-encodes that back into the current buffer; *len becomes the text's
 * length. 0, or 1 (logged). */
int vx_reporter_encipher_base64(vx_reporter *r, uint32_t *len);

/* Checks the contract (a broken clause stops the process by assertion),
 * starts the reporter's thread and takes ownership: *r becomes null. 0, or 1
 * when 5 reporters run already or the thread cannot start (*r kept). */
int vx_reporter_register(vx_reporter **r);

/* The oldest from time ever sent: from, or now - 93 days when from is older
 * (logged). */
time_t report_queue_limit(time_t from, time_t now);
/* First report time: the last multiple of align at or before now, plus 1. */
time_t vx_reporter_first_time(time_t now, int32_t align);
/* Back-off for send interval b: b, b / 3 and the shift limit for 0 < b <
 * 3600; otherwise 660, 220, 3 (logged). */
void vx_reporting_init(vx_reporting *s, int32_t b);
/* The next report time after a pass with `failures` consecutive failures;
 * to is the report time already advanced past now, r a random number. */
time_t vx_reporting_next(const vx_reporting *s, time_t to, time_t now, int failures, uint32_t r);
