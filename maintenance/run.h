/* run: the maintenance pages run the camera's programs (confclient, the
 * account CGI, ping, privacy.sh) with argument vectors, never through a shell,
 * so no text from a request or an uploaded file can become a command. */
#pragma once

#include <string>
#include <utility>
#include <vector>

/* Runs argv[0] (a path, or a name searched in PATH) with argv, the process's
 * environment plus `env` ("NAME=value" entries), standard input from
 * /dev/null. When `out` is given it receives the standard output (at most
 * 4 MB); standard error is discarded unless `merge_stderr`. The child is
 * killed after `timeout_s` seconds (0: no limit). Returns the exit status,
 * 128 + signal for a killed child, or -1 when the program cannot be started. */
int maint_run(const std::vector<std::string> &argv, const std::vector<std::string> &env, std::string *out,
              int timeout_s, bool merge_stderr = false);

/* Removes a file or a folder with everything in it, never following links. */
void maint_remove_tree(const std::string &host_path);

/* Whole content of a host file into *out; false when it cannot be read. */
bool maint_read_file(const std::string &host_path, std::string *out);
/* Writes a host file (created with `mode`, replaced when present, never
 * through a link); false on failure. */
bool maint_write_file(const std::string &host_path, const std::string &data, int mode = 0600);

/* Writes a gzip-compressed tar archive (host path, replaced) of regular
 * files: (member name, content) in the given order. 0, or -1 on failure. */
int maint_pack(const std::string &host_path, const std::vector<std::pair<std::string, std::string>> &members);
