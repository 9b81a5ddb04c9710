/* report: what a statistics report looks like and how it travels.
 *
 * The report document is one compact JSON object with the device's identity,
 * schedule and queue regions, followed by the people counts of up to 100
 * minutes of the people ring, one array of [time, people] pairs per active
 * region. It is posted through the outbound client (web_client.h), as base64
 * text, enciphered first for the statistics server. Every text from the
 * configuration is escaped, and bytes that are not UTF-8 become "?", so the
 * document is valid JSON whatever the names hold. */
#pragma once

#include "analysis/roi.h"
#include "reporting/reporter.h"

#include <cstdint>
#include <ctime>

struct hmpdata;
struct json_writer;

enum {
    REPORT_CHUNK_MINUTES = 100,
    REPORT_SAMPTIME = 60,
    /* A minute's record is written as its minute begins; it is read only
     * once this many seconds have passed, so a report never skips a minute
     * that is about to be written. */
    REPORT_SETTLE = 30,
    /* Room the request string keeps for everything but the data. */
    REPORT_REQUEST_RESERVE = 1024,
    /* The largest document whose base64 text still leaves that room. */
    REPORT_MAX_DOCUMENT = (REPORTER_BUFFER_SIZE - 1 - REPORT_REQUEST_RESERVE) / 4 * 3,
    REPORT_NAME_LEN = ROI_NAME_LEN,
};

/* An active queue region: configured, with cells, not named "Empty Region". */
struct report_area {
    int index;                  /* 0..2, the value column in the people ring */
    char name[REPORT_NAME_LEN]; /* decoded name */
    int upper;                  /* high_peop */
    int lower;                  /* mid_peop */
};

/* The active regions of the store, in region order; their count (0..3). */
int report_active_areas(const hmpdata *store, report_area areas[3]);

/* Header members "protocol" to "product" (the folder members only with
 * with_folder) into an open object. */
void report_write_header(json_writer *w, int with_folder);
/* "queue_areas" of the areas. */
void report_write_areas(json_writer *w, const report_area *areas, int count);

/* Builds the next document from *from up to before `to` (at most 100
 * minutes, fewer when the document would not fit) into buf. 0 document
 * ready, *len its length; REPORTER_NOTHING_HERE when the stretch scanned
 * held no samples (*from moved on, buf empty); REPORTER_NOTHING_YET when no
 * settled minute lies before `to` (nothing to do until later); 1 when the
 * document cannot be built. *from ends after the last minute scanned. */
int report_serialize(char *buf, uint32_t size, uint32_t *len, hmpdata *store, time_t *from, time_t to,
                     int with_folder);

/* Appends formatted text to the request string of `size` bytes whose
 * current length is *used. 0, or 2 ("Append out of memory error" logged)
 * when it does not fit; nothing is appended then. */
int report_append(char *buf, uint32_t size, uint32_t *used, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));

/* Posts the current buffer's `len` bytes (enciphered first when encipher)
 * to the reporter's url followed by path. 0 and the reply in *reply, or 1. */
int report_post(vx_reporter *r, const char *path, int encipher, uint32_t len, const char **reply);
/* As report_post; 0 only when the reply begins with `expect`. */
int report_post_expect(vx_reporter *r, const char *path, int encipher, uint32_t len, const char *expect);
