/* sv_doc: the report documents and records that cameras send, read into
 * plain records and checked before anything is stored.
 *
 * A report document is one JSON object: the camera's header ("protocol",
 * "folder_identifier", "folder_password", "reporter_name", "device_mac",
 * "timezone", "utc_offset", "product", the weekly schedule "day_enabled",
 * "day_open", "day_close", the areas "queue_areas" with their limits
 * "queue_upper_limit" and "queue_lower_limit") and the samples: "data" holds
 * one array per area of [time stamp, people count] pairs.
 *
 * The reader is strict, because a stored row cannot be taken back: any member
 * of the wrong type, a number that is not a whole number in range, more data
 * arrays than areas, or a sample outside "utc_time_start".."utc_time_end"
 * rejects the whole document with a text that says why. Texts are made valid
 * UTF-8 (sv_text.h), so two storage backends hold the same bytes. */
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

enum {
    SV_DOC_MAX_AREAS = 16,      /* a camera has 3; room for other devices */
    SV_DOC_MAX_TEXT = 256,      /* bytes of any one text member */
    SV_DOC_MAX_SAMPLES = 20000, /* samples of one area in one document */
    SV_DOC_DAYS = 7,
};

/* Future samples beyond this many seconds past the server's clock are
 * refused: such a document is not a camera's. Samples less far ahead (a
 * camera clock a little fast) are read, and left out before storing
 * (sv_doc_leave_out_after). */
#define SV_DOC_MAX_AHEAD 86400

/* A camera's document is at most this many bytes (its report buffer); the
 * server refuses longer ones before reading them. */
#define SV_DOC_MAX_BYTES 10240

struct sv_sample {
    uint32_t time;   /* seconds since the epoch, as sent */
    uint32_t people; /* 0..65535 */
};

struct sv_area {
    std::string name;
    int64_t upper = 0; /* "queue_upper_limit", 0 when not sent */
    int64_t lower = 0; /* "queue_lower_limit" */
    std::vector<sv_sample> samples;
};

struct sv_doc {
    std::string folder;   /* "folder_identifier"; may be empty (push) */
    std::string password; /* "folder_password" */
    std::string name;     /* "reporter_name" */
    std::string mac;      /* "device_mac": the camera's key within a folder */
    std::string timezone;
    int64_t utc_offset = 0;
    std::string product;
    bool has_schedule = false;
    int day_enabled[SV_DOC_DAYS] = {};
    std::string day_open[SV_DOC_DAYS], day_close[SV_DOC_DAYS];
    std::vector<sv_area> areas;
    uint32_t time_start = 0, time_end = 0;
    size_t sample_count = 0; /* over all areas */
};

enum sv_doc_kind {
    SV_DOC_HEADER, /* header members and "queue_areas" only (last-saved query) */
    SV_DOC_REPORT, /* a whole report document */
};

/* Reads JSON text into *doc. now is the server's clock (for the future
 * limit). Returns 0, or 1 with *why set to a short text for the reply. */
int sv_doc_parse(std::string_view json, sv_doc_kind kind, int64_t now, sv_doc *doc, std::string *why);

/* Leaves out the samples later than now (the server's clock) and returns
 * how many: they are not stored, so the time up to which the server holds a
 * camera's data never runs ahead of the server's clock, and the camera sends
 * them again once they are past. */
size_t sv_doc_leave_out_after(sv_doc *doc, int64_t now);

/* The fields of a camera's web report record: "##"-separated texts, the
 * third of which is "3". Returns 0 and the fields, or 1 when the text is not
 * such a record. */
int sv_record_parse(std::string_view text, std::vector<std::string> *fields);
