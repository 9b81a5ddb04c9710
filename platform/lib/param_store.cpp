/* param_store: committed and pending parameter files with atomic, locked
 * writes. See param_store.h for the layout. */
#include "platform/lib/param_store.h"

#include "platform/lib/camroot.h"
#include "platform/lib/param_text.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

// Keeps the committed and pending parameter files as maps of full name to value. Reads parse each
// file line by line through param_text and skip anything that is not a valid record. Writes
// rebuild a whole file, header first, beside the old one and rename it into place. Every
// read-modify-write holds an exclusive flock through store_lock. A sync write commits at once and
// drops the same names from pending; a plain write merges into pending until param_store_sync
// folds pending into the committed file and removes it.
static const char k_header[] = "# Camera parameters, one per line: NAME=\"VALUE\" (see docs/camera-parameters.md).\n"
                               "# Written by the parameter library; edit with confclient.\n";

// Fills why only when the caller passed one, and returns code so callers can write `return
// fail(...)`.
static int fail(std::string *why, int code, const std::string &text)
{
    if (why)
        *why = text;
    return code;
}

// Reads errno, so it must run before any call that may change it; that is why callers close the
// descriptor only after building the message.
static int fail_errno(std::string *why, const char *what, const std::string &path)
{
    return fail(why, PARAM_STORE_IO, std::string(what) + " " + path + ": " + strerror(errno));
}

int param_store_open(param_store *st, std::string *why)
{
    st->dir = cam_path("/etc/params");
    st->file = st->dir + "/params.conf";
    st->pending = st->dir + "/pending.conf";
    st->lock = st->dir + "/lock";
    struct stat sb;
    // An existing path succeeds only if it is a folder; nothing is created or repaired then.
    if (stat(st->dir.c_str(), &sb) == 0)
        return S_ISDIR(sb.st_mode) ? PARAM_STORE_OK : fail(why, PARAM_STORE_IO, st->dir + " is not a folder");
    // An empty root means st->dir is the host's own /etc/params, which is never created.
    if (!*cam_root())
        return fail(why, PARAM_STORE_IO, "no parameter store at " + st->dir + " (is VIRU_ROOT set?)");
    // EEXIST covers another process creating the folder between stat and mkdir.
    if (mkdir(st->dir.c_str(), 0755) != 0 && errno != EEXIST)
        return fail_errno(why, "cannot create", st->dir);
    return PARAM_STORE_OK;
}

/* Whole file into out; a missing file reads as empty. */
static int read_file(const std::string &path, std::string *out, std::string *why)
{
    out->clear();
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return errno == ENOENT ? PARAM_STORE_OK : fail_errno(why, "cannot open", path);
    char buf[16384];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            int rc = fail_errno(why, "cannot read", path);
            close(fd);
            return rc;
        }
        if (n == 0)
            break;
        out->append(buf, (size_t)n);
    }
    close(fd);
    return PARAM_STORE_OK;
}

static int load_map(const std::string &path, param_map *out, std::string *why)
{
    out->clear();
    std::string text;
    int rc = read_file(path, &text, why);
    if (rc != PARAM_STORE_OK)
        return rc;
    std::string name, value;
    size_t pos = 0;
    while (pos < text.size()) {
        // A last line without a newline still counts: for "a\nb", pos 0 reads "a", pos 2 reads "b"
        // with end = size, then pos 4 ends the loop.
        size_t end = text.find('\n', pos);
        if (end == std::string::npos)
            end = text.size();
        std::string_view line(text.data() + pos, end - pos);
        // The header's comment lines and malformed or badly named lines are skipped; a name seen
        // twice keeps its last value.
        if (param_text_parse_line(line, &name, &value) == PARAM_TEXT_RECORD && param_text_valid_name(name))
            (*out)[name] = value;
        pos = end + 1;
    }
    return PARAM_STORE_OK;
}

static int write_all(int fd, const std::string &data)
{
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        // A zero-byte write counts as failure so the loop cannot spin forever.
        if (n <= 0)
            return -1;
        done += (size_t)n;
    }
    return 0;
}

/* Replaces path by the map's lines: temporary file, fsync, rename, fsync of
 * the folder. A failure at any step leaves the old file in place. */
static int write_map(const param_store *st, const std::string &path, const param_map &map, std::string *why)
{
    std::string data = k_header;
    // std::map iterates in name order, so files are written sorted by name.
    for (const auto &[name, value] : map)
        data += param_text_format_line(name, value);
    // One fixed temporary name per target file; the lock keeps two writers from using it at once.
    std::string tmp = path + ".tmp";
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return fail_errno(why, "cannot create", tmp);
    // fsync before rename, so the name never points at a file whose data is not yet on disk.
    if (write_all(fd, data) != 0 || fsync(fd) != 0) {
        int rc = fail_errno(why, "cannot write", tmp);
        close(fd);
        unlink(tmp.c_str());
        return rc;
    }
    if (close(fd) != 0) {
        int rc = fail_errno(why, "cannot write", tmp);
        unlink(tmp.c_str());
        return rc;
    }
    if (rename(tmp.c_str(), path.c_str()) != 0) {
        int rc = fail_errno(why, "cannot replace", path);
        unlink(tmp.c_str());
        return rc;
    }
    // Syncing the folder makes the rename itself durable.
    int dfd = open(st->dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        fsync(dfd);
        close(dfd);
    }
    return PARAM_STORE_OK;
}

/* The writers' lock, held for the life of the object; the kernel drops it
 * when the process dies, so a killed writer never blocks the others. */
struct store_lock {
    int fd = -1;
    // Closing the descriptor releases the flock, so every return path of a locked function
    // unlocks.
    ~store_lock()
    {
        if (fd >= 0)
            close(fd);
    }
};

static int take_lock(const param_store *st, store_lock *lk, std::string *why)
{
    // The lock file is created on first use; only its lock matters, never its contents.
    lk->fd = open(st->lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (lk->fd < 0)
        return fail_errno(why, "cannot open", st->lock);
    // Blocks until other writers finish; if locking fails, the store_lock destructor still closes
    // the descriptor.
    while (flock(lk->fd, LOCK_EX) != 0) {
        if (errno != EINTR)
            return fail_errno(why, "cannot lock", st->lock);
    }
    return PARAM_STORE_OK;
}

int param_store_load(const param_store *st, param_map *out, std::string *why)
{
    return load_map(st->file, out, why);
}

int param_store_get(const param_store *st, const std::string &name, std::string *value, std::string *why)
{
    // Takes no lock: the rename scheme lets a reader see a whole file.
    param_map map;
    int rc = load_map(st->file, &map, why);
    if (rc != PARAM_STORE_OK)
        return rc;
    auto it = map.find(name);
    if (it == map.end())
        return fail(why, PARAM_STORE_NOT_FOUND, "no such parameter: " + name);
    *value = it->second;
    return PARAM_STORE_OK;
}

static int check_changes(const param_map &changes, std::string *why)
{
    // Runs before the lock is taken, so one bad pair rejects the whole change set and touches no
    // file.
    for (const auto &[name, value] : changes) {
        if (!param_text_valid_name(name))
            return fail(why, PARAM_STORE_INVALID, "invalid parameter name: " + name);
        if (value.size() > PARAM_TEXT_MAX_VALUE)
            return fail(why, PARAM_STORE_INVALID, "value too long for " + name);
        if (value.find('\0') != std::string::npos)
            return fail(why, PARAM_STORE_INVALID, "value of " + name + " holds a NUL byte");
    }
    return PARAM_STORE_OK;
}

/* Applies changes to map; true when any value differs. */
static bool apply_changes(param_map *map, const param_map &changes)
{
    // With map {a=1} and changes {a=1, b=2}, only b is written and the result is true; with
    // changes {a=1} alone it is false.
    bool changed = false;
    for (const auto &[name, value] : changes) {
        auto it = map->find(name);
        if (it != map->end() && it->second == value)
            continue;
        (*map)[name] = value;
        changed = true;
    }
    return changed;
}

int param_store_set(const param_store *st, const param_map &changes, bool sync, std::string *why)
{
    int rc = check_changes(changes, why);
    if (rc != PARAM_STORE_OK)
        return rc;
    store_lock lk;
    if ((rc = take_lock(st, &lk, why)) != PARAM_STORE_OK)
        return rc;
    param_map pending;
    if ((rc = load_map(st->pending, &pending, why)) != PARAM_STORE_OK)
        return rc;
    if (!sync) {
        // Without sync only pending is touched, and it is rewritten only when a value differs.
        if (!apply_changes(&pending, changes))
            return PARAM_STORE_OK;
        return write_map(st, st->pending, pending, why);
    }
    param_map committed;
    if ((rc = load_map(st->file, &committed, why)) != PARAM_STORE_OK)
        return rc;
    // The committed file is rewritten only when a value differs; pending is cleaned either way.
    if (apply_changes(&committed, changes) && (rc = write_map(st, st->file, committed, why)) != PARAM_STORE_OK)
        return rc;
    /* A committed write is newer than a pending one of the same name. */
    size_t before = pending.size();
    // Pending {x=5} with a synced write {x=7} commits x=7 and removes x from pending, which is
    // rewritten with only the header.
    for (const auto &kv : changes)
        pending.erase(kv.first);
    if (pending.size() != before)
        return write_map(st, st->pending, pending, why);
    return PARAM_STORE_OK;
}

int param_store_sync(const param_store *st, std::string *why)
{
    store_lock lk;
    int rc = take_lock(st, &lk, why);
    if (rc != PARAM_STORE_OK)
        return rc;
    param_map pending, committed;
    if ((rc = load_map(st->pending, &pending, why)) != PARAM_STORE_OK)
        return rc;
    // An empty or missing pending file returns without reading or writing the committed file.
    if (pending.empty())
        return PARAM_STORE_OK;
    if ((rc = load_map(st->file, &committed, why)) != PARAM_STORE_OK)
        return rc;
    if (apply_changes(&committed, pending) && (rc = write_map(st, st->file, committed, why)) != PARAM_STORE_OK)
        return rc;
    /* Committed first: a crash here leaves the pending writes to be applied
     * again by the next sync, which changes nothing. */
    if (unlink(st->pending.c_str()) != 0 && errno != ENOENT)
        return fail_errno(why, "cannot remove", st->pending);
    return PARAM_STORE_OK;
}

param_store_stamp param_store_stamp_of(const param_store *st)
{
    // A missing file gives an all-zero stamp with exists false, so two stamps of a missing file
    // compare equal.
    param_store_stamp s = {};
    struct stat sb;
    if (stat(st->file.c_str(), &sb) != 0)
        return s;
    s.exists = true;
    s.dev = sb.st_dev;
    s.ino = sb.st_ino;
    s.size = sb.st_size;
    s.mtime_sec = sb.st_mtim.tv_sec;
    s.mtime_nsec = sb.st_mtim.tv_nsec;
    s.ctime_sec = sb.st_ctim.tv_sec;
    s.ctime_nsec = sb.st_ctim.tv_nsec;
    return s;
}

bool param_store_stamp_equal(const param_store_stamp &a, const param_store_stamp &b)
{
    // Every field must match: a new inode, size or either timestamp counts as a different commit.
    return a.exists == b.exists && a.dev == b.dev && a.ino == b.ino && a.size == b.size &&
           a.mtime_sec == b.mtime_sec && a.mtime_nsec == b.mtime_nsec && a.ctime_sec == b.ctime_sec &&
           a.ctime_nsec == b.ctime_nsec;
}
