/* sv_pgtemp: start, use and stop a throw-away PostgreSQL server. */
#include "statsvault/sv_pgtemp.h"

#include <libpq-fe.h>

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <atomic>
#include <mutex>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{

// initdb and pg_ctl are run from this folder.
const char k_bin[] = "/usr/lib/postgresql/15/bin";

// Guards g_dir, g_spec and g_durable.
std::mutex g_lock;
std::string g_dir, g_spec;
// Process that started the server; forked children inherit the atexit handler but do not stop the
// server when they exit.
pid_t g_owner;
bool g_durable; /* fsync and synchronous commits on (the benchmark's durable setting) */

/* The command as the server's user: runuser when root. */
std::vector<std::string> as_server_user(std::vector<std::string> argv)
{
    // Not root: the command runs as the current user.
    if (geteuid() != 0)
        return argv;
    std::vector<std::string> full = {"/usr/sbin/runuser", "-u", "postgres", "--"};
    full.insert(full.end(), argv.begin(), argv.end());
    return full;
}

void stop_at_exit(void)
{
    if (getpid() == g_owner)
        sv_pg_stop();
}

} // namespace

// argv[0] must be a full path, since execv does not search PATH; input is fed on stdin, stdout and
// stderr are appended to log. Returns the exit code, 127 when chdir or exec fails in the child,
// and -1 on pipe, fork, short write, wait failure or death by signal.
int sv_run(const std::vector<std::string> &argv, const std::string &log, const std::string &input)
{
    int fds[2];
    if (pipe(fds) != 0)
        return -1;
    pid_t pid = fork();
    if (pid < 0)
        return -1;
    if (pid == 0) {
        dup2(fds[0], 0);
        close(fds[0]);
        close(fds[1]);
        int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (fd >= 0) {
            dup2(fd, 1);
            dup2(fd, 2);
            close(fd);
        }
        /* The server's user may not enter the caller's folder. */
        if (chdir("/") != 0)
            _exit(127);
        std::vector<char *> args;
        for (const std::string &a : argv)
            args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    close(fds[0]);
    // All input is written and the pipe closed before waiting, so the child sees end of input.
    bool written = input.empty() || write(fds[1], input.data(), input.size()) == (ssize_t)input.size();
    close(fds[1]);
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !written)
        return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Starts the server at most once per process and caches the connection spec; holding g_lock makes
// concurrent first calls share one server. Connections go only through a Unix socket in the
// temporary folder, since listen_addresses is empty, and fsync and synchronous commits are off
// unless g_durable.
std::string sv_pg_spec(std::string *why)
{
    std::lock_guard<std::mutex> hold(g_lock);
    if (!g_spec.empty())
        return g_spec;
    const char *base = getenv("TMPDIR");
    std::string dir = std::string(base && *base ? base : "/tmp") + "/svpg-XXXXXX";
    if (!mkdtemp(dir.data())) {
        *why = "cannot make a temporary folder";
        return "";
    }
    if (geteuid() == 0) {
        struct passwd *pw = getpwnam("postgres");
        // As root, the folder is handed to the postgres user so initdb and the server, run as that
        // user, can write in it.
        if (!pw || chown(dir.c_str(), pw->pw_uid, pw->pw_gid) != 0) {
            *why = "no postgres system user (install the postgresql package)";
            rmdir(dir.c_str());
            return "";
        }
    }
    g_dir = dir;
    // Registered only on the first start; a restart after sv_pg_stop reuses it.
    if (!g_owner)
        atexit(stop_at_exit);
    g_owner = getpid();
    std::string log = dir + "/setup.log", data = dir + "/data";
    int rc = sv_run(as_server_user({std::string(k_bin) + "/initdb", "-D", data, "-A", "trust", "-U", "postgres",
                                    "-E", "UTF8", "--locale=C", "--no-sync"}),
                    log);
    if (rc == 0)
        rc = sv_run(as_server_user({std::string(k_bin) + "/pg_ctl", "-D", data, "-l", dir + "/server.log", "-w",
                                    "-t", "60", "-o",
                                    "-c listen_addresses= -k " + dir +
                                        (g_durable ? "" : " -c fsync=off -c synchronous_commit=off") +
                                        " -c max_connections=200",
                                    "start"}),
                    log);
    if (rc != 0) {
        *why = "PostgreSQL did not start (exit " + std::to_string(rc) + "); see " + log;
        return "";
    }
    g_spec = "postgresql:///postgres?host=" + dir + "&user=postgres";
    return g_spec;
}

std::string sv_pg_new_database(std::string *why)
{
    static std::atomic<int> serial;
    std::string location = sv_pg_spec(why);
    if (location.empty())
        return "";
    std::string name = "sv" + std::to_string(++serial);
    PGconn *c = PQconnectdb(location.c_str());
    PGresult *r = PQexec(c, ("CREATE DATABASE " + name).c_str());
    bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
    if (!ok)
        *why = PQerrorMessage(c);
    PQclear(r);
    PQfinish(c);
    if (!ok)
        return "";
    size_t at = location.find("/postgres?");
    return location.substr(0, at) + "/" + name + location.substr(at + 9);
}

// An immediate stop followed by removing the folder drops every database made so far; clearing
// g_spec makes the next sv_pg_spec start a fresh server.
void sv_pg_stop(void)
{
    std::lock_guard<std::mutex> hold(g_lock);
    if (g_dir.empty())
        return;
    sv_run(as_server_user({std::string(k_bin) + "/pg_ctl", "-D", g_dir + "/data", "-m", "immediate", "-w", "stop"}),
           "/dev/null");
    sv_run({"/bin/rm", "-rf", g_dir}, "/dev/null");
    g_dir.clear();
    g_spec.clear();
}

// Changing the setting stops the server so the next sv_pg_spec restarts it with the new options;
// the lock is released first because sv_pg_stop takes it itself and std::mutex is not recursive.
void sv_pg_set_durable(bool durable)
{
    {
        std::lock_guard<std::mutex> hold(g_lock);
        if (durable == g_durable)
            return;
    }
    sv_pg_stop();
    std::lock_guard<std::mutex> hold(g_lock);
    g_durable = durable;
}
