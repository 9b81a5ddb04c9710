/* run: starting camera programs with argument vectors, and small file helpers
 * of the maintenance pages. */
#include "maintenance/run.h"

#include <archive.h>
#include <archive_entry.h>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <ftw.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char **environ;

// 4 << 20 is 4194304 bytes. Reading goes on past it so the child never blocks on a full pipe, and
// since the check comes before each append the string can end up to 4095 bytes over.
#define RUN_OUTPUT_MAX (4u << 20)

static long long now_ms(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // A monotonic clock keeps deadlines steady when the wall clock is changed. Example: 5 s and
    // 250000000 ns give 5250 ms.
    return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

int maint_run(const std::vector<std::string> &argv, const std::vector<std::string> &env, std::string *out,
              int timeout_s, bool merge_stderr)
{
    if (argv.empty())
        return -1;
    std::vector<char *> args;
    for (const std::string &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    std::vector<char *> envp;
    // An inherited entry is dropped when an env entry has the same name. The comparison covers the
    // name and its '=' (eq + 1 bytes), so "PATH=x" does not replace "PATHX=y". An env entry
    // without '=' is appended but replaces nothing.
    for (char **e = environ; *e; e++) {
        bool replaced = false;
        for (const std::string &x : env) {
            size_t eq = x.find('=');
            if (eq != std::string::npos && strncmp(*e, x.c_str(), eq + 1) == 0)
                replaced = true;
        }
        if (!replaced)
            envp.push_back(*e);
    }
    for (const std::string &x : env)
        envp.push_back(const_cast<char *>(x.c_str()));
    envp.push_back(nullptr);

    int pipefd[2] = {-1, -1};
    // With both ends close-on-exec, the child holds only the copy that dup2 places on fd 1 or 2.
    if (pipe2(pipefd, O_CLOEXEC) != 0)
        return -1;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    if (out)
        posix_spawn_file_actions_adddup2(&fa, pipefd[1], 1);
    else
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    if (merge_stderr && out)
        posix_spawn_file_actions_adddup2(&fa, pipefd[1], 2);
    else
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    /* Its own process group, so a timeout ends the program's children too. */
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    pid_t pid;
    int rc = posix_spawnp(&pid, args[0], &fa, &attr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    // The parent's write end must go, or read would never see end of file.
    close(pipefd[1]);
    if (rc != 0) {
        close(pipefd[0]);
        return -1;
    }
    // Example: timeout_s 30 sets the deadline to now + 30000 ms. 0 or a negative value leaves 0,
    // meaning no limit.
    long long deadline = timeout_s > 0 ? now_ms() + timeout_s * 1000LL : 0;
    bool killed = false;
    char buf[4096];
    for (;;) {
        int wait_ms = -1;
        if (deadline) {
            long long left = deadline - now_ms();
            if (left <= 0) {
                // A negative pid signals the whole group that POSIX_SPAWN_SETPGROUP with group 0
                // created.
                kill(-pid, SIGKILL);
                killed = true;
                break;
            }
            wait_ms = (int)left;
        }
        struct pollfd p = {pipefd[0], POLLIN, 0};
        int n = poll(&p, 1, wait_ms);
        if (n < 0 && errno == EINTR)
            continue;
        // poll timed out, so the loop goes back to the deadline check.
        if (n == 0)
            continue;
        ssize_t r = read(pipefd[0], buf, sizeof buf);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            break;
        if (out && out->size() < RUN_OUTPUT_MAX)
            out->append(buf, (size_t)r);
    }
    close(pipefd[0]);
    int status = 0;
    for (;;) {
        // Output can end while the child still runs, so with a deadline the wait polls every 10 ms
        // and still kills on time.
        if (!killed && deadline) {
            pid_t w = waitpid(pid, &status, WNOHANG);
            if (w == pid)
                break;
            if (w < 0 && errno != EINTR)
                return -1;
            if (now_ms() >= deadline) {
                kill(-pid, SIGKILL);
                killed = true;
                continue;
            }
            usleep(10000);
            continue;
        }
        if (waitpid(pid, &status, 0) == pid)
            break;
        if (errno != EINTR)
            return -1;
    }
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    // Example: a child ended by SIGKILL (9) gives 137.
    return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

static int remove_entry(const char *path, const struct stat *, int, struct FTW *)
{
    remove(path);
    return 0;
}

void maint_remove_tree(const std::string &host_path)
{
    // FTW_DEPTH visits a folder's contents before the folder itself, so each folder is empty when
    // it is removed. remove_entry ignores errors and returns 0, so the walk carries on past them.
    nftw(host_path.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

bool maint_read_file(const std::string &host_path, std::string *out)
{
    int fd = open(host_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    out->clear();
    char buf[65536];
    ssize_t r;
    // EINTR retries. Any other error leaves r < 0 and returns false, with *out already cleared and
    // holding only what had been read.
    while ((r = read(fd, buf, sizeof buf)) > 0 || (r < 0 && errno == EINTR))
        if (r > 0)
            out->append(buf, (size_t)r);
    close(fd);
    return r == 0;
}

bool maint_write_file(const std::string &host_path, const std::string &data, int mode)
{
    // Unlinking first lets O_CREAT | O_EXCL create a fresh file with mode. A link placed at the
    // path again makes open fail.
    unlink(host_path.c_str());
    int fd = open(host_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd < 0)
        return false;
    size_t put = 0;
    while (put < data.size()) {
        ssize_t w = write(fd, data.data() + put, data.size() - put);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0) {
            close(fd);
            return false;
        }
        put += (size_t)w;
    }
    // A delayed write error may show only at close.
    return close(fd) == 0;
}

int maint_pack(const std::string &host_path, const std::vector<std::pair<std::string, std::string>> &members)
{
    unlink(host_path.c_str());
    struct archive *a = archive_write_new();
    archive_write_add_filter_gzip(a);
    archive_write_set_format_ustar(a);
    // When the open fails, no member is written, but close and free still run.
    int rc = archive_write_open_filename(a, host_path.c_str()) == ARCHIVE_OK ? 0 : -1;
    for (const auto &m : members) {
        if (rc != 0)
            break;
        struct archive_entry *e = archive_entry_new();
        archive_entry_set_pathname(e, m.first.c_str());
        archive_entry_set_filetype(e, AE_IFREG);
        archive_entry_set_perm(e, 0600);
        archive_entry_set_size(e, (la_int64_t)m.second.size());
        if (archive_write_header(a, e) != ARCHIVE_OK ||
            archive_write_data(a, m.second.data(), m.second.size()) != (la_ssize_t)m.second.size())
            rc = -1;
        archive_entry_free(e);
    }
    if (archive_write_close(a) != ARCHIVE_OK)
        rc = -1;
    archive_write_free(a);
    return rc;
}
