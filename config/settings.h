/* settings: every setting the service reads, declared once.
 *
 * One row per setting (config/settings.cpp): the name as stored, its type,
 * bounds or validator, factory default, whether it is a secret, and whether a
 * change restarts the service. The service's own parameters and the camera's
 * ("root.") parameters it reads are both rows, so no module outside config/
 * names a parameter: it asks for a row by its id. The factory defaults file
 * of the package is generated from this table (settings_write_defaults).
 *
 * Readers keep the store's rules: a value is text, a number is read base 10,
 * and a missing or unparsable number reads as 0. The validators guard the
 * user's writes only (the parameter pages): a value that fails is refused
 * with the row's message before anything of the request is written. */
#pragma once

#include <cstddef>
#include <string>

/* The parameter groups a configuration archive holds: the service's own and
 * the camera's time settings. */
#define SETTINGS_APP_GROUP "root.viru"
#define SETTINGS_TIME_GROUP "root.Time"

enum setting_id {
    SET_COUNTER_NAME,
    SET_COUNTER_ENABLED,
    SET_COUNTER_ROI,
    SET_COUNTER_HEAT_LIMITS,
    SET_COUNTER_PEOPLE_LIMITS,
    SET_COUNTER_EVENTS,
    SET_COUNTER_EVENTS_ENABLED,
    SET_COUNTER_MASK,
    SET_COUNTER_MAX_FCNT,
    SET_COUNTER_CONV_SPEED,
    SET_COUNTER_OVERLAPPING,
    SET_COUNTER_LENS,
    SET_COUNTER_CCDW,
    SET_COUNTER_FAKE_MODEL,
    SET_COUNTER_DIGITAL_ZOOM,
    SET_COUNTER_DIGITAL_ZOOM_ENABLED,
    SET_COUNTER_TRY_WIDE_SCREEN,
    SET_COUNTER_SLAVE_PASS,
    SET_COUNTER_ZOOM,
    SET_COUNTER_DIGITAL_ZOOM_MIN,
    SET_COUNTER_DIGITAL_ZOOM_SUPPORTED,
    SET_CAMERA_ASPECT_RATIO,
    SET_LIMITS_ABS_SUM_LOWER,
    SET_LIMITS_ABS_SUM_UPPER,
    SET_LIMITS_LUM_LOWER,
    SET_LIMITS_LUM_UPPER,
    SET_LIMITS_FPS_NIGHT_LIMIT,
    SET_LIMITS_FPS_NIGHT_CHECKS,
    /* Per weekday, Sunday first: enable, start, stop (settings_schedule). */
    SET_SCHEDULE_FIRST,
    SET_SCHEDULE_LAST = SET_SCHEDULE_FIRST + 20,
    SET_SCHEDULE_HOLIDAYS,
    SET_INTERFACE_HEAT_OPACITY,
    SET_INTERFACE_BACKGROUND_OPACITY,
    SET_WR_ENABLED,
    SET_WR_URL,
    SET_WR_USER,
    SET_WR_PASS,
    SET_WR_REPORT_INTERVAL,
    SET_WR_ALLOW_INSECURE,
    SET_WR_PROXY,
    SET_WR_PROXY_PORT,
    SET_WR_PROXY_USER,
    SET_WR_PROXY_PASS,
    SET_WR_PROXY_ENABLED,
    SET_WR_PROXY_EXTRAS,
    SET_WR_SEND_IMAGES,
    SET_WR_JUST_SEND_IMAGES,
    SET_WR_DEBUG,
    SET_HTTPPOST_ENABLED,
    SET_HTTPPOST_URL,
    SET_HTTPPOST_USER,
    SET_HTTPPOST_PASS,
    SET_HTTPPOST_SAMPTIME,
    SET_HTTPPOST_ALLOW_INSECURE,
    SET_MISC_STREAM_PROFILE_ENABLED,
    SET_ENV_SYS_ACCOUNT,
    SET_ENV_SYS_PWD,
    SET_MQTT_ENABLED,
    SET_MQTT_URL,
    SET_MQTT_USER,
    SET_MQTT_PASS,
    SET_MQTT_TOPIC, /* "" reads as "vistrel/<serial>" */
    SET_MQTT_DISCOVERY,
    /* The camera's own parameters the service reads (and, for the capture
     * mode, writes). */
    SET_CAM_SERIAL,
    SET_CAM_HARDWARE_ID,
    SET_CAM_MODEL,
    SET_CAM_WEB_PORT,
    SET_CAM_FIRMWARE,
    SET_CAM_CAPTURE_MODE,
    SET_CAM_TIME_ZONE,
    SET_CAM_REMOTE_SERVICE,
    SET_CAM_TIME_SYNC_SOURCE,
    SET_CAM_NTP_VOLATILE_SERVER,
    SET_CAM_NTP_SERVER,
    SET_CAM_ROTATION,
    SET_CAM_MIRROR,
    SET_CAM_DEFAULT_ROUTER,
    SETTINGS_COUNT
};

enum setting_type {
    SETTING_TEXT,
    SETTING_BOOL,    /* "0" or "1" */
    SETTING_INT,     /* decimal integer within [min, max] */
    SETTING_FLOAT,   /* decimal number within [min, max] */
    SETTING_SECRET,  /* kept by the secrets storage, shown as "****" */
    SETTING_CAMERA,  /* the camera's parameter: read only, never written by users */
};

enum { SETTING_SECRET_FLAG = 1, SETTING_RESTARTS = 2, SETTING_UNUSED = 4 };

/* A validator: true when the text is a value the readers take. */
typedef bool (*setting_check)(const char *value);
/* A rule that also says why and gives the form to store (an address loses
 * its trailing "/"): null with *stored set when the value may be written,
 * else why not. */
typedef const char *(*setting_rule)(const char *value, std::string *stored);

struct setting_row {
    setting_id id;
    const char *name;   /* as callers name it: "Counter.Roi", "root.Brand.ProdNbr" */
    setting_type type;
    long min, max;      /* SETTING_INT and SETTING_FLOAT */
    const char *def;    /* factory default (application rows) */
    setting_check check;   /* structured values; null: the type alone decides */
    const char *message;   /* why a refused value was refused */
    int flags;
    setting_rule rule;     /* instead of check and message: its own reasons */
};

/* The row of an id, or of a name as callers write it; null for none. */
const setting_row *settings_row(setting_id id);
const setting_row *settings_find(const char *name);
/* Every row, in id order. */
const setting_row *settings_rows(size_t *count);

/* Current value as text in the calling thread's read buffer (the parameter
 * store's rules: "" when unknown, valid until the thread's next read). */
const char *settings_text(setting_id id);
/* The value read as a base-10 number; 0 when missing or unparsable. */
int settings_int(setting_id id);
double settings_float(setting_id id);
/* Writes through the parameter store: 0 done, 1 failed, 26 unchanged. */
int settings_set(setting_id id, const char *value, int sync);
/* Raises the change flag (the service restarts) without writing a value. */
void settings_request_restart(void);

/* The schedule's rows for weekday 0 (Sunday) to 6. */
enum { SCHEDULE_ENABLE = 0, SCHEDULE_START = 1, SCHEDULE_STOP = 2 };
setting_id settings_schedule(int what, int weekday);

/* Whether a user may write this value to the named setting: null when it
 * may, else the text to show (the row's message, or "not a setting of this
 * service" for a name without a row). Camera rows are never writable. */
const char *settings_refusal(const char *name, const char *value);
/* The text to store for a value settings_refusal took: the row rule's form,
 * else the value as written. */
std::string settings_stored_form(const char *name, const char *value);

/* Writes the package's factory defaults file (one line per application row:
 * flat name, value in double quotes, type). 0, or 1 when it cannot be
 * written. */
int settings_write_defaults(const char *path);
