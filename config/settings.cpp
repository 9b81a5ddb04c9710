/* settings: the table of every setting the service reads. One row per
 * setting, in setting_id order; a new setting is one row here and one id in
 * settings.h. Values are stored by the parameter store (config/param), secrets
 * by the secrets storage (config/secrets). docs/defaults.md says why the
 * non-obvious defaults are what they are. */
#include "config/settings.h"

#include "config/mqtt_setting.h"
#include "config/param.h"
#include "config/setting_parse.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Sets min and max of an int row to the whole range of long. in_bounds then limits the value only
// to what fits an int, and file_type writes such a row's type as plain "int".
#define ANY_INT LONG_MIN, LONG_MAX
// Flags of an ordinary application row: a change restarts the service, and the row is neither
// secret nor marked unused.
#define APP SETTING_RESTARTS
// Secret rows restart on change like APP rows and also carry SETTING_SECRET_FLAG.
#define SECRET (SETTING_RESTARTS | SETTING_SECRET_FLAG)
/* Kept in the store for the web interface and older configurations; no
 * running part of the service reads them. */
#define KEPT (SETTING_RESTARTS | SETTING_UNUSED)

// Free text with no check and no rule, so the default branch of settings_refusal takes any value
// for it, the empty text included.
#define TEXT(id, name, def) {id, name, SETTING_TEXT, 0, 0, def, nullptr, nullptr, APP}
// Text judged by its validator; settings_refusal answers a refused value with message.
#define CHECKED(id, name, def, check, message) {id, name, SETTING_TEXT, 0, 0, def, check, message, APP}
// settings_refusal takes exactly "0" or "1" for bool rows and does not consult the 0 to 1 bounds,
// so " 1" or "01" are refused.
#define FLAG(id, name, def) {id, name, SETTING_BOOL, 0, 1, def, nullptr, "must be 0 or 1", APP}
// An int row with its own bounds: in_bounds enforces them and file_type writes them, e.g.
// "int:0,100" for the two opacities.
#define NUMBER(id, name, lo, hi, def) {id, name, SETTING_INT, lo, hi, def, nullptr, nullptr, APP}
// Same bounds as ANY_INT: any value that fits an int. message is null, so a refusal reads "must be
// a whole number".
#define WHOLE(id, name, def) {id, name, SETTING_INT, LONG_MIN, LONG_MAX, def, nullptr, nullptr, APP}
/* An upload address: refused with the rule's own reason, stored in its
 * normal form. */
#define ADDRESS(id, name, rule) {id, name, SETTING_TEXT, 0, 0, "", nullptr, nullptr, APP, rule}
// Empty default, and no check or rule, so any text may be written. file_type writes the type
// "password".
#define PASSWORD(id, name) {id, name, SETTING_SECRET, 0, 0, "", nullptr, nullptr, SECRET}
// No default and no flags. settings_refusal refuses every write to these rows and
// settings_write_defaults skips them, so the null def is never printed.
#define CAMERA(id, name) {id, name, SETTING_CAMERA, 0, 0, nullptr, nullptr, nullptr, 0}

// Expands to weekday k's three rows at SET_SCHEDULE_FIRST + 3k, +3k+1 and +3k+2, in the enable,
// start, stop order that settings_schedule computes. E.g. k = 2 ("Tu") gives FIRST+6 to FIRST+8
// named "Schedule.EnableTu", "Schedule.StartTu" and "Schedule.StopTu". The seven expansions below
// fill FIRST to FIRST+20, which is SET_SCHEDULE_LAST.
#define SCHEDULE_DAY(k, day)                                                                                      \
    FLAG((setting_id)(SET_SCHEDULE_FIRST + 3 * (k)), "Schedule.Enable" day, "1"),                                  \
        CHECKED((setting_id)(SET_SCHEDULE_FIRST + 3 * (k) + 1), "Schedule.Start" day, "0:00", check_time_of_day,   \
                k_time_message),                                                                                  \
        CHECKED((setting_id)(SET_SCHEDULE_FIRST + 3 * (k) + 2), "Schedule.Stop" day, "24:00", check_time_of_day,   \
                k_time_message)

// Shared by the fourteen start and stop rows. The macro above names it before this line, which
// works because the macro is only expanded inside k_rows.
static constexpr char k_time_message[] = "must be a time of day from 0:00 to 24:00";

// Factory default of Counter.Roi in the "name,color,scale,cells;" form parse_regions reads. Each
// entry's cell list is a run of comma-separated ranges, which is why the cell list may itself hold
// commas.
static constexpr char k_default_regions[] =
     "Q2hlY2tvdXQgMQ==,#e4572e,1,286-289,326-329,366-369,406-409,446-449,486-489,526-529,566-569,606-609,646-649,686-689,726-729,766-769,806-809,846-849,886-889,926-929,966-969,1006-1009,1046-1049;"
     "Q2hlY2tvdXQgMg==,#17bebb,1,298-301,338-341,378-381,418-421,458-461,498-501,538-541,578-581,618-621,658-661,698-701,738-741,778-781,818-821,858-861,898-901,938-941,978-981,1018-1021,1058-1061;"
     "Q2hlY2tvdXQgMw==,#ffc914,1,310-313,350-353,390-393,430-433,470-473,510-513,550-553,590-593,630-633,670-673,710-713,750-753,790-793,830-833,870-873,910-913,950-953,990-993,1030-1033,1070-1073;";

// Row k must have id k, because settings_row indexes by id. Rows written with explicit braces set
// fields no macro covers, such as ConvSpeed's 1 to 4 bounds with its own message, or the KEPT
// flags. Every row that is not an ADDRESS row leaves rule out, so its rule is null.
static constexpr setting_row k_rows[] = {
    CHECKED(SET_COUNTER_NAME, "Counter.Name", "VXDefaultName", check_name,
            "must be 1 to 99 characters without control characters"),
    FLAG(SET_COUNTER_ENABLED, "Counter.Enabled", "1"),
    CHECKED(SET_COUNTER_ROI, "Counter.Roi", k_default_regions, check_regions,
            "must be three regions \"name,color,scale,cells;\""),
    CHECKED(SET_COUNTER_HEAT_LIMITS, "Counter.HeatLimits", "Checkout 1,4,37;Checkout 2,4,37;Checkout 3,4,37;",
            check_heat_limits, "must be three entries \"name,low,high;\" with whole numbers"),
    CHECKED(SET_COUNTER_PEOPLE_LIMITS, "Counter.PeopleLimits", "Checkout 1,1,6,12;Checkout 2,1,6,12;Checkout 3,1,6,12;",
            check_people_limits, "must be three entries \"name,mid,high,max;\" with whole numbers"),
    CHECKED(SET_COUNTER_EVENTS, "Counter.Events", "Checkout 1,4,60;", check_triggers,
            "must be entries \"region,people,seconds;\" with whole numbers"),
    FLAG(SET_COUNTER_EVENTS_ENABLED, "Counter.EventsEnabled", "1"),
    CHECKED(SET_COUNTER_MASK, "Counter.Mask", "", check_mask,
            "must be empty or a block size 1 to 5, a comma and block numbers"),
    WHOLE(SET_COUNTER_MAX_FCNT, "Counter.MaxFcnt", "1000"),
    {SET_COUNTER_CONV_SPEED, "Counter.ConvSpeed", SETTING_INT, 1, 4, "2", nullptr, "must be 1, 2, 3 or 4", APP},
    WHOLE(SET_COUNTER_OVERLAPPING, "Counter.Overlapping", "0"),
    TEXT(SET_COUNTER_LENS, "Counter.Lens", "0"),
    TEXT(SET_COUNTER_CCDW, "Counter.Ccdw", "0"),
    FLAG(SET_COUNTER_FAKE_MODEL, "Counter.FakeModel", "0"),
    NUMBER(SET_COUNTER_DIGITAL_ZOOM, "Counter.DigitalZoom", 0, 9999, "0"),
    FLAG(SET_COUNTER_DIGITAL_ZOOM_ENABLED, "Counter.DigitalZoomEnabled", "0"),
    FLAG(SET_COUNTER_TRY_WIDE_SCREEN, "Counter.TryWideScreen", "0"),
    PASSWORD(SET_COUNTER_SLAVE_PASS, "Counter.SlavePass"),
    {SET_COUNTER_ZOOM, "Counter.Zoom", SETTING_INT, ANY_INT, "0", nullptr, nullptr, KEPT},
    {SET_COUNTER_DIGITAL_ZOOM_MIN, "Counter.DigitalZoomMin", SETTING_INT, ANY_INT, "0", nullptr, nullptr, KEPT},
    {SET_COUNTER_DIGITAL_ZOOM_SUPPORTED, "Counter.DigitalZoomSupported", SETTING_BOOL, 0, 1, "0", nullptr,
     "must be 0 or 1", KEPT},
    CHECKED(SET_CAMERA_ASPECT_RATIO, "Camera.AspectRatio", "undef", check_aspect_ratio,
            "must be 4_3, 16_9 or undef"),
    WHOLE(SET_LIMITS_ABS_SUM_LOWER, "Limits.AbsSumLower", "55"),
    WHOLE(SET_LIMITS_ABS_SUM_UPPER, "Limits.AbsSumUpper", "75"),
    WHOLE(SET_LIMITS_LUM_LOWER, "Limits.LumLower", "75"),
    WHOLE(SET_LIMITS_LUM_UPPER, "Limits.LumUpper", "90"),
    {SET_LIMITS_FPS_NIGHT_LIMIT, "Limits.FpsNightLimit", SETTING_FLOAT, 0, 1000, "1.0", nullptr, nullptr, APP},
    WHOLE(SET_LIMITS_FPS_NIGHT_CHECKS, "Limits.FpsNightChecks", "5"),
    SCHEDULE_DAY(0, "Su"),
    SCHEDULE_DAY(1, "Mo"),
    SCHEDULE_DAY(2, "Tu"),
    SCHEDULE_DAY(3, "We"),
    SCHEDULE_DAY(4, "Th"),
    SCHEDULE_DAY(5, "Fr"),
    SCHEDULE_DAY(6, "Sa"),
    CHECKED(SET_SCHEDULE_HOLIDAYS, "Schedule.Holidays", "", check_holidays,
            "must be real dates MM-DD-YYYY separated by \",\" and ended by \";\""),
    NUMBER(SET_INTERFACE_HEAT_OPACITY, "Interface.HeatOpacity", 0, 100, "70"),
    NUMBER(SET_INTERFACE_BACKGROUND_OPACITY, "Interface.BackgroundOpacity", 0, 100, "100"),
    FLAG(SET_WR_ENABLED, "WebReportUpload.Enabled", "0"),
    ADDRESS(SET_WR_URL, "WebReportUpload.Url", url_server_rule),
    TEXT(SET_WR_USER, "WebReportUpload.User", ""),
    PASSWORD(SET_WR_PASS, "WebReportUpload.Pass"),
    WHOLE(SET_WR_REPORT_INTERVAL, "WebReportUpload.ReportInterval", "900"),
    FLAG(SET_WR_ALLOW_INSECURE, "WebReportUpload.AllowInsecure", "0"),
    TEXT(SET_WR_PROXY, "WebReportUpload.Proxy", ""),
    NUMBER(SET_WR_PROXY_PORT, "WebReportUpload.ProxyPort", 0, 65535, "0"),
    TEXT(SET_WR_PROXY_USER, "WebReportUpload.ProxyUser", ""),
    PASSWORD(SET_WR_PROXY_PASS, "WebReportUpload.ProxyPass"),
    FLAG(SET_WR_PROXY_ENABLED, "WebReportUpload.ProxyEnabled", "0"),
    {SET_WR_PROXY_EXTRAS, "WebReportUpload.ProxyExtras", SETTING_TEXT, 0, 0, "", nullptr, nullptr, KEPT},
    {SET_WR_SEND_IMAGES, "WebReportUpload.SendImages", SETTING_BOOL, 0, 1, "0", nullptr, "must be 0 or 1", KEPT},
    {SET_WR_JUST_SEND_IMAGES, "WebReportUpload.JustSendImages", SETTING_BOOL, 0, 1, "0", nullptr, "must be 0 or 1",
     KEPT},
    {SET_WR_DEBUG, "WebReportUpload.Debug", SETTING_BOOL, 0, 1, "0", nullptr, "must be 0 or 1", KEPT},
    FLAG(SET_HTTPPOST_ENABLED, "Httppost.Enabled", "0"),
    ADDRESS(SET_HTTPPOST_URL, "Httppost.Url", url_push_rule),
    TEXT(SET_HTTPPOST_USER, "Httppost.User", ""),
    PASSWORD(SET_HTTPPOST_PASS, "Httppost.Pass"),
    WHOLE(SET_HTTPPOST_SAMPTIME, "Httppost.Samptime", "900"),
    FLAG(SET_HTTPPOST_ALLOW_INSECURE, "Httppost.AllowInsecure", "0"),
    FLAG(SET_MISC_STREAM_PROFILE_ENABLED, "Misc.StreamProfileEnabled", "0"),
    TEXT(SET_ENV_SYS_ACCOUNT, "Environment.SysAccount", ""),
    PASSWORD(SET_ENV_SYS_PWD, "Environment.SysPwd"),
    FLAG(SET_MQTT_ENABLED, "Mqtt.Enabled", "0"),
    CHECKED(SET_MQTT_URL, "Mqtt.Url", "", check_mqtt_url,
            "must be mqtt://host:port or mqtts://host:port"),
    TEXT(SET_MQTT_USER, "Mqtt.User", ""),
    PASSWORD(SET_MQTT_PASS, "Mqtt.Pass"),
    CHECKED(SET_MQTT_TOPIC, "Mqtt.Topic", "", check_mqtt_prefix,
            "must be a topic prefix without '#' or '+' (empty: vistrel/<serial>)"),
    FLAG(SET_MQTT_DISCOVERY, "Mqtt.Discovery", "1"),
    CAMERA(SET_CAM_SERIAL, "root.Properties.System.SerialNumber"),
    CAMERA(SET_CAM_HARDWARE_ID, "root.Properties.System.HardwareID"),
    CAMERA(SET_CAM_MODEL, "root.Brand.ProdNbr"),
    CAMERA(SET_CAM_WEB_PORT, "root.System.BoaPort"),
    CAMERA(SET_CAM_FIRMWARE, "root.Properties.Firmware.Version"),
    CAMERA(SET_CAM_CAPTURE_MODE, "root.ImageSource.I0.Sensor.CaptureMode"),
    CAMERA(SET_CAM_TIME_ZONE, "root.Time.POSIXTimeZone"),
    CAMERA(SET_CAM_REMOTE_SERVICE, "root.RemoteService.Enabled"),
    CAMERA(SET_CAM_TIME_SYNC_SOURCE, "root.Time.SyncSource"),
    CAMERA(SET_CAM_NTP_VOLATILE_SERVER, "root.Time.NTP.VolatileServer"),
    CAMERA(SET_CAM_NTP_SERVER, "root.Time.NTP.Server"),
    CAMERA(SET_CAM_ROTATION, "root.Image.I0.Appearance.Rotation"),
    CAMERA(SET_CAM_MIRROR, "root.Image.I0.Appearance.MirrorEnabled"),
    CAMERA(SET_CAM_DEFAULT_ROUTER, "root.Network.Routing.DefaultRouter"),
};

/* Every id has its row, at its own index. */
static constexpr bool rows_in_order(void)
{
    // Compares each index with the id stored there; a missing, extra or swapped row makes this
    // false.
    for (int k = 0; k < SETTINGS_COUNT; k++)
        if (k_rows[k].id != k)
            return false;
    return true;
}
// The size test comes first and && stops on it, so rows_in_order only runs when the table has
// SETTINGS_COUNT rows and never reads past its end.
static_assert(sizeof k_rows / sizeof k_rows[0] == SETTINGS_COUNT && rows_in_order(),
              "the settings table must hold one row per setting_id, in id order");

const setting_row *settings_row(setting_id id)
{
    // Direct index, which the static_assert makes correct. An id outside 0 to SETTINGS_COUNT-1,
    // e.g. one cast from a stray int, gives null.
    return id >= 0 && id < SETTINGS_COUNT ? &k_rows[id] : nullptr;
}

const setting_row *settings_find(const char *name)
{
    // A null name finds no row, as an unknown name does.
    if (!name)
        return nullptr;
    // Linear, exact and case-sensitive match over all rows, camera rows included. The first match
    // wins.
    for (const setting_row &r : k_rows)
        if (strcmp(r.name, name) == 0)
            return &r;
    return nullptr;
}

const setting_row *settings_rows(size_t *count)
{
    *count = SETTINGS_COUNT;
    // The static table itself, so the pointer stays valid for the life of the program.
    return k_rows;
}

const char *settings_text(setting_id id)
{
    const setting_row *r = settings_row(id);
    // An id without a row reads as "", like a value the store does not know, so the number readers
    // below see 0.
    return r ? vx_param_get(r->name) : "";
}

int settings_int(setting_id id)
{
    // Leading blanks and trailing text are ignored: "12abc" reads 12 and "abc" reads 0.
    long v = strtol(settings_text(id), nullptr, 10);
    // Clamps a long beyond int, e.g. "5000000000" with a 64-bit long, to INT_MAX instead of
    // truncating it.
    return v > INT_MAX ? INT_MAX : v < INT_MIN ? INT_MIN : (int)v;
}

double settings_float(setting_id id)
{
    // As lenient as settings_int: unparsable text gives 0.0, and no bounds are applied here.
    return strtod(settings_text(id), nullptr);
}

int settings_set(setting_id id, const char *value, int sync)
{
    const setting_row *r = settings_row(id);
    // An id without a row reports PARAM_FAILED without touching the store.
    return r ? vx_param_set_ex(r->name, value, sync) : PARAM_FAILED;
}

void settings_request_restart(void)
{
    // A null name and value with sync 1 asks the parameter store only to raise its change flag, as
    // the header describes.
    vx_param_set_ex(nullptr, nullptr, 1);
}

setting_id settings_schedule(int what, int weekday)
{
    // what must be 0 to 2 and weekday 0 to 6, or the id lands on another row or past the table.
    // E.g. SCHEDULE_STOP (2) with weekday 3 gives FIRST + 11, the "Schedule.StopWe" row.
    return (setting_id)(SET_SCHEDULE_FIRST + 3 * weekday + what);
}

/* A whole decimal integer within the row's bounds. */
static bool in_bounds(const setting_row *r, const char *value)
{
    char *end = nullptr;
    // errno is cleared so that the ERANGE test below sees only this strtol's overflow.
    errno = 0;
    if (r->type == SETTING_FLOAT) {
        double v = strtod(value, &end);
        // The whole text must be the number, and empty text fails because end stays at value.
        // Infinite and NaN values are refused. E.g. "1.0" passes FpsNightLimit's 0 to 1000 and
        // "1.0x" does not.
        return end != value && !*end && std::isfinite(v) && v >= (double)r->min && v <= (double)r->max;
    }
    long v = strtol(value, &end, 10);
    // Leading blanks pass strtol but trailing text does not. ERANGE catches values beyond long.
    // The INT_MIN/INT_MAX test refuses values that settings_int would clamp, so "3000000000" is
    // refused even for a WHOLE row.
    return end != value && !*end && errno != ERANGE && v >= INT_MIN && v <= INT_MAX && v >= r->min && v <= r->max;
}

const char *settings_refusal(const char *name, const char *value)
{
    const setting_row *r = settings_find(name);
    // Unknown names and camera rows get the same answer, so no user write reaches a camera
    // parameter through this table.
    if (!r || r->type == SETTING_CAMERA)
        return "not a setting of this service";
    // A missing value is judged as empty text: a number row refuses it and a plain TEXT row takes
    // it.
    if (!value)
        value = "";
    switch (r->type) {
    case SETTING_BOOL:
        return strcmp(value, "0") == 0 || strcmp(value, "1") == 0 ? nullptr : r->message;
    case SETTING_INT:
    case SETTING_FLOAT:
        if (in_bounds(r, value))
            return nullptr;
        // A bounded row without its own message falls back to a generic text chosen by its type.
        if (r->message)
            return r->message;
        return r->type == SETTING_FLOAT ? "must be a number" : "must be a whole number";
    default:
        // A rule gives its own reason, and check and message are not consulted. The stored form it
        // builds is dropped here; settings_stored_form computes it again.
        if (r->rule) {
            std::string stored;
            return r->rule(value, &stored);
        }
        // Without a check the type alone decides, which for text and secret rows means any value
        // is taken.
        return r->check && !r->check(value) ? r->message : nullptr;
    }
}

std::string settings_stored_form(const char *name, const char *value)
{
    const setting_row *r = settings_find(name);
    std::string stored;
    if (!value)
        value = "";
    // Only an accepting rule changes the value: e.g. an address written with trailing "/"s comes
    // back without them. Unknown names, rows without a rule, and values the rule refuses are
    // returned as written.
    if (r && r->rule && !r->rule(value, &stored))
        return stored;
    return value;
}

static void file_type(const setting_row *r, char *out, size_t size)
{
    // SETTING_TEXT and SETTING_CAMERA both fall through to "string", though camera rows never
    // reach here.
    switch (r->type) {
    case SETTING_BOOL:
        snprintf(out, size, "bool");
        break;
    case SETTING_INT:
        // Rows bounded by ANY_INT are written as plain "int". The others keep their bounds, e.g.
        // "int:1,4" for ConvSpeed and "int:0,65535" for the proxy port.
        if (r->min == LONG_MIN)
            snprintf(out, size, "int");
        else
            snprintf(out, size, "int:%ld,%ld", r->min, r->max);
        break;
    case SETTING_FLOAT:
        snprintf(out, size, "float");
        break;
    case SETTING_SECRET:
        snprintf(out, size, "password");
        break;
    default:
        snprintf(out, size, "string");
    }
}

int settings_write_defaults(const char *path)
{
    FILE *f = fopen(path, "w");
    // Returns 1 when the file cannot be opened; errno is left as fopen set it, for the tool's
    // perror.
    if (!f)
        return 1;
    fputs("# Factory defaults of the application's parameters: flat name (group, 0, name),\n"
          "# the value in double quotes, and its type. A fresh camera root starts from\n"
          "# this file; the \"factory-defaults\" page reloads it. Generated from the\n"
          "# settings table (config/settings.cpp); docs/defaults.md says why the\n"
          "# non-obvious values are what they are.\n",
          f);
    // One line per application row, in id order, e.g. the heat opacity's flat name followed by
    // ="70" type="int:0,100".
    for (const setting_row &r : k_rows) {
        // Camera rows have no default, so they are left out of the file.
        if (r.type == SETTING_CAMERA)
            continue;
        char flat[128], type[32];
        param_map_name(r.name, flat, sizeof flat);
        file_type(&r, type, sizeof type);
        fprintf(f, "%s=\"%s\" type=\"%s\"\n", flat, r.def, type);
    }
    // fclose's result counts too, since buffered writes may only fail when they are flushed.
    return fclose(f) == 0 ? 0 : 1;
}
