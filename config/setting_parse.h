/* setting_parse: the one parser of each structured setting (the queue
 * regions, their heat and people limits, the event triggers, the exclusion
 * mask, a time of day, an upload URL). Readers and the write validators of
 * the settings table use these same functions, so a value the page accepts
 * is a value the service reads. Parsers log nothing: the caller knows what a
 * failure means for it. Holidays and the weekly schedule are parsed in
 * config/schedule. */
#pragma once

#include <cstddef>
#include <string>

enum { ROI_COUNT = 3, ROI_NAME_LEN = 128, ROI_CELLS_LEN = 1024 };

/* One queue region: what the user drew and its limits. */
struct roi_region {
    char name[ROI_NAME_LEN];   /* base64 of the user's name, as written */
    char cells[ROI_CELLS_LEN]; /* cell list; "" = no cells */
    int low_t;
    int high_t;
    int mid_peop;
    int high_peop;
    int max_peop;
};

/* "Counter.Roi": three entries "name,color,scale,cells;" where the cell list
 * may itself hold commas ("0-3,7") and may be missing together with its
 * comma ("name,color,scale;"); the last entry may end at the end of the
 * text. Fills the names and cell lists of rois[ROI_COUNT]. 0, or -1 when an
 * entry lacks its name or color comma or a semicolon before the last. */
int parse_regions(const char *text, roi_region *rois);

/* A limits list "label,n1,n2;label,n1,n2;label,n1,n2;" with `count` (1 to 3)
 * decimal numbers per region, blanks allowed around each number; fields after
 * them are ignored and the last entry may end at the end of the text. Fills
 * values[region][0..count-1] and, when labels is given, the labels cut to
 * LIMITS_LABEL_LEN - 1 characters. 0, or -1 when it is empty, a number is missing
 * or not one number, or an entry lacks its commas or semicolon. */
enum { LIMITS_LABEL_LEN = 100 };
int parse_limits(const char *text, int count, int values[ROI_COUNT][3], char (*labels)[LIMITS_LABEL_LEN] = nullptr);

/* One entry of the trigger list "name,people,seconds;": the entries are
 * read in order; blank entries are skipped. */
struct trigger_entry {
    char name[LIMITS_LABEL_LEN];
    size_t name_len;    /* the whole name's length, beyond what name holds */
    int people, seconds;
    bool numbers_ok;    /* both numbers present and well formed */
};
/* Reads the entry of a trigger list at *p and moves *p past it, skipping
 * blank entries. 1 for an entry, 0 at the end of the list, -1 for an entry
 * without a comma. An entry whose numbers are malformed comes back with
 * numbers_ok false: the reader decides what that means. */
int parse_trigger_next(const char **p, trigger_entry *out);

/* Exclusion mask "S,list": S the block size 1 to 5, the list decimal block
 * indices separated by blanks or commas. True with *block and *list set when
 * the text has that form; false for any other text (no exclusion then). */
bool parse_mask(const char *text, int *block, const char **list);

/* "H:MM" as the schedule reads it; minutes after midnight. True when both
 * numbers are there. */
bool parse_time_of_day(const char *text, int *minutes);

/* An upload address: "http://" or "https://" (a missing scheme is refused,
 * never guessed: the camera cannot know whether the server wants TLS), a host
 * name or IPv4 address or a bracketed IPv6 address, an optional ":port" (1 to
 * 65535) and an optional path of letters, digits and "-._~%/" (at most 200
 * characters, no empty, "." or ".." segment). No login ("user@": the login
 * has its own fields and never travels in an address), no query and no
 * fragment: the reporters add their own path and query after the address.
 * Trailing "/"s are dropped from the stored form, since the reporters add
 * their own "/". null with the stored form in *stored, or why it is refused. */
const char *url_rule(const char *text, std::string *stored);
/* url_rule for the statistics server's address, which the camera's API path
 * "/api/" is added to: a path that already holds an "api" segment, or names
 * a page (".html", ".php", ...), is refused. The empty text is taken (not
 * configured). */
const char *url_server_rule(const char *text, std::string *stored);
/* url_rule for the Push address; the empty text is taken. */
const char *url_push_rule(const char *text, std::string *stored);
/* True when url_rule takes the text. */
bool parse_url(const char *text);
/* Host names: dot-separated labels of letters, digits and "-" (1 to 63
 * each, none starting or ending with "-"), 253 at most; IPv4 addresses pass
 * as names. */
bool host_name_ok(const std::string &name);

/* Validators of the settings table (see settings.h): true when a user may
 * write the value. The empty text is accepted where the service reads it as
 * "not configured". */
bool check_regions(const char *value);
bool check_heat_limits(const char *value);
bool check_people_limits(const char *value);
bool check_triggers(const char *value);
bool check_mask(const char *value);
bool check_time_of_day(const char *value);
bool check_holidays(const char *value);
bool check_url(const char *value);
bool check_name(const char *value);
bool check_aspect_ratio(const char *value);
