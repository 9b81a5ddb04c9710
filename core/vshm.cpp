/* vshm: the service's main function. Brings every subsystem up in a fixed
 * order, runs the analysis loop on the main thread until the quit code
 * becomes non-zero, then shuts down in a fixed order and exits with status 0
 * (the application framework starts the service again). Quit code 2 also
 * schedules a camera reboot. */
#include "core/vshm.h"

#include "analysis/bgpatch.h"
#include "analysis/bgpatch_store.h"
#include "analysis/vx_image.h"
#include "common/vx_clock.h"
#include "common/vx_log.h"
#include "core/loop.h"
#include "maintenance/backup.h"
#include "maintenance/logbundle.h"
#include "maintenance/ping.h"
#include "maintenance/restarts.h"
#include "core/ping_server.h"
#include "config/models.h"
#include "analysis/roi.h"
#include "export/hval_events.h"
#include "export/coverage.h"
#include "export/hval_export.h"
#include "storage/charts.h"
#include "storage/hmp_pages.h"
#include "storage/hmpdata.h"
#include "core/platform.h"
#include "config/schedule.h"
#include "core/status.h"
#include "platform/lib/camroot.h"
#include "video/capture.h"
#include "config/param.h"
#include "web/web.h"
#include "web/accounts.h"
#include "web/whoami.h"
#include "web/camera_time.h"
#include "export/event_list.h"
#include "config/messages.h"
#include "config/device.h"
#include "reporting/push.h"
#include "reporting/reporter.h"
#include "reporting/webreport.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#define PACKAGE_DIR "/usr/local/packages/viru"
#define BGPATCH_TABLE PACKAGE_DIR "/modules/bgPatch/pbay-grynbus.tab"

void vshm_daemonise(void)
{
    pid_t pid = fork();
    if (pid < 0)
        exit(1);
    if (pid > 0)
        exit(0);
    if (setsid() < 0)
        exit(1);
    pid = fork();
    if (pid < 0)
        exit(1);
    if (pid > 0)
        exit(0);
    for (long fd = sysconf(_SC_OPEN_MAX); fd >= 0; fd--)
        close((int)fd);
    for (int k = 0; k < 12; k++)
        if (open("/dev/null", O_RDWR) < 0)
            exit(k);
}

static void parse_command_line(int argc, char **argv)
{
    opterr = 0;
    int c;
    while ((c = getopt(argc, argv, "d")) != -1) {
        if (c == 'd') {
            VX_LOG("Starting as daemon");
            vshm_daemonise();
            break;
        }
    }
}

const char *vshm_default_aspect(models_class cls, int try_wide_screen)
{
    if (cls == MODELS_SQUARE_A)
        return nullptr;
    return try_wide_screen && cls != MODELS_FIXED_4_3 ? "16_9" : "4_3";
}

/* A fresh camera chooses its capture aspect ratio from its model. */
static void default_aspect_ratio(void)
{
    if (!strstr(vx_param_get("Camera.AspectRatio"), "undef"))
        return;
    const char *ratio = vshm_default_aspect(models_class_of(param_model()), param_try_wide_screen());
    if (ratio)
        vx_param_set_ex("Camera.AspectRatio", ratio, 0);
}

static void default_counter_name(void)
{
    if (strncmp(vx_param_get("Counter.Name"), "VXDefaultName", 13) != 0)
        return;
    VX_LOG("Setting default counter name\n");
    char name[100];
    snprintf(name, sizeof name, "%s-%s", "Orvo", param_serial());
    if (vx_param_set("Counter.Name", name) == PARAM_FAILED)
        VX_LOG("failed setting template counter name\n");
}

static void register_status_pages(hmpdata *store)
{
    web_register_api("fps.json", fps_json_page, nullptr, "text/plain", WEB_VIEWER);
    web_register_api("asum.json", asum_json_page, nullptr, "text/plain", WEB_VIEWER);
    web_register_api("status.json", status_json_page, nullptr, "text/plain", WEB_VIEWER);
    web_register_api("whoami.json", whoami_page, nullptr, WHOAMI_CONTENT_TYPE, WEB_VIEWER);
    web_register_api("events.json", event_list_page, nullptr, EVENT_LIST_CONTENT_TYPE, WEB_VIEWER);
    web_register_api("time.json", camera_time_page, nullptr, CAMERA_TIME_CONTENT_TYPE, WEB_VIEWER);
    web_register_api("restarts.json", restarts_page, nullptr, RESTARTS_CONTENT_TYPE, WEB_VIEWER);
    size_t count = 0;
    const vx_page *exports = export_hval_pages(&count);
    web_register_pages(exports, count, store, HVAL_EXPORT_CONTENT_TYPE, WEB_VIEWER);
}

/* The heat-map pictures, exports and charts of the store. */
static void register_store_pages(hmpdata *store)
{
    char hmp_type[300];
    web_register_api("list-hmp.json", hmp_list_page, store, "text/plain", WEB_VIEWER);
    web_register_api("clear-data", hmp_clear_page, store, "text/plain", WEB_OPERATOR);
    web_register_api("heatmap.png", hmp_heatmap_png_page, store, "image/png", WEB_VIEWER);
    web_register_api("export-hmp", hmp_export_hmp_page, store, hmp_export_content_type(hmp_type, sizeof hmp_type),
                     WEB_VIEWER);
    web_register_api("export-text", hmp_export_text_page, store, HMP_TEXT_CONTENT_TYPE, WEB_VIEWER);
    web_register_api("day.xml", charts_day_page, store, CHARTS_XML_CONTENT_TYPE, WEB_VIEWER);
    web_register_api("week.xml", charts_week_page, store, CHARTS_XML_CONTENT_TYPE, WEB_VIEWER);
    web_register_api("list-cnt.json", charts_list_cnt_page, store, CHARTS_LIST_CONTENT_TYPE, WEB_VIEWER);
    web_register_api("last7.json", charts_last7_page, store, CHARTS_LAST7_CONTENT_TYPE, WEB_VIEWER);
}

/* The maintenance pages: configuration archives and the restore behind the
 * upload, the log bundle, the connectivity test. The download names carry
 * the serial number. */
static void register_maintenance_pages(void)
{
    static char backup_type[150], copy_type[150], logs_type[150];
    snprintf(logs_type, sizeof logs_type,
             "application/x-tgz\r\nContent-Disposition: attachment; filename=\"queue-%s-logs.tgz\"", param_serial());
    web_register_api("show-logs", log_show_page, nullptr, "text/plain; charset=UTF-8", WEB_OPERATOR);
    web_register_api("generate-logs", log_generate_page, nullptr, logs_type, WEB_OPERATOR);
    snprintf(backup_type, sizeof backup_type,
             "application/octet-stream\r\nContent-Disposition: attachment; filename=\"queue-%s-params.tar.gz\"",
             param_serial());
    snprintf(copy_type, sizeof copy_type,
             "application/octet-stream\r\nContent-Disposition: attachment; filename=\"queue-%s-params-copy.tar.gz\"",
             param_serial());
    web_register_api("backup_params", backup_params_page, nullptr, backup_type, WEB_OPERATOR);
    web_register_api("copy_params", copy_params_page, nullptr, copy_type, WEB_OPERATOR);
    web_set_restore_step(backup_restore_upload);
    ping_server_install();
    web_register_api("ping", ping_page, nullptr, "text/plain; charset=UTF-8", WEB_VIEWER);
    web_register_api("accounts.json", accounts_list_page, nullptr, ACCOUNTS_JSON_CONTENT_TYPE, WEB_ADMIN);
    web_register_api("account-add", accounts_add_page, nullptr, ACCOUNTS_CONTENT_TYPE, WEB_ADMIN);
    web_register_api("account-update", accounts_update_page, nullptr, ACCOUNTS_CONTENT_TYPE, WEB_ADMIN);
    web_register_api("account-remove", accounts_remove_page, nullptr, ACCOUNTS_CONTENT_TYPE, WEB_ADMIN);
}

/* Kills this process if the rest of the shutdown hangs for 4 seconds. The
 * command checks that the pid still belongs to this service, so a pid reused
 * by another program after a clean exit is never killed. */
static void arm_force_close(void)
{
    VX_LOG("Starting force-close in 4 seconds.");
    char pid[16];
    snprintf(pid, sizeof pid, "%d", (int)getpid());
    std::string cmd = std::string("(sleep 4; [ \"$(cat /proc/") + pid + "/comm 2>/dev/null)\" = viru ] && kill -9 " +
                      pid + " && echo Forced Vistrel to close at `date` >> " +
                      cam_shell_path("/tmp/viru_force_close.log") + " && cat " + cam_shell_path("/var/log/messages") +
                      " > " + cam_shell_path("/tmp/viru_latest_messages.log") + ")&";
    int rc = system(cmd.c_str());
    (void)rc;
}

static int store_heat(void *c, int r)
{
    return hmpdata_region_heat((const hmpdata *)c, r);
}

static const roi_region *store_region(void *c, int r)
{
    return &((hmpdata *)c)->rois[r];
}

/* Queue events read the live region values and limits from the store. */
static void start_queue_events(hmpdata *store)
{
    if (!g_status.events)
        return;
    hval_ev_source src = {store, store_heat, store_region};
    if (hval_ev_init(&src) != 0) {
        VX_LOG("hval_ev_init() failed\n");
        g_status.events = 0;
        vx_param_set("Counter.EventsEnabled", "0");
    }
}

/* The push reporter, and its "reset-push" page while it runs. */
static void start_push(hmpdata *store)
{
    push_init(store);
    size_t count = 0;
    const vx_page *pages = push_pages(&count);
    web_register_pages(pages, count, (void *)PUSH_NAME, "text/plain", WEB_OPERATOR);
}

/* Reporter threads end when the quit code is set; a failed start-up may
 * arrive here with it still 0. */
static void stop_reporters(std::atomic<int> *doquit)
{
    int running = 0;
    doquit->compare_exchange_strong(running, 1);
    VX_LOG("Cleaning up reporter");
    vx_reporter_shutdown();
}

/* A holiday keeps counting off from the start. */
static void holiday_state_at_start(void)
{
    if (g_holidays.count == 0) {
        VX_LOG("No holidays");
    } else if (!holiday_today(g_holidays.list, g_holidays.count)) {
        VX_LOG("Not a holiday");
    } else {
        g_status.schenabled = 0;
        VX_LOG("disabling according to schedule (holiday)\n");
        param_add_error("SCHEDULEERROR", "Outside schedule. Vistrel is disabled.");
    }
}

/* The frame header and the four cell maps, in this order; logs the failed
 * one. 0, or 1 on failure. */
static int create_buffers(int W, int H, VX_Image *img, VX_Image *fg, VX_Image *smoothed, VX_Image *eroded,
                          VX_Image *dilated)
{
    if (CreateVxImHeader(img, VX_IMG_GREY8, 1, W, H, 0, 0) != VX_OK) {
        VX_LOG("CreateVxImHeader(&img) failed");
        return 1;
    }
    const int bw = W / VX_BLOCK, bh = H / VX_BLOCK;
    if (CreateVxImPad(fg, VX_IMG_GREY8, 1, bw, bh, 0, 0) != VX_OK ||
        CreateVxImPad(smoothed, VX_IMG_GREY8, 1, bw, bh, 0, 0) != VX_OK) {
        VX_LOG("CreateVxImHeader(&fg) failed");
        return 1;
    }
    if (CreateVxImPad(eroded, VX_IMG_GREY8, 1, bw, bh, 0, 0) != VX_OK) {
        VX_LOG("CreateVxImHeader(&eroded) failed");
        return 1;
    }
    if (CreateVxImPad(dilated, VX_IMG_GREY8, 1, bw, bh, 0, 0) != VX_OK) {
        VX_LOG("CreateVxImHeader(&dilated) failed");
        return 1;
    }
    return 0;
}

/* A fresh model reads every textured block as foreground for its first
 * minutes: take the model saved at the last shutdown when it still fits. */
static void resume_model(bgPatch *model)
{
    int rc = bgPatch_load(model, BGPATCH_SAVED_MODEL_PATH, {vx_clock_time(), BGPATCH_SAVED_MAX_AGE});
    if (rc == VX_OK)
        VX_LOG("bgPatch: resuming the saved model (%u frames)\n", model->fcnt);
    else if (rc != VX_FILE_NOT_FOUND)
        VX_LOG("bgPatch: saved model not used: %s\n", vx_status_text(rc));
}

static const char *aspect_text(int w, int h)
{
    if (3 * w == 4 * h)
        return "4:3";
    if (9 * w == 16 * h)
        return "16:9";
    return "?";
}

int vshm_main(int argc, char **argv)
{
    static std::atomic<int> doquit{0};

    if (cam_root_init() != 0) {
        fprintf(stderr, "viru: no camera here: set VIRU_ROOT to an emulated camera root (./vistrel layout DIR)\n");
        return 1;
    }
    parse_command_line(argc, argv);
    printf("Starting VSHM.\n");
    fflush(stdout);
    if (chdir(cam_path(PACKAGE_DIR).c_str()) != 0)
        VX_LOG("could not chdir to '%s': %s\n", PACKAGE_DIR, strerror(errno));

    platform_init("viru", &doquit, argc, argv);
    default_aspect_ratio();
    int W = models_frame_width();
    int H = models_frame_height();
    int N = models_cell_count();

    static hmpdata store;
    hmpdata_open(&store, W, H, 0);
    store.rotated = vx_scene_rotated();

    unsigned char *mask_buffer = (unsigned char *)malloc((size_t)N);
    if (roi_parse(store.rois) < 0)
        VX_LOG("Rois disabled\n");
    if (export_init() != 0)
        VX_LOG("export_init() failed\n");
    if (export_hval_init(&store) != 0)
        VX_LOG("export_hval_init() failed\n");
    if (export_hval_superres_init(&store) != 0)
        VX_LOG("export_hval_superres_init() failed\n");
    if (export_hval_min_init(&store) != 0)
        VX_LOG("export_hval_min_init() failed\n");
    vx_reporter_init(&doquit);
    webreport_init(&store);
    start_queue_events(&store);
    hmpdata_live_init(&store);
    roi_exclusion_mask(store.mask, H);

    loop_ctx ctx = {};
    ctx.doquit = &doquit;
    ctx.cells = N;
    loop_read_activity_limits(&ctx.limits);

    time_t start = vx_clock_time();
    struct tm start_tm;
    vx_clock_local(start, &start_tm);
    ctx.st.start_day = start_tm.tm_mday;
    watchdog_kick();

    /* The coverage preview reads the smoothed map once it is allocated. */
    static coverage_source coverage;
    coverage.height = H;
    coverage.rotated = store.rotated;
    size_t coverage_count = 0;
    const vx_page *coverage_list = coverage_pages(&coverage_count);
    web_register_pages(coverage_list, coverage_count, &coverage, COVERAGE_CONTENT_TYPE, WEB_VIEWER);

    default_counter_name();
    g_status.enabled = atoi(vx_param_get("Counter.Enabled"));
    VX_LOG("vshm enabled (from param): %d\n", g_status.enabled.load());
    g_status.nightmode = 0;
    loop_read_night_fps(&ctx.limits);
    if (platform_sanity_check() != 0)
        VX_LOG("sanity check failed\n");
    if (!g_status.enabled)
        param_add_error("ENABLEDERROR", "Vistrel is disabled.");
    VX_LOG("vshm enabled: %d\n", g_status.enabled.load());
    watchdog_kick();
    start_push(&store);

    schedule_read();
    if (holidays_parse(g_holidays.list, &g_holidays.count) != 0)
        VX_LOG("Could not parse holidays");
    else if (holidays_update(g_holidays.list, &g_holidays.count) != 0)
        VX_LOG("Could not update holidays");
    if (export_hval_people_init(&store) != 0)
        VX_LOG("export_hval_people_init() failed\n");

    VX_Image img = {}, fg = {}, smoothed = {}, eroded = {}, dilated = {};
    /* A start-up failure ends the service with status 1, after the orderly
     * shutdown of what was started: the framework then backs off instead of
     * restarting a service that reported success. */
    int status = create_buffers(W, H, &img, &fg, &smoothed, &eroded, &dilated);
    if (!mask_buffer) {
        VX_LOG("malloc(mask) failed");
        status = 1;
    }
    VX_LOG("Alloc img");
    coverage.smoothed = smoothed.data;

    static bgPatch model;
    VX_LOG("bgPatch: using %s APP_RUN_DIR was '%s'\n", BGPATCH_TABLE, PACKAGE_DIR);
    int rc = bgPatch_init(&model, W, H, BGPATCH_TABLE);
    if (rc != VX_OK) {
        VX_LOG("bgPatch_init not OK: %s\n", vx_status_text(rc));
        status = 1;
    }
    bgPatch_set_frame_limit(&model, bgPatch_frame_limit_from_text(vx_param_get("Counter.MaxFcnt")));
    if (rc == VX_OK)
        resume_model(&model);
    const uint32_t fcnt_at_start = model.fcnt;

    cap_handle *cap = nullptr;
    if (status == 0) {
        VX_LOG("cap_open (%s)", aspect_text(W, H));
        cap = cap_open(W, H, 20, CAP_FORMAT_YUV422);
        if (!cap) {
            VX_LOG("cap_open failed: no frames from the video source\n");
            status = 1;
        }
    }

    watchdog_kick();
    struct timeval now;
    vx_clock_now(&now);
    ctx.cap = cap;
    ctx.model = &model;
    ctx.frame = &img;
    ctx.blocks = &fg;
    ctx.smoothed = &smoothed;
    ctx.store = &store;
    ctx.region_mask = mask_buffer;
    ctx.eroded = &eroded;
    ctx.dilated = &dilated;
    loop_start(&ctx, &now);

    VX_LOG("register_web_pages");
    register_status_pages(&store);
    register_store_pages(&store);
    register_maintenance_pages();
    loop_read_conv_speed(&ctx.limits);
    holiday_state_at_start();

    if (doquit.load() == 0 && status == 0)
        loop_run(&ctx);

    /* Shutdown, in the reverse order of start-up. */
    sleep(1);
    arm_force_close();
    /* Pages read the buffers freed below: no page runs from here on. */
    web_close_pages();
    free(mask_buffer);
    export_close();
    if (g_status.events)
        hval_ev_close();
    export_hval_close();
    export_hval_superres_close();
    export_hval_min_close();
    export_hval_people_close();
    VX_LOG("platform_close\n");
    platform_close();
    stop_reporters(&doquit);
    VX_LOG("hmpdata_close\n");
    hmpdata_close(&store);
    VX_LOG("cap_close\n");
    if (cap)
        cap_close(cap);
    free(cap);
    FreeVxIm(&eroded);
    FreeVxIm(&dilated);
    FreeVxIm(&fg);
    FreeVxIm(&smoothed);
    /* Only a model that saw frames in this run is saved: a disabled service
     * must not keep renewing the date of an old one. */
    if (status == 0 && model.states && model.fcnt != fcnt_at_start) {
        rc = bgPatch_save(&model, BGPATCH_SAVED_MODEL_PATH, vx_clock_time());
        if (rc != VX_OK)
            VX_LOG("bgPatch: model not saved: %s\n", vx_status_text(rc));
    }
    bgPatch_free(&model);
    if (doquit.load() == 2) {
        VX_LOG("reboot requested");
        platform_reboot();
    }
    return status;
}
