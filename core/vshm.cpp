/* vshm: the service's main function. Start-up is one ordered list of steps,
 * each with its undo (k_steps below); the analysis loop runs on the main
 * thread until the quit code becomes non-zero, then the undos of the steps
 * that ran run in the reverse order and the service exits with status 0 (the
 * application framework starts the service again), or 1 when a step failed.
 * Quit code 2 also schedules a camera reboot. */
#include "core/vshm.h"

#include "analysis/bgpatch.h"
#include "analysis/bgpatch_store.h"
#include "analysis/jumpguard.h"
#include "analysis/vx_image.h"
#include "common/vx_clock.h"
#include "common/vx_log.h"
#include "common/vx_state.h"
#include "core/configure.h"
#include "core/loop.h"
#include "core/metrics.h"
#include "core/mqtt_feed.h"
#include "core/pages.h"
#include "maintenance/backup.h"
#include "core/ping_server.h"
#include "config/models.h"
#include "analysis/roi.h"
#include "export/hval_events.h"
#include "export/coverage.h"
#include "export/hval_export.h"
#include "storage/hmp_pages.h"
#include "storage/hmpdata.h"
#include "core/platform.h"
#include "config/schedule.h"
#include "platform/lib/camroot.h"
#include "video/capture.h"
#include "config/param.h"
#include "config/settings.h"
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
    if (!strstr(settings_text(SET_CAMERA_ASPECT_RATIO), "undef"))
        return;
    const char *ratio = vshm_default_aspect(models_class_of(param_model()), param_try_wide_screen());
    if (ratio)
        settings_set(SET_CAMERA_ASPECT_RATIO, ratio, 0);
}

static void default_counter_name(void)
{
    if (strncmp(settings_text(SET_COUNTER_NAME), "VXDefaultName", 13) != 0)
        return;
    VX_LOG("Setting default counter name\n");
    char name[100];
    snprintf(name, sizeof name, "%s-%s", "Orvo", param_serial());
    if (settings_set(SET_COUNTER_NAME, name, 1) == PARAM_FAILED)
        VX_LOG("failed setting template counter name\n");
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

/* Queue events read the live region values and limits from the store. */
static void start_queue_events(hmpdata *store)
{
    if (!g_status.events)
        return;
    if (configure_events(store) != 0) {
        VX_LOG("hval_ev_init() failed\n");
        g_status.events = 0;
        settings_set(SET_COUNTER_EVENTS_ENABLED, "0", 1);
    }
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
static void resume_model(bgPatch *model, uint64_t source)
{
    int rc = bgPatch_load(model, BGPATCH_SAVED_MODEL_PATH, {vx_clock_time(), BGPATCH_SAVED_MAX_AGE, source});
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

/* What the start-up steps create and the shutdown takes down again. */
struct vshm_run {
    std::atomic<int> *doquit;
    int argc;
    char **argv;
    int status; /* of the start-up: 0, or 1 when a step failed */
    int W, H, N;
    hmpdata store;
    unsigned char *mask_buffer;
    coverage_source coverage;
    loop_ctx ctx;
    VX_Image img, fg, smoothed, eroded, dilated;
    jumpguard *guard;
    bgPatch model;
    uint32_t fcnt_at_start;
    uint64_t source; /* the video source's fingerprint, saved with the model */
    cap_handle *cap;
    void *page_users[WEB_USER_COUNT]; /* the pages' user data, by source */
};

static vshm_run *run_of(void *r)
{
    return (vshm_run *)r;
}

static int start_command_line(void *r)
{
    parse_command_line(run_of(r)->argc, run_of(r)->argv);
    printf("Starting VSHM.\n");
    fflush(stdout);
    if (chdir(cam_path(PACKAGE_DIR).c_str()) != 0)
        VX_LOG("could not chdir to '%s': %s\n", PACKAGE_DIR, strerror(errno));
    return 0;
}

/* Every page the service serves comes from this table. */
static int start_page_table(void *)
{
    size_t count = 0;
    const web_page *rows = pages_table(&count);
    web_set_page_table(rows, count);
    return 0;
}

/* The system log, watchdog, HTTP API, parameter store and events. */
static int start_platform(void *r)
{
    vshm_run *run = run_of(r);
    platform_init("viru", run->doquit, run->argc, run->argv);
    return 0;
}

static void stop_platform(void *)
{
    VX_LOG("platform_close\n");
    platform_close();
}

/* The start time and the count of starts the metrics show. */
static int start_metrics(void *)
{
    metrics_start();
    return 0;
}

static int start_frame_size(void *r)
{
    vshm_run *run = run_of(r);
    default_aspect_ratio();
    run->W = models_frame_width();
    run->H = models_frame_height();
    run->N = models_cell_count();
    return 0;
}

static int start_store(void *r)
{
    vshm_run *run = run_of(r);
    /* A ring the service cannot write ends the start (closed by the undo). */
    int rc = hmpdata_open(&run->store, run->W, run->H, 0);
    run->store.rotated = vx_scene_rotated();
    configure_store(&run->store);
    run->page_users[WEB_USER_STORE] = &run->store;
    return rc;
}

static void stop_store(void *r)
{
    VX_LOG("hmpdata_close\n");
    hmpdata_close(&run_of(r)->store);
}

static int start_mask_buffer(void *r)
{
    vshm_run *run = run_of(r);
    run->mask_buffer = (unsigned char *)malloc((size_t)run->N);
    if (!run->mask_buffer) {
        VX_LOG("malloc(mask) failed");
        return 1;
    }
    return 0;
}

static void stop_mask_buffer(void *r)
{
    free(run_of(r)->mask_buffer);
    run_of(r)->mask_buffer = nullptr;
}

static int start_regions(void *r)
{
    if (configure_regions(&run_of(r)->store) < 0)
        VX_LOG("Rois disabled\n");
    return 0;
}

/* The exports' buffers: without one its pages answer empty, the service runs on. */
static int start_export_buffer(void *)
{
    if (export_init() != 0)
        VX_LOG("export_init() failed\n");
    return 0;
}

static void stop_export_buffer(void *)
{
    export_close();
}

static int start_hval_export(void *r)
{
    if (export_hval_init(&run_of(r)->store) != 0)
        VX_LOG("export_hval_init() failed\n");
    return 0;
}

static void stop_hval_export(void *)
{
    export_hval_close();
}

static int start_superres_export(void *r)
{
    if (export_hval_superres_init(&run_of(r)->store) != 0)
        VX_LOG("export_hval_superres_init() failed\n");
    return 0;
}

static void stop_superres_export(void *)
{
    export_hval_superres_close();
}

static int start_minute_export(void *r)
{
    if (export_hval_min_init(&run_of(r)->store) != 0)
        VX_LOG("export_hval_min_init() failed\n");
    return 0;
}

static void stop_minute_export(void *)
{
    export_hval_min_close();
}

/* The reporter framework; its undo ends every reporter thread started later
 * (the statistics server's, Push). */
static int start_reporters(void *r)
{
    vx_reporter_init(run_of(r)->doquit);
    return 0;
}

static void stop_reporters_step(void *r)
{
    stop_reporters(run_of(r)->doquit);
}

static int start_webreport(void *r)
{
    webreport_init(&run_of(r)->store);
    return 0;
}

static int start_events(void *r)
{
    start_queue_events(&run_of(r)->store);
    return 0;
}

static void stop_events(void *)
{
    if (g_status.events)
        hval_ev_close();
}

/* The MQTT client, after the queue events (it announces their triggers) and
 * the counting state (its first state message is the real one); a broker
 * setting it cannot use is a status message, never a failed start. */
static int start_mqtt(void *r)
{
    mqtt_feed_start(&run_of(r)->store);
    return 0;
}

static void stop_mqtt(void *)
{
    mqtt_feed_stop();
}

static int start_live_maps(void *r)
{
    vshm_run *run = run_of(r);
    hmpdata_live_init(&run->store);
    configure_mask(&run->store, run->H);
    return 0;
}

static int start_loop_limits(void *r)
{
    vshm_run *run = run_of(r);
    run->ctx.doquit = run->doquit;
    run->ctx.cells = run->N;
    loop_read_activity_limits(&run->ctx.limits);
    struct tm start_tm;
    vx_clock_local(vx_clock_time(), &start_tm);
    run->ctx.st.start_day = start_tm.tm_mday;
    watchdog_kick();
    return 0;
}

/* The coverage preview reads the smoothed map once it is allocated. */
static int start_coverage_pages(void *r)
{
    vshm_run *run = run_of(r);
    run->coverage.height = run->H;
    run->coverage.rotated = run->store.rotated;
    run->page_users[WEB_USER_COVERAGE] = &run->coverage;
    web_register_group(WEB_AT_COVERAGE, run->page_users);
    return 0;
}

static int start_counting_state(void *r)
{
    vshm_run *run = run_of(r);
    default_counter_name();
    g_status.enabled = settings_int(SET_COUNTER_ENABLED);
    VX_LOG("vshm enabled (from param): %d\n", g_status.enabled.load());
    g_status.nightmode = 0;
    loop_read_night_fps(&run->ctx.limits);
    if (platform_sanity_check() != 0)
        VX_LOG("sanity check failed\n");
    if (!g_status.enabled)
        param_add_error("ENABLEDERROR", "Vistrel is disabled.");
    VX_LOG("vshm enabled: %d\n", g_status.enabled.load());
    watchdog_kick();
    return 0;
}

/* The Push reporter, and its "reset-push" page while it runs. Its thread
 * ends with the reporters. */
static int start_push(void *r)
{
    vshm_run *run = run_of(r);
    push_init(&run->store);
    size_t running = 0;
    push_pages(&running);
    run->page_users[WEB_USER_PUSH] = (void *)PUSH_NAME;
    if (running)
        web_register_group(WEB_AT_PUSH, run->page_users);
    return 0;
}

static int start_schedule(void *)
{
    schedule_read();
    if (holidays_parse(g_holidays.list, &g_holidays.count) != 0)
        VX_LOG("Could not parse holidays");
    else if (holidays_update(g_holidays.list, &g_holidays.count) != 0)
        VX_LOG("Could not update holidays");
    return 0;
}

/* Reads the opening hours of the schedule for its daily means. */
static int start_people_export(void *r)
{
    if (export_hval_people_init(&run_of(r)->store) != 0)
        VX_LOG("export_hval_people_init() failed\n");
    return 0;
}

static void stop_people_export(void *)
{
    export_hval_people_close();
}

static int start_buffers(void *r)
{
    vshm_run *run = run_of(r);
    int rc = create_buffers(run->W, run->H, &run->img, &run->fg, &run->smoothed, &run->eroded, &run->dilated);
    if (rc == 0 && !(run->guard = jumpguard_new(run->W, run->H))) {
        VX_LOG("jumpguard_new failed");
        rc = 1;
    }
    VX_LOG("Alloc img");
    run->coverage.smoothed = run->smoothed.data;
    return rc;
}

static void stop_buffers(void *r)
{
    vshm_run *run = run_of(r);
    run->coverage.smoothed = nullptr;
    jumpguard_free(run->guard);
    run->guard = nullptr;
    FreeVxIm(&run->eroded);
    FreeVxIm(&run->dilated);
    FreeVxIm(&run->fg);
    FreeVxIm(&run->smoothed);
}

static int start_model(void *r)
{
    vshm_run *run = run_of(r);
    VX_LOG("bgPatch: using %s APP_RUN_DIR was '%s'\n", BGPATCH_TABLE, PACKAGE_DIR);
    int rc = bgPatch_init(&run->model, run->W, run->H, BGPATCH_TABLE);
    if (rc != VX_OK) {
        VX_LOG("bgPatch_init not OK: %s\n", vx_status_text(rc));
        return 1;
    }
    bgPatch_set_frame_limit(&run->model, bgPatch_frame_limit_from_text(settings_text(SET_COUNTER_MAX_FCNT)));
    run->source = cap_source_fingerprint(run->W, run->H);
    resume_model(&run->model, run->source);
    run->fcnt_at_start = run->model.fcnt;
    return 0;
}

/* Only a model that saw frames in a run that started is saved: a disabled
 * service must not keep renewing the date of an old one. */
static void stop_model(void *r)
{
    vshm_run *run = run_of(r);
    if (run->status == 0 && run->model.states && run->model.fcnt != run->fcnt_at_start) {
        int rc = bgPatch_save(&run->model, BGPATCH_SAVED_MODEL_PATH, vx_clock_time(), run->source);
        if (rc != VX_OK)
            VX_LOG("bgPatch: model not saved: %s\n", vx_status_text(rc));
    }
    bgPatch_free(&run->model);
}

static int start_capture(void *r)
{
    vshm_run *run = run_of(r);
    VX_LOG("cap_open (%s)", aspect_text(run->W, run->H));
    run->cap = cap_open(run->W, run->H, 20, CAP_FORMAT_YUV422);
    if (!run->cap) {
        VX_LOG("cap_open failed: no frames from the video source\n");
        return 1;
    }
    return 0;
}

static void stop_capture(void *r)
{
    vshm_run *run = run_of(r);
    VX_LOG("cap_close\n");
    if (run->cap)
        cap_close(run->cap);
    free(run->cap);
    run->cap = nullptr;
}

static int start_loop_state(void *r)
{
    vshm_run *run = run_of(r);
    watchdog_kick();
    struct timeval now;
    vx_clock_now(&now);
    loop_ctx &ctx = run->ctx;
    ctx.cap = run->cap;
    ctx.model = &run->model;
    ctx.guard = run->guard;
    ctx.frame = &run->img;
    ctx.blocks = &run->fg;
    ctx.smoothed = &run->smoothed;
    ctx.store = &run->store;
    ctx.region_mask = run->mask_buffer;
    ctx.eroded = &run->eroded;
    ctx.dilated = &run->dilated;
    loop_start(&ctx, &now);
    return 0;
}

/* The pages of the operating state, the statistics and maintenance, and the
 * restore behind the upload. */
static int start_service_pages(void *r)
{
    VX_LOG("register_web_pages");
    web_register_group(WEB_AT_SERVICE, run_of(r)->page_users);
    web_set_restore_step(backup_restore_upload);
    ping_server_install();
    return 0;
}

/* Pages read the buffers freed after this: no page runs from here on. */
static void stop_service_pages(void *)
{
    web_close_pages();
}

static int start_late_settings(void *r)
{
    loop_read_conv_speed(&run_of(r)->ctx.limits);
    holiday_state_at_start();
    return 0;
}

/* The start-up, in order; shutdown runs the undos in the reverse order. */
static const vshm_step k_steps[] = {
    {"command line", start_command_line, nullptr},
    {"page table", start_page_table, nullptr},
    {"platform", start_platform, stop_platform},
    {"metrics", start_metrics, nullptr},
    {"frame size", start_frame_size, nullptr},
    {"store", start_store, stop_store},
    {"mask buffer", start_mask_buffer, stop_mask_buffer},
    {"regions", start_regions, nullptr},
    {"export buffer", start_export_buffer, stop_export_buffer},
    {"interval export", start_hval_export, stop_hval_export},
    {"superres export", start_superres_export, stop_superres_export},
    {"minute export", start_minute_export, stop_minute_export},
    {"reporters", start_reporters, stop_reporters_step},
    {"web report", start_webreport, nullptr},
    {"queue events", start_events, stop_events},
    {"live maps", start_live_maps, nullptr},
    {"loop limits", start_loop_limits, nullptr},
    {"coverage pages", start_coverage_pages, nullptr},
    {"counting state", start_counting_state, nullptr},
    {"mqtt", start_mqtt, stop_mqtt},
    {"push", start_push, nullptr},
    {"schedule", start_schedule, nullptr},
    {"people export", start_people_export, stop_people_export},
    {"buffers", start_buffers, stop_buffers},
    {"model", start_model, stop_model},
    {"capture", start_capture, stop_capture},
    {"loop state", start_loop_state, nullptr},
    {"service pages", start_service_pages, stop_service_pages},
    {"late settings", start_late_settings, nullptr},
};

const vshm_step *vshm_steps(size_t *count)
{
    *count = sizeof k_steps / sizeof k_steps[0];
    return k_steps;
}

int vshm_run_steps(const vshm_step *steps, size_t count, void *ctx, void (*between)(void *ctx, int status))
{
    size_t started = 0;
    int status = 0;
    while (started < count && status == 0) {
        const vshm_step &step = steps[started++];
        if (step.start(ctx) != 0) {
            VX_LOG("start-up step '%s' failed", step.name);
            status = 1;
        }
    }
    if (between)
        between(ctx, status);
    while (started > 0) {
        const vshm_step &step = steps[--started];
        if (step.stop)
            step.stop(ctx);
    }
    return status;
}

/* The service's working life: the analysis loop when everything started,
 * then the guard over the shutdown. */
static void run_service(void *r, int status)
{
    vshm_run *run = run_of(r);
    run->status = status;
    if (run->doquit->load() == 0 && status == 0)
        loop_run(&run->ctx);
    sleep(1);
    arm_force_close();
}

int vshm_main(int argc, char **argv)
{
    static std::atomic<int> doquit{0};
    static vshm_run run;

    /* Without a camera root nothing may start: no camera command may reach
     * the host. */
    if (cam_root_init() != 0) {
        fprintf(stderr, "viru: no camera here: set VIRU_ROOT to an emulated camera root (./vistrel layout DIR)\n");
        return 1;
    }
    run.doquit = &doquit;
    run.argc = argc;
    run.argv = argv;
    size_t count = 0;
    const vshm_step *steps = vshm_steps(&count);
    int status = vshm_run_steps(steps, count, &run, run_service);
    if (doquit.load() == 2) {
        VX_LOG("reboot requested");
        platform_reboot();
    }
    return status;
}
