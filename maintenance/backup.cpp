/* backup: building the configuration archives and restoring one. */
#include "maintenance/backup.h"

#include "common/vx_log.h"
#include "config/param.h"
#include "config/param_internal.h"
#include "config/secrets.h"
#include "config/settings.h"
#include "maintenance/run.h"
#include "platform/lib/camroot.h"
#include "platform/lib/param_text.h"

#include <archive.h>
#include <archive_entry.h>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

#undef VX_LOG
#define VX_LOG(...) vx_log("backup", __VA_ARGS__)

#define RESTORE_UPLOAD "/tmp/temp-restore-params-file.tar.gz"

/* The archive pages and the restore share their working files under fixed
 * names: one of them at a time. */
static std::mutex g_files;

/* The secrets an older text backup may still hold, in migration order. */
static const setting_id k_migrated[] = {SET_ENV_SYS_PWD, SET_WR_PASS, SET_HTTPPOST_PASS, SET_COUNTER_SLAVE_PASS};

/* The service account's password: never in a copy for another camera. */
static const char *service_password(void)
{
    return settings_row(SET_ENV_SYS_PWD)->name;
}

static bool contains_any(const std::string &line, const char *const *subs, size_t n)
{
    for (size_t k = 0; k < n; k++)
        if (line.find(subs[k]) != std::string::npos)
            return true;
    return false;
}

/* confclient's listing of a group, minus the lines holding any of `drop`. */
static std::string listing(const char *group, const char *const *drop, size_t ndrop)
{
    std::string out, kept;
    maint_run({"confclient", "getgroup", group}, {}, &out, 30);
    size_t at = 0;
    while (at < out.size()) {
        size_t end = out.find('\n', at);
        end = end == std::string::npos ? out.size() : end + 1;
        std::string line = out.substr(at, end - at);
        if (!contains_any(line, drop, ndrop))
            kept += line;
        at = end;
    }
    return kept;
}

/* Packs the two working files into BACKUP_ARCHIVE. 0 or -1. */
static int pack(const std::string &text, const std::string &meta, bool with_meta)
{
    std::vector<std::pair<std::string, std::string>> members = {{"parambackup.txt", text}};
    if (with_meta)
        members.emplace_back("params.meta", meta);
    return maint_pack(cam_path(BACKUP_ARCHIVE), members);
}

/* The archive as the request's own copy. */
static const char *reply_archive(size_t *outlen)
{
    std::string body;
    if (!maint_read_file(cam_path(BACKUP_ARCHIVE), &body)) {
        body = "Open failed!";
        vx_page_fail(500); /* text, not an archive */
    }
    if (outlen)
        *outlen = body.size();
    return vx_page_own(body.data(), body.size());
}

const char *backup_params_page(void *, const char *query, size_t *outlen)
{
    std::lock_guard<std::mutex> files(g_files);
    VX_LOG("Performing backup!");
    /* The passwords go along only when the operator asks for them. */
    bool passwords = query && strstr(query, "&passwords=1") != nullptr;
    char flat[64];
    param_map_name(service_password(), flat, sizeof flat);
    const char *const drop[] = {flat};
    std::string text = listing(SETTINGS_APP_GROUP, drop, 1) + listing(SETTINGS_TIME_GROUP, nullptr, 0);
    maint_write_file(cam_path(BACKUP_TEXT), text);
    std::string meta;
    bool with_meta = passwords && maint_read_file(cam_path(VX_SECRET_FILE), &meta);
    pack(text, meta, with_meta);
    return reply_archive(outlen);
}

const char *copy_params_page(void *, const char *, size_t *outlen)
{
    std::lock_guard<std::mutex> files(g_files);
    /* Not the name, the service account or the build of this camera. */
    char name[64];
    param_map_name(settings_row(SET_COUNTER_NAME)->name, name, sizeof name);
    const char *const drop[] = {name, "Counter0OccName", "Environment0", "Build0"};
    std::string text = listing(SETTINGS_APP_GROUP, drop, 4);
    maint_write_file(cam_path(BACKUP_TEXT), text);
    /* The copy goes to another camera, perhaps through other hands: it
     * carries no password of this camera. */
    pack(text, "", false);
    return reply_archive(outlen);
}

/* A member name that can only mean a file directly in the target folder. */
static bool plain_name(const char *name, std::string *out)
{
    if (!name)
        return false;
    std::string n = name;
    while (n.compare(0, 2, "./") == 0)
        n.erase(0, 2);
    if (n.empty() || n == "." || n == ".." || n.size() > 100 || n.find('/') != std::string::npos)
        return false;
    for (unsigned char c : n)
        if (c < 0x20 || c == 0x7f)
            return false;
    *out = n;
    return true;
}

int backup_extract(const char *archive, const char *dir, std::vector<std::string> *names)
{
    struct archive *in = archive_read_new();
    archive_read_support_filter_gzip(in);
    archive_read_support_format_tar(in);
    struct archive *out = archive_write_disk_new();
    /* The member's own name is checked below (absolute names are refused
     * there): the path written is the target folder's, which is absolute, so
     * libarchive's refusal of absolute paths cannot be used on it. */
    archive_write_disk_set_options(out, ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                            ARCHIVE_EXTRACT_NO_OVERWRITE);
    int rc = 0;
    if (archive_read_open_filename(in, archive, 16384) != ARCHIVE_OK) {
        VX_LOG("Cannot read the archive: %s", archive_error_string(in));
        rc = -1;
    }
    size_t members = 0, total = 0;
    struct archive_entry *e;
    while (rc == 0) {
        int r = archive_read_next_header(in, &e);
        if (r == ARCHIVE_EOF)
            break;
        if (r != ARCHIVE_OK) {
            VX_LOG("Broken archive: %s", archive_error_string(in));
            rc = -1;
            break;
        }
        std::string name;
        const char *raw = archive_entry_pathname(e);
        if (archive_entry_filetype(e) == AE_IFDIR && raw && (strcmp(raw, "./") == 0 || strcmp(raw, ".") == 0))
            continue;
        if (++members > BACKUP_MAX_MEMBERS || !plain_name(raw, &name) || archive_entry_filetype(e) != AE_IFREG ||
            archive_entry_hardlink(e) || archive_entry_symlink(e) || archive_entry_size(e) < 0 ||
            (size_t)archive_entry_size(e) > BACKUP_MAX_MEMBER_SIZE) {
            VX_LOG("Refused archive member '%s'", raw ? raw : "");
            rc = -1;
            break;
        }
        std::string target = std::string(dir) + "/" + name;
        archive_entry_set_pathname(e, target.c_str());
        archive_entry_set_perm(e, 0600);
        if (archive_write_header(out, e) != ARCHIVE_OK) {
            VX_LOG("Cannot extract '%s': %s", name.c_str(), archive_error_string(out));
            rc = -1;
            break;
        }
        /* The sizes in the header are checked above; the data is counted as
         * it comes, so a member cannot write more than its limit either. */
        const void *buf;
        size_t len;
        la_int64_t offset;
        size_t written = 0;
        while (rc == 0 && (r = archive_read_data_block(in, &buf, &len, &offset)) == ARCHIVE_OK) {
            written += len;
            total += len;
            if (written > BACKUP_MAX_MEMBER_SIZE || total > BACKUP_MAX_TOTAL_SIZE ||
                archive_write_data_block(out, buf, len, offset) != ARCHIVE_OK) {
                VX_LOG("Archive member '%s' too large or not written", name.c_str());
                rc = -1;
            }
        }
        if (rc == 0 && r != ARCHIVE_EOF) {
            VX_LOG("Broken archive: %s", archive_error_string(in));
            rc = -1;
        }
        if (archive_write_finish_entry(out) != ARCHIVE_OK && rc == 0)
            rc = -1;
        if (rc == 0 && names)
            names->push_back(name);
    }
    archive_read_free(in);
    archive_write_free(out);
    return rc;
}

/* The flat form of a parameter name (group, dot, name -> group, "0", name). */
static std::string flat_name(const char *name)
{
    std::string n = name;
    size_t dot = n.find('.');
    if (dot != std::string::npos)
        n[dot] = '0';
    return n;
}

/* Whether a listing line's full name is the application parameter `flat`. */
static bool names_param(const std::string &full, const std::string &flat)
{
    return full.size() > flat.size() && full.compare(full.size() - flat.size(), flat.size(), flat) == 0 &&
           full[full.size() - flat.size() - 1] == '.';
}

/* Moves a secret that an older backup holds as a parameter line into the
 * secrets storage. */
static void migrate_secret(const std::string &text, const char *name)
{
    std::string flat = flat_name(name), value;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        end = end == std::string::npos ? text.size() : end;
        std::string n, v;
        if (param_text_parse_line(std::string_view(text).substr(at, end - at), &n, &v) == PARAM_TEXT_RECORD &&
            names_param(n, flat)) {
            value = v.substr(std::min(v.size(), v.find_first_not_of(" \t\r\n")));
            break;
        }
        at = end + 1;
    }
    if (value.empty())
        return;
    VX_LOG("Migrating parameter %s to secrets.", flat.c_str());
    std::lock_guard<std::mutex> hold(g_param_mutex);
    vx_secret_set(name, value.c_str());
}

/* Whether a listing name is a setting a restore may write: one of the
 * service's own settings (not a secret), or a time setting the camera has. */
static bool restorable_name(const std::string &n, const std::string &time_listing)
{
    if (n.compare(0, 10, SETTINGS_APP_GROUP ".") == 0) {
        std::string name = n.substr(10);
        size_t zero = name.find('0');
        if (zero == std::string::npos)
            return false;
        name[zero] = '.';
        const setting_row *r = settings_find(name.c_str());
        return r && r->type != SETTING_CAMERA && r->type != SETTING_SECRET;
    }
    if (n.compare(0, 10, SETTINGS_TIME_GROUP ".") == 0)
        return time_listing.find("\n" + n + "=") != std::string::npos;
    return false;
}

/* The lines a restore applies: the service's settings and the camera's time
 * settings that exist, without the secrets (they live in the secrets
 * storage, never in the camera's parameters). A restore never creates a
 * parameter. Every other line is dropped and logged. */
static std::string restorable_lines(const std::string &text)
{
    std::string kept, time_listing;
    maint_run({"confclient", "getgroup", SETTINGS_TIME_GROUP}, {}, &time_listing, 30);
    time_listing = "\n" + time_listing;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        end = end == std::string::npos ? text.size() : end;
        std::string_view line = std::string_view(text).substr(at, end - at);
        at = end + 1;
        std::string n, v;
        int kind = param_text_parse_line(line, &n, &v);
        if (kind == PARAM_TEXT_SKIP)
            continue;
        if (kind != PARAM_TEXT_RECORD || !restorable_name(n, time_listing)) {
            VX_LOG("Restore skips the line of '%.80s'", kind == PARAM_TEXT_RECORD ? n.c_str() : "(malformed)");
            continue;
        }
        kept += param_text_format_line(n, v);
    }
    return kept;
}

static const char k_restarting[] = "<html><head><meta http-equiv=\"Refresh\" content=\"30; url=index.html\"></head>"
                                   "<body><pre>Restarting services, redirecting in 30 seconds..</pre></body></html>";

const char *backup_restore(const char *archive)
{
    std::lock_guard<std::mutex> files(g_files);
    std::string dir = cam_path(BACKUP_DIR);
    maint_remove_tree(dir);
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        VX_LOG("Failed to create backup folder: %s", strerror(errno));
        return "Failed to extract file!";
    }
    VX_LOG("Untaring temp-restore-params-file.tar.gz to /tmp/backup");
    std::vector<std::string> names;
    if (backup_extract(cam_path(archive).c_str(), dir.c_str(), &names) != 0) {
        maint_remove_tree(dir);
        return "Failed to untar archive...";
    }
    std::string text_name;
    for (const std::string &n : names)
        if (n.find(".txt") != std::string::npos)
            text_name = n;
    std::string text;
    if (text_name.empty() || !maint_read_file(dir + "/" + text_name, &text)) {
        VX_LOG("Could not find a text file in /tmp/backup");
        maint_remove_tree(dir);
        return "Invalid archive!";
    }
    for (setting_id id : k_migrated)
        migrate_secret(text, settings_row(id)->name);
    std::string meta = std::string(BACKUP_DIR) + "/params.meta";
    if (access(cam_path(meta).c_str(), F_OK) == 0) {
        std::lock_guard<std::mutex> hold(g_param_mutex);
        /* A copy for another camera carries an empty service password: it
         * must not wipe the one this camera's service account logs in with. */
        std::string service = vx_secret_get_default(service_password(), "");
        if (vx_secret_merge(meta.c_str()) != 0)
            VX_LOG("The secrets of the archive could not be read");
        if (!service.empty() && !*vx_secret_get_default(service_password(), ""))
            vx_secret_set(service_password(), service.c_str());
        vx_secret_save();
    }
    std::string apply = dir + "/restore-params.txt";
    maint_write_file(apply, restorable_lines(text));
    VX_LOG("Executing: 'confclient --nosync setparams %s'", apply.c_str());
    maint_run({"confclient", "--nosync", "setparams", apply}, {}, nullptr, 30);
    maint_run({"confclient", "sync"}, {}, nullptr, 30);
    maint_remove_tree(dir);
    VX_LOG("Restore completed!");
    {
        std::lock_guard<std::mutex> hold(g_param_mutex);
        vx_secret_save();
    }
    param_raise_changed();
    return k_restarting;
}

const char *backup_restore_upload(void)
{
    return backup_restore(RESTORE_UPLOAD);
}
