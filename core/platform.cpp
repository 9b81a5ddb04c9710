/* platform: start and stop of the camera bindings, the termination handler,
 * stream profile and firmware check, the analysis frame size, the sanity
 * check, version records and the reboot command. */
#include "core/platform.h"

#include "common/vx_clock.h"
#include "common/vx_log.h"
#include "common/vx_version.h"
#include "config/models.h"
#include "export/vx_event.h"
#include "maintenance/anonymize.h"
#include "platform/lib/camlog.h"
#include "platform/lib/camroot.h"
#include "config/param.h"
#include "config/settings.h"
#include "web/param_pages.h"
#include "web/web.h"
#include "config/messages.h"
#include "config/device.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <string>
#include <unistd.h>

// Set by platform_init. Until then the handler records neither the quit request nor the signal.
static std::atomic<int> *g_doquit;
static std::atomic<int> g_last_signal{0};

/* The handler only stores atomics and wakes the reporter thread through a
 * pipe: logging takes locks and must not run inside a signal handler. */
static int g_signal_pipe[2] = {-1, -1};

// Only an atomic store and write() run here. errno is saved and restored so that the interrupted
// code does not see a value changed by the write.
static void on_terminate(int sig)
{
    int saved = errno;
    if (g_doquit) {
        g_doquit->store(1);
        g_last_signal.store(sig);
    }
    // The signal number is sent as one byte. Only its arrival matters to the reporter thread.
    unsigned char b = (unsigned char)sig;
    if (g_signal_pipe[1] >= 0) {
        ssize_t r = write(g_signal_pipe[1], &b, 1);
        (void)r;
    }
    errno = saved;
}

static void *signal_reporter(void *)
{
    unsigned char b;
    // There is one log line per byte received. The loop ends as soon as read returns anything
    // other than 1.
    while (read(g_signal_pipe[0], &b, 1) == 1)
        VX_LOG("Time to exit\n");
    return nullptr;
}

static void install_termination_handler(void)
{
    // The pipe and the reporter thread are created once per process, even if this runs again. If
    // pipe2 fails, the handler is still installed and only the log line is lost.
    if (g_signal_pipe[0] < 0 && pipe2(g_signal_pipe, O_CLOEXEC) == 0) {
        pthread_t t;
        if (pthread_create(&t, nullptr, signal_reporter, nullptr) == 0)
            pthread_detach(t);
    }
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_terminate;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
}

// These texts are also the keys param_remove_error takes, so each one must be the same wherever it
// is added and removed.
static const char k_time_text[] = "The time set on the camera is likley wrong. Please verify.";
static const char k_ntp_text[] =
    "The camera is not configured to use NTP. This is highly recommended to make sure your time settings are "
    "correct.";
static const char k_rotated_text[] =
    "The image has been rotated or mirrored. This has no effect for the Vistrel but will display the image wrong.";
static const char k_sane_text[] = "Sanity check failed. Could be that this model is not fully supported.";
static const char k_profile_text[] =
    "Could not create a Stream Profile for the application. If you have many Stream Profiles on the device, "
    "please try to remove some to make room.";
static const char k_firmware_text[] =
    "This firmware version is not supported. Please change firmware to a supported verison.";

#define STREAM_PROFILE_SCRIPT "/usr/local/packages/riri/install_stream_profile.sh"

static void log_core_dumps(void)
{
    int count = 0;
    // A missing or unreadable counter file is logged as 0 core dumps.
    FILE *f = fopen(cam_path("/tmp/dumpcnt.dat").c_str(), "r");
    if (f) {
        if (fscanf(f, "%d", &count) != 1)
            count = 0;
        fclose(f);
    }
    VX_LOG("Number of core dumps made: %d.", count);
}

int platform_stream_profile(void)
{
    char args[100];
    snprintf(args, sizeof args, "%d %d", models_frame_width(), models_frame_height());
    /* The script's output goes to the system log through "logger". A plain
     * "script | logger" would report logger's exit status and hide a failing
     * script, so the script's own status is carried out of the pipe on a
     * spare descriptor and becomes the status of the whole command. */
    std::string cmd = "exec 4>&1; rc=$( { { " + cam_shell_path(STREAM_PROFILE_SCRIPT) + " " + args +
                      "; echo $? >&3; } | " + cam_program("logger") + " >&4; } 3>&1 ); exit ${rc:-1}";
    int status = system(cmd.c_str());
    if (status != 0) {
        VX_LOG("Failed to create stream profile, with error code %d", status);
        param_add_error("ERROR_FAILED_TO_CREATE_STREAM_PROFILE", k_profile_text);
    }
    return status;
}

int platform_firmware_check(const char *model_text, const platform_version *firmware)
{
    static const platform_version bad = {6, 15, 1, PLATFORM_VERSION_WILDCARD};
    // Other model classes, and a null firmware record, are never checked.
    if (models_class_of(model_text) != MODELS_FIRMWARE_CHECK || !firmware)
        return 0;
    if (platform_version_compare(firmware, &bad) != 0)
        return 0;
    param_add_error("INVALID_FIRMWARE_VERSION", k_firmware_text);
    settings_set(SET_COUNTER_ENABLED, "0", 0);
    return 1;
}

void platform_init(const char *ident, std::atomic<int> *doquit, int, char **)
{
    // The system log is opened first, so every later start step can log.
    camlog_open(ident, LOG_PERROR, LOG_DAEMON);
    watchdog_start();
    web_init(doquit);
    // param_init comes before the parameter pages are registered and before param_firmware_version
    // and param_model are read at the end.
    param_init();
    web_register_param_pages();
    vx_event_init(ident);
    // The quit flag pointer is set before the handler is installed, so a signal caught after
    // installation always sets it.
    g_doquit = doquit;
    g_last_signal = 0;
    install_termination_handler();
    log_core_dumps();
    if (settings_int(SET_MISC_STREAM_PROFILE_ENABLED) != 0)
        platform_stream_profile();
    /* The package directory is the working directory. */
    std::string cp = "cp debugar.cgi.org " + cam_shell_path("/etc/conf.d/debugar.cgi");
    int rc = system(cp.c_str());
    (void)rc;
    web_register_group(WEB_AT_ANON, nullptr);
    param_firmware fw = param_firmware_version();
    platform_version firmware = {fw.major, fw.minor, fw.micro, fw.build};
    platform_firmware_check(param_model(), &firmware);
}

void platform_close(void)
{
    // The system log is closed last, so the other cleanups can still log.
    param_cleanup();
    web_cleanup();
    vx_event_cleanup();
    camlog_close();
}

int platform_last_signal(void)
{
    return g_last_signal.load();
}

/* The sanity check's ending when a needed value is missing. */
static int sanity_failed(void)
{
    param_add_error("ERROR_SANE_CHECK", k_sane_text);
    return -1;
}

/* Adds or removes one status message. */
static void show_error(bool shown, const char *code, const char *text)
{
    if (shown)
        param_add_error(code, text);
    else
        param_remove_error(text);
}

int platform_sanity_check_model(const char *model_text)
{
    // The sanity message is cleared first, so a passing run removes a failure shown earlier. An
    // early return leaves the messages of the checks it skipped as they were.
    param_remove_error(k_sane_text);

    /* The build date doubles as the earliest plausible camera date. The
     * getter returns the thread's read buffer, so it is copied first. */
    std::string built = vx_version_build_date();
    int year, month, day;
    if (built.empty() || sscanf(built.c_str(), "%d-%d-%d", &year, &month, &day) != 3)
        return sanity_failed();
    // The date is built for midnight local time with no daylight saving. A camera clock earlier
    // than the program's build date adds the wrong-time message; otherwise the message is removed.
    struct tm earliest = {};
    earliest.tm_year = year - 1900;
    earliest.tm_mon = month - 1;
    earliest.tm_mday = day;
    earliest.tm_isdst = 0;
    show_error(vx_clock_time() < mktime(&earliest), "ERROR_TIME_IS_WRONG", k_time_text);

    std::string source = settings_text(SET_CAM_TIME_SYNC_SOURCE);
    if (source.empty())
        return sanity_failed();
    std::string volatile_server = settings_text(SET_CAM_NTP_VOLATILE_SERVER);
    std::string server = settings_text(SET_CAM_NTP_SERVER);
    // With source "NTP" and either server set, the message is removed. Otherwise it is shown
    // unless the remote service setting is exactly "yes".
    if (source == "NTP" && (!volatile_server.empty() || !server.empty()))
        param_remove_error(k_ntp_text);
    else
        show_error(strcmp(settings_text(SET_CAM_REMOTE_SERVICE), "yes") != 0, "ERROR_NO_NTP", k_ntp_text);

    std::string rotation = settings_text(SET_CAM_ROTATION);
    std::string mirror = settings_text(SET_CAM_MIRROR);
    if (rotation.empty() || mirror.empty())
        return sanity_failed();
    // Only rotation "0" together with mirror "no" counts as an upright image.
    show_error(!(rotation == "0" && mirror == "no"), "ERROR_IMAGE_IS_ROTATED", k_rotated_text);

    // On square-frame models, a capture mode that does not start with '1' is replaced by "1".
    if (models_is_square(model_text) && param_get_capture_mode()[0] != '1') {
        VX_LOG("Bad capture mode, setting it to a working one.");
        param_set_capture_mode("1");
    }
    return 0;
}

int platform_sanity_check(void)
{
    return platform_sanity_check_model(param_model());
}

int platform_reboot(void)
{
    std::string reboot = cam_program("reboot");
    // The reboot runs in a background subshell with its input and output detached, so system()
    // returns at once. If the camera's reboot command fails, /sbin/reboot is tried. The result
    // reflects only the shell that launched it.
    std::string cmd = "(sleep 3; " + reboot + " || " + cam_shell_path("/sbin/reboot") +
                      ")& < /dev/null > /dev/null 2>/dev/null";
    return system(cmd.c_str());
}

int platform_version_parse(const char *text, platform_version *v)
{
    if (!text || !*text || !v)
        return 1;
    /* Any text after the fourth number is ignored. */
    int f[4] = {-1, -1, -1, -1};
    // "6.15" gives n = 2 and the record {6,15,-1,-1}. Text with no leading number, such as "x",
    // gives all fields -1 and 1.
    int n = sscanf(text, "%d.%d.%d.%d", &f[0], &f[1], &f[2], &f[3]);
    if (n < 1) {
        *v = {-1, -1, -1, -1};
        return 1;
    }
    for (int k = n; k < 4; k++)
        f[k] = PLATFORM_VERSION_ABSENT;
    *v = {f[0], f[1], f[2], f[3]};
    return 0;
}

int platform_version_compare(const platform_version *a, const platform_version *b)
{
    const int fa[4] = {a->major, a->minor, a->micro, a->build};
    const int fb[4] = {b->major, b->minor, b->micro, b->build};
    // Fields are compared from major down, and the first difference decides. An absent field (-1)
    // is lower than any number, so 6.15 compared with 6.15.1 gives 1, meaning the older one is a.
    for (int k = 0; k < 4; k++) {
        if (fa[k] == PLATFORM_VERSION_WILDCARD || fb[k] == PLATFORM_VERSION_WILDCARD)
            return 0;
        if (fb[k] < fa[k])
            return -1;
        if (fa[k] < fb[k])
            return 1;
    }
    return 0;
}

int platform_version_valid(const platform_version *v)
{
    return v && v->major != PLATFORM_VERSION_ABSENT;
}

char *platform_version_text(const platform_version *v, char *buf, size_t size)
{
    // The shared buffer belongs to the calling thread. Each call without buf overwrites the text
    // returned by the previous call on that thread.
    static thread_local char own[20];
    if (!buf) {
        buf = own;
        size = sizeof own;
    }
    VX_LOG("Converting version to string!");
    if (size == 0)
        return buf;
    buf[0] = 0;
    if (!v)
        return buf;
    // An absent major number is logged, but the fields that are present are still written.
    if (v->major == PLATFORM_VERSION_ABSENT)
        VX_LOG("Invalid version string");
    const int fields[4] = {v->major, v->minor, v->micro, v->build};
    size_t used = 0;
    for (int f : fields) {
        if (f == PLATFORM_VERSION_ABSENT)
            continue;
        char part[16];
        if (f == PLATFORM_VERSION_WILDCARD)
            snprintf(part, sizeof part, "*");
        else
            snprintf(part, sizeof part, "%d", f);
        int n = snprintf(buf + used, size - used, "%s%s", used ? "." : "", part);
        // With size 5 and 6.15.1, "6.15" uses 4 bytes. ".1" needs 3 with only 1 left, so the text
        // stays "6.15".
        if (n < 0 || (size_t)n >= size - used) {
            buf[used] = 0; /* a field that does not fit is left out whole */
            break;
        }
        used += (size_t)n;
    }
    return buf;
}
