/* pages: the table of every page the service serves. A newcomer looking for
 * a page starts here: its name, the function that answers it, who may reach
 * it, what it answers with, where its user data comes from and the start-up
 * step that opens it. Registration and the dispatcher read nothing else, so
 * a page's access level is decided here and nowhere else. */
#include "core/pages.h"

#include "core/metrics.h"
#include "core/status.h"
#include "export/coverage.h"
#include "export/event_list.h"
#include "export/hval_export.h"
#include "maintenance/anonymize.h"
#include "maintenance/backup.h"
#include "maintenance/logbundle.h"
#include "maintenance/ping.h"
#include "maintenance/restarts.h"
#include "reporting/mqtt.h"
#include "reporting/push.h"
#include "reporting/reporter_health.h"
#include "storage/charts.h"
#include "storage/hmp_pages.h"
#include "web/accounts.h"
#include "web/camera_time.h"
#include "web/param_pages.h"
#include "web/whoami.h"

namespace {

/* Short names keep a page on one line. */
constexpr web_level V = WEB_VIEWER, O = WEB_OPERATOR, A = WEB_ADMIN;
constexpr web_user NONE = WEB_USER_NONE, STORE = WEB_USER_STORE, COVER = WEB_USER_COVERAGE, PUSH = WEB_USER_PUSH;
constexpr web_group INIT = WEB_AT_WEB_INIT, PARAMS = WEB_AT_PARAMS, ANON = WEB_AT_ANON, COVERAGE = WEB_AT_COVERAGE,
                    PUSHING = WEB_AT_PUSH, SERVICE = WEB_AT_SERVICE;
constexpr bool RAW = true, DECODED = false;

constexpr const char *TEXT = "text/plain", *TEXT8 = "text/plain; charset=UTF-8", *HTML = "text/html",
                     *HTML8 = "text/html; charset=UTF-8", *BINARY = "application/octet-stream",
                     *CSV = HVAL_EXPORT_CONTENT_TYPE, *XML = CHARTS_XML_CONTENT_TYPE;

const web_page k_pages[] = {
    /* name, handler, level, content type, download file name, arguments, user data, opened by */
    {"reboot", web_reboot_page, O, HTML, nullptr, DECODED, NONE, INIT},
    {"restart", web_restart_page, O, HTML, nullptr, DECODED, NONE, INIT},

    /* The bulk writes split their pairs before decoding them. */
    {"params.json", gen_allparams_page, V, TEXT8, nullptr, DECODED, NONE, PARAMS},
    {"setparams", param_setparams_page, O, TEXT, nullptr, RAW, NONE, PARAMS},
    {"nosyncsetparams", param_nosyncsetparams_page, O, TEXT, nullptr, RAW, NONE, PARAMS},
    {"factory-defaults", param_factory_defaults_page, O, TEXT, nullptr, DECODED, NONE, PARAMS},
    {"errors.json", param_errors_page, V, TEXT8, nullptr, DECODED, NONE, PARAMS},

    /* Anonymous mode is switched by administrators; its views are for viewers. */
    {"anonymize", anon_anonymize_page, A, HTML8, nullptr, DECODED, NONE, ANON},
    {"anonymize_reset", anon_reset_page, A, HTML8, nullptr, DECODED, NONE, ANON},
    {"lowres.json", anon_lowres_page, V, TEXT8, nullptr, DECODED, NONE, ANON},
    {"fgbg.json", anon_fgbg_page, V, TEXT8, nullptr, DECODED, NONE, ANON},

    /* The region coverage preview. */
    {"roi.json", coverage_roi_page, V, COVERAGE_CONTENT_TYPE, nullptr, DECODED, COVER, COVERAGE},
    {"rois.json", coverage_rois_page, V, COVERAGE_CONTENT_TYPE, nullptr, DECODED, COVER, COVERAGE},

    /* Only while the Push reporter runs. */
    {"reset-push", push_reset_page, O, TEXT, nullptr, DECODED, PUSH, PUSHING},

    /* The operating state. */
    {"fps.json", fps_json_page, V, TEXT, nullptr, DECODED, NONE, SERVICE},
    {"asum.json", asum_json_page, V, TEXT, nullptr, DECODED, NONE, SERVICE},
    {"status.json", status_json_page, V, TEXT, nullptr, DECODED, NONE, SERVICE},
    {"whoami.json", whoami_page, V, WHOAMI_CONTENT_TYPE, nullptr, DECODED, NONE, SERVICE},
    {"time.json", camera_time_page, V, CAMERA_TIME_CONTENT_TYPE, nullptr, DECODED, NONE, SERVICE},
    {"restarts.json", restarts_page, V, RESTARTS_CONTENT_TYPE, nullptr, DECODED, NONE, SERVICE},
    {"events.json", event_list_page, V, EVENT_LIST_CONTENT_TYPE, nullptr, DECODED, NONE, SERVICE},
    {"uploads.json", reporter_health_page, V, REPORTER_HEALTH_CONTENT_TYPE, nullptr, DECODED, NONE, SERVICE},
    {"metrics", metrics_page, V, METRICS_CONTENT_TYPE, nullptr, DECODED, STORE, SERVICE},

    /* The interval exports. */
    {"live-sum-people.json", live_sum_people_page, V, CSV, nullptr, DECODED, STORE, SERVICE},
    {"export-csv", export_csv_page, V, CSV, nullptr, DECODED, STORE, SERVICE},
    {"export-csv-compact", export_csv_compact_page, V, CSV, nullptr, DECODED, STORE, SERVICE},
    {"export-csv-highres", export_csv_highres_page, V, CSV, nullptr, DECODED, STORE, SERVICE},
    {"export-csv-compact-highres", export_csv_compact_highres_page, V, CSV, nullptr, DECODED, STORE, SERVICE},
    {"export-csv-minutes", export_csv_minutes_page, V, CSV, nullptr, DECODED, STORE, SERVICE},
    {"export-csv-compact-minutes", export_csv_compact_minutes_page, V, CSV, nullptr, DECODED, STORE, SERVICE},
    {"export-csv-people", export_csv_people_page, V, CSV, nullptr, DECODED, STORE, SERVICE},
    {"recorded.csv", export_recorded_page, V, CSV, nullptr, DECODED, STORE, SERVICE},
    {"export-csv-compact-people", export_csv_compact_people_page, V, CSV, nullptr, DECODED, STORE, SERVICE},

    /* The heat-map pictures, exports and charts of the store. */
    {"list-hmp.json", hmp_list_page, V, TEXT, nullptr, DECODED, STORE, SERVICE},
    {"clear-data", hmp_clear_page, O, TEXT, nullptr, DECODED, STORE, SERVICE},
    {"heatmap.png", hmp_heatmap_png_page, V, "image/png", nullptr, DECODED, STORE, SERVICE},
    {"export-hmp", hmp_export_hmp_page, V, BINARY, "heatmap-%s.hmp", DECODED, STORE, SERVICE},
    {"export-text", hmp_export_text_page, V, HMP_TEXT_CONTENT_TYPE, nullptr, DECODED, STORE, SERVICE},
    {"day.xml", charts_day_page, V, XML, nullptr, DECODED, STORE, SERVICE},
    {"week.xml", charts_week_page, V, XML, nullptr, DECODED, STORE, SERVICE},
    {"list-cnt.json", charts_list_cnt_page, V, CHARTS_LIST_CONTENT_TYPE, nullptr, DECODED, STORE, SERVICE},
    {"last7.json", charts_last7_page, V, CHARTS_LAST7_CONTENT_TYPE, nullptr, DECODED, STORE, SERVICE},

    /* Maintenance: the logs, the configuration archives (the restore behind
     * the upload is installed by the core), the connectivity test. */
    {"show-logs", log_show_page, O, TEXT8, nullptr, DECODED, NONE, SERVICE},
    {"generate-logs", log_generate_page, O, "application/x-tgz", "queue-%s-logs.tgz", DECODED, NONE, SERVICE},
    {"backup_params", backup_params_page, O, BINARY, "queue-%s-params.tar.gz", DECODED, NONE, SERVICE},
    {"copy_params", copy_params_page, O, BINARY, "queue-%s-params-copy.tar.gz", DECODED, NONE, SERVICE},
    {"ping", ping_page, O, TEXT8, nullptr, DECODED, NONE, SERVICE},
    {"mqtt-test", mqtt_test_page, O, TEXT8, nullptr, DECODED, NONE, SERVICE},

    /* The camera's accounts, for administrators; passwords come in POST bodies. */
    {"accounts.json", accounts_list_page, A, ACCOUNTS_JSON_CONTENT_TYPE, nullptr, DECODED, NONE, SERVICE},
    {"account-add", accounts_add_page, A, ACCOUNTS_CONTENT_TYPE, nullptr, DECODED, NONE, SERVICE},
    {"account-update", accounts_update_page, A, ACCOUNTS_CONTENT_TYPE, nullptr, DECODED, NONE, SERVICE},
    {"account-remove", accounts_remove_page, A, ACCOUNTS_CONTENT_TYPE, nullptr, DECODED, NONE, SERVICE},
};

} // namespace

const web_page *pages_table(size_t *count)
{
    *count = sizeof k_pages / sizeof k_pages[0];
    return k_pages;
}
