/* hval_export: interval exports of the ring files as CSV tables.
 *
 * Four exports turn a ring of the store (storage/hmpdata.h) into one row per
 * time interval of a local day, one column per region (or per region and
 * level): 5-minute heat values, 20-second heat values, minutes per heat level
 * and people per minute. They are one machine (hval_export_request) run with
 * four sets of constants (hval_export_kind); each export keeps its own output
 * buffer, day list and serial number (hval_export_state). The people export
 * also answers "live-sum-people.json", the current people per region.
 *
 * Query arguments: "date=" a list of YYYYMMDD, YYYYMMDD-YYYYMMDD, "today",
 * "yesterday" separated by "," (absent or "all...": the last days of the
 * ring); "res=" seconds with an optional unit s, m or h. Failures are
 * answered with the text itself: "out of memory" (also when the table would
 * not fit the buffer: never a cut table) or "illegal argument".
 * See docs/exports.md. */
#pragma once

#include "common/vx_page.h"
#include "storage/hmpdata.h"

#include <cstddef>
#include <cstdint>
#include <mutex>

#define HVAL_EXPORT_CONTENT_TYPE "text/plain; charset=UTF-8"

/* "recorded.csv": for the rows of an export, how many of each row's slots
 * hold a record (arguments as the exports', plus "of=" heat, highres,
 * minutes or people; default people). A row of 0 is a gap: the service was
 * not running, or the interval lies before the first start or has not begun.
 * The exports write such a row as 0; a chart reads this page to draw a gap
 * there instead. Compact layout, the same header and rows as the export. */
const char *export_recorded_page(void *user, const char *query, size_t *outlen);
const char *export_people_records(void *user, const char *query, size_t *outlen);

/* Life cycle, at start-up and shutdown. init allocates the buffers (only
 * those not yet allocated) and copies the serial number: 0, or -1 (logged)
 * when memory is short. close frees them; a page of a closed export answers
 * "out of memory". The people export reads the weekly schedule at init, so
 * schedule_read() must have run before export_hval_people_init. */
int export_hval_init(hmpdata *c);
void export_hval_close(void);
int export_hval_superres_init(hmpdata *c);
void export_hval_superres_close(void);
int export_hval_min_init(hmpdata *c);
void export_hval_min_close(void);
int export_hval_people_init(hmpdata *c);
void export_hval_people_close(void);

/* "live-sum-people.json" and the eight "export-csv..." pages, in that order;
 * their user data is the storage context, their content type
 * HVAL_EXPORT_CONTENT_TYPE. */
const vx_page *export_hval_pages(size_t *count);

/* The pages (user data: the storage context). */
const char *export_csv_page(void *user, const char *query, size_t *outlen);
const char *export_csv_compact_page(void *user, const char *query, size_t *outlen);
const char *export_csv_highres_page(void *user, const char *query, size_t *outlen);
const char *export_csv_compact_highres_page(void *user, const char *query, size_t *outlen);
const char *export_csv_minutes_page(void *user, const char *query, size_t *outlen);
const char *export_csv_compact_minutes_page(void *user, const char *query, size_t *outlen);
const char *export_csv_people_page(void *user, const char *query, size_t *outlen);
const char *export_csv_compact_people_page(void *user, const char *query, size_t *outlen);
const char *live_sum_people_page(void *user, const char *query, size_t *outlen);

/* ---- The machine shared by the four exports. ---- */

enum {
    HVX_NAME_MAX = 99,    /* characters of the counter name used in rows */
    HVX_QUOTE_MAX = 496,  /* characters inside the quotes of a quoted name */
    HVX_QUOTE_LEN = 1 + HVX_QUOTE_MAX + 2,
    HVX_SERIAL_LEN = 64,
    HVX_LIVE_LEN = 512,   /* body of live-sum-people.json */
};

/* How a row's value is made from the sums of its slots. */
enum hvx_value {
    HVX_MEAN,      /* sum / (r / sample time): slots without data count as 0 */
    HVX_SUM,       /* the plain sum */
    HVX_OPEN_MEAN, /* sum / (min(open seconds of the weekday, r) / sample time) */
};

/* The constants of one export. Every ring's record stamps the end of its
 * period, so a row takes the records of (start, end]. */
struct hval_export_kind {
    const char *log_module; /* module name of its log lines */
    const char *init_ok;    /* logged by a successful init */
    const char *init_fail;  /* format of the failed init line, five %d */
    int ring;               /* HMP_RING_* */
    int samptime;           /* seconds per slot; also default and minimum res */
    int samples;            /* slots in the ring */
    int ndays;              /* "all" begins this many days before today */
    size_t ebufmax;         /* bytes of the output buffer */
    int maxdays;            /* capacity of the day list */
    int nvalues;            /* values per slot: 3, or 9 (High, Mid, Low per region) */
    const char *full_header;
    const char *columns[3]; /* per-region header columns ("%s" = region name), null-ended */
    hvx_value value;
    bool midnight_end;      /* daily rows: the walk ends at the next local midnight, not at L */
    bool day_stop_always;   /* stop at the day change even without a row (else only after one) */
};

extern const hval_export_kind HVAL_EXPORT_HVAL;
extern const hval_export_kind HVAL_EXPORT_SUPERRES;
extern const hval_export_kind HVAL_EXPORT_MIN;
extern const hval_export_kind HVAL_EXPORT_PEOPLE;

/* The state of one export. The lock keeps a request from overlapping
 * another one or init/close of the same export. */
struct hval_export_state {
    std::mutex lock;
    char *buf;       /* ebufmax bytes */
    size_t used;
    int32_t *days;   /* maxdays local midnights; the one entry 1 = all days */
    int count;
    char serial[HVX_SERIAL_LEN];
    char quoted[HVX_QUOTE_LEN];
    int open_seconds[7]; /* per weekday, Sunday first (HVX_OPEN_MEAN) */
};

/* The rows of hval_export_request (compact), each value the number of the
 * row's slots that hold a record. */
const char *hval_export_records(const hval_export_kind *k, hval_export_state *s, hmpdata *c, const char *query,
                                size_t *outlen);

/* Allocates what is missing and copies the serial number; logs the kind's
 * success or failure line. 0, or -1 after freeing everything. */
int hval_export_open(const hval_export_kind *k, hval_export_state *s, const char *serial);
/* Frees the buffers, zeroes the count and the write position. */
void hval_export_close(hval_export_state *s);

/* Answers one request (query: the text after the API name) from ring
 * k->ring of store c, at the clock's current time. The body is the state's
 * buffer or an error text; *outlen its length (0 and "" for no day). */
const char *hval_export_request(const hval_export_kind *k, hval_export_state *s, hmpdata *c, const char *query,
                                bool compact, size_t *outlen);

/* The counter name as written in rows: cut to HVX_NAME_MAX characters (never
 * inside a UTF-8 sequence) and, when it holds a comma, a double quote or a
 * line break or begins or ends with a blank, enclosed in double quotes with
 * inner double quotes doubled. Written into out (HVX_QUOTE_LEN bytes). */
const char *hval_export_quote_name(const char *name, char *out);
/* The counter name cut as above, escaped for a JSON string into out
 * (HVX_NAME_MAX * 6 + 1 bytes). */
const char *hval_export_json_name(const char *name, char *out);
