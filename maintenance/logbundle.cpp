/* logbundle: the log text page and the diagnostic bundle. */
#include "maintenance/logbundle.h"

#include "common/vx_log.h"
#include "common/vx_version.h"
#include "config/device.h"
#include "maintenance/anonymize.h"
#include "maintenance/run.h"
#include "platform/lib/camroot.h"
#include "platform/lib/capture.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <mutex>
#include <vector>

#undef VX_LOG
#define VX_LOG(...) vx_log("log", __VA_ARGS__)

#define LOG_DIR "/var/log"

/* The pages write the bundle's files under fixed names: one page at a time
 * builds them (other pages never wait for this). */
static std::mutex g_bundle;

/* The body as the request's own copy. */
static const char *reply(const std::string &body, size_t *outlen)
{
    if (outlen)
        *outlen = body.size();
    return vx_page_own(body.data(), body.size());
}

int log_legacy_scheme(void)
{
    param_firmware fw = param_firmware_version();
    bool old = fw.major >= 0 && (fw.major < 5 || (fw.major == 5 && fw.minor >= 0 && fw.minor < 60));
    return old && access(cam_path(LOG_DIR "/messages").c_str(), F_OK) == 0 ? 1 : 0;
}

/* The regular files of /var/log whose names contain "log", in descending
 * order of their names. -1 with errno when the folder cannot be listed. */
static int log_files(std::vector<std::string> *names)
{
    DIR *d = opendir(cam_path(LOG_DIR).c_str());
    if (!d)
        return -1;
    while (struct dirent *e = readdir(d)) {
        if (!strstr(e->d_name, "log"))
            continue;
        struct stat st;
        if (fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
            names->push_back(e->d_name);
    }
    closedir(d);
    std::sort(names->begin(), names->end(),
              [](const std::string &a, const std::string &b) { return strcoll(a.c_str(), b.c_str()) > 0; });
    return 0;
}

const char *log_show_page(void *, const char *, size_t *outlen)
{
    std::lock_guard<std::mutex> hold(g_bundle);
    std::string body;
    if (log_legacy_scheme()) {
        VX_LOG("Legacy logging scheme.");
        if (!maint_read_file(cam_path(LOG_DIR "/messages"), &body))
            body = "Open failed!";
        return reply(body, outlen);
    }
    std::vector<std::string> names;
    if (log_files(&names) != 0) {
        body = strerror(errno);
        return reply(body, outlen);
    }
    if (names.empty()) {
        VX_LOG("No log files could be found.");
        body = "No log files could be found.";
        return reply(body, outlen);
    }
    /* One section per service: a banner with the service's name (the file
     * name up to its first ".", capitalised), then its files. */
    const std::string rule = " " + std::string(43, '=') + "\n";
    std::string text, group;
    for (const std::string &n : names) {
        std::string g = n.substr(0, n.find('.'));
        if (!g.empty())
            g[0] = (char)toupper((unsigned char)g[0]);
        if (text.empty() || g != group)
            text += rule + "    " + g + "\n" + rule + "\n";
        group = g;
        std::string content;
        if (maint_read_file(cam_path(std::string(LOG_DIR "/") + n), &content))
            text += content;
    }
    maint_write_file(cam_path(LOGBUNDLE_MESSAGES), text, 0644);
    return reply(text, outlen);
}

/* Output of a camera program into a bundle file. */
static void program_output(const std::string &dir, const char *file, const std::vector<std::string> &argv)
{
    std::string out;
    maint_run(argv, {}, &out, 30);
    maint_write_file(dir + "/" + file, out, 0644);
}

static void copy_into(const std::string &dir, const char *camera_path, const char *name)
{
    std::string data;
    if (maint_read_file(cam_path(camera_path), &data))
        maint_write_file(dir + "/" + name, data, 0644);
}

/* One snapshot of the scene: the camera's JPEG stream gives the frame the
 * analysis captured last. "good" when its bytes were written. */
static void snapshot(const std::string &dir)
{
    bool good = false;
    capture_media_stream *s = capture_open_stream("image/jpeg", "fps=5&resoultion=320x240");
    if (s) {
        capture_frame *f = capture_get_frame(s);
        if (f && capture_frame_size(f) > 0)
            good = maint_write_file(dir + "/image.jpg",
                                    std::string((const char *)capture_frame_data(f), capture_frame_size(f)), 0644);
        capture_frame_free(f);
        capture_close_stream(s);
    }
    maint_write_file(dir + "/image_status", good ? "good" : "failed", 0644);
}

/* Packs the bundle folder as "genlog/NAME" members. 0 or -1. */
static int pack(const std::string &dir)
{
    DIR *d = opendir(dir.c_str());
    if (!d)
        return -1;
    std::vector<std::string> names;
    while (struct dirent *e = readdir(d))
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
            names.push_back(e->d_name);
    closedir(d);
    std::sort(names.begin(), names.end());
    std::vector<std::pair<std::string, std::string>> members;
    for (const std::string &n : names) {
        std::string data;
        if (maint_read_file(dir + "/" + n, &data))
            members.emplace_back("genlog/" + n, std::move(data));
    }
    return maint_pack(cam_path(LOGBUNDLE_FILE), members);
}

int log_generate(void)
{
    std::string dir = cam_path(LOGBUNDLE_DIR);
    maint_remove_tree(dir);
    if (mkdir(dir.c_str(), 0700) != 0)
        return -1;
    program_output(dir, "date", {"date"});
    program_output(dir, "df", {"df"});
    program_output(dir, "running_processes", {"ps"});
    program_output(dir, "allparams", {"confclient", "getgroup", "root", "-"});

    std::vector<std::string> logs;
    if (log_legacy_scheme()) {
        VX_LOG("Using single log file in package.");
        logs = {"messages", "messages.old"};
    } else {
        VX_LOG("Using individual .log-files in package.");
        if (log_files(&logs) != 0) {
            VX_LOG("Log_generate received scandir error: %s", strerror(errno));
            return -1;
        }
    }
    for (const std::string &n : logs) {
        std::string from = cam_path(std::string(LOG_DIR "/") + n), to = dir + "/" + n;
        if (access(from.c_str(), F_OK) != 0)
            continue;
        if (link(from.c_str(), to.c_str()) != 0) {
            VX_LOG("Could not link %s to %s", from.c_str(), to.c_str());
            /* Another file system: a copy serves as well. */
            copy_into(dir, (std::string(LOG_DIR "/") + n).c_str(), n.c_str());
        }
    }
    copy_into(dir, "/usr/local/packages/viru/localdata/count.buf", "count.buf");
    copy_into(dir, "/usr/local/packages/viru/conf/viru.conf", "params.conf");
    program_output(dir, "ls_of_usr_local_packages", {"ls", "-l", cam_path("/usr/local/packages")});
    copy_into(dir, "/tmp/viru_force_close.log", "viru_force_close.log");
    /* The shutdown's forced close records the last messages under this name. */
    copy_into(dir, "/tmp/viru_latest_messages.log", "viru_latest_messages.log");

    if (anon_active()) {
        if (!maint_write_file(dir + "/image_not_availible.txt",
                              "The camera is anonymized and no image is thus availible.\n", 0644))
            VX_LOG("Could not create file for genlog img not availible");
    } else {
        snapshot(dir);
    }
    /* The getters share one buffer of the thread: copy each at once. */
    std::string version = vx_version_product_name();
    version += std::string("\n") + vx_version() + "-";
    version += vx_version_extra();
    version += "\n";
    version += vx_version_build_date();
    maint_write_file(dir + "/version", version, 0644);
    return pack(dir);
}

const char *log_generate_page(void *, const char *, size_t *outlen)
{
    std::lock_guard<std::mutex> hold(g_bundle);
    std::string body;
    if (log_generate() != 0 || !maint_read_file(cam_path(LOGBUNDLE_FILE), &body)) {
        body.clear();
        vx_page_fail(500); /* no bundle: not an empty archive */
    }
    return reply(body, outlen);
}
