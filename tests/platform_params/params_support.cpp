/* params_support: confclient runner and change recorder for the tests. */
#include "platform_params/params_support.h"

#include "platform/lib/camroot.h"
#include "support/testroot.h"

#include <cstdio>
#include <fstream>
#include <sys/wait.h>

// system() gives -1 when no shell could be started; a shell ended by a signal is mapped to -1 too,
// so callers see either a real exit code (0 to 255) or -1.
int run_shell(const std::string &cmd)
{
    int st = system(cmd.c_str());
    return st == -1 || !WIFEXITED(st) ? -1 : WEXITSTATUS(st);
}

// Root and binary path are shell-quoted, but args is appended as is so the caller can pass several
// shell words. All output is read before pclose, and out is filled even when the exit status is
// not zero.
int run_confclient(const std::string &root, const std::string &args, std::string *out)
{
    std::string cmd = "VIRU_ROOT=" + cam_shell_quote(root) + " " + cam_shell_quote(test_build_path("confclient")) +
                      " " + args;
    FILE *p = popen(cmd.c_str(), "r");
    if (!p)
        return -1;
    std::string text;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        text.append(buf, n);
    int st = pclose(p);
    if (out)
        *out = text;
    return st == -1 || !WIFEXITED(st) ? -1 : WEXITSTATUS(st);
}

std::string write_file(const std::string &dir, const std::string &name, const std::string &content)
{
    std::string path = dir + "/" + name;
    std::ofstream(path, std::ios::binary) << content;
    return path;
}

void change_log_record(const char *name, const char *value, void *user_data)
{
    // Runs on whichever thread delivers the callback; the thread id is stored next to each change
    // so tests can check where callbacks ran, and notify_all wakes change_log_wait.
    change_log *log = (change_log *)user_data;
    std::lock_guard<std::mutex> hold(log->lock);
    log->changes.emplace_back(name, value);
    log->threads.push_back(std::this_thread::get_id());
    log->cv.notify_all();
}

bool change_log_wait(change_log *log, size_t count, std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> hold(log->lock);
    // The predicate form rechecks the count after every wakeup, so changes recorded before the
    // wait began also count; the result is the predicate's final value, false on timeout.
    return log->cv.wait_for(hold, timeout, [&] { return log->changes.size() >= count; });
}

std::vector<std::pair<std::string, std::string>> change_log_get(change_log *log)
{
    std::lock_guard<std::mutex> hold(log->lock);
    return log->changes;
}

std::string make_bare_root(void)
{
    std::string root = test_make_root();
    if (root.empty())
        return root;
    std::string store = root + "/etc/params/params.conf";
    // Deletes every store line starting with "root.viru.", leaving the application group empty; a
    // failing sed yields "", the same as a failed test_make_root.
    if (run_shell("sed -i '/^root\\.viru\\./d' '" + store + "'") != 0)
        return "";
    return root;
}
