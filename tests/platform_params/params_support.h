/* params_support: helpers shared by the parameter tests: a handle on a bare
 * camera root, running confclient against the root and waiting for change
 * callbacks. */
#pragma once

#include "platform/lib/parameter.h"
#include "support/testroot.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

/* Runs "confclient ARGS" (ARGS as shell words) with VIRU_ROOT=root; returns
 * its exit status (-1 when it could not run) and its standard output. */
int run_confclient(const std::string &root, const std::string &args, std::string *out = nullptr);

/* A fresh camera root whose application group is empty: these tests are
 * about the camera's parameter service, not the package's defaults. */
std::string make_bare_root(void);

/* A bare root in use (make_bare_root) and a handle of the application
 * "viru" on it, freed by TearDown. */
class ParamHandleTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        root = make_bare_root();
        ASSERT_FALSE(root.empty());
        test_use_root(root);
        h = ov_parameter_new("viru", &err);
        ASSERT_NE(h, nullptr) << err.message;
    }
    void TearDown() override { ov_parameter_free(h); }

    std::string root;
    ov_parameter *h = nullptr;
    ov_parameter_error err = {};
};

/* Runs a shell command line; returns its exit status. */
int run_shell(const std::string &cmd);

/* Writes content to dir/name and returns the path. */
std::string write_file(const std::string &dir, const std::string &name, const std::string &content);

/* Change callbacks seen by a handle, recorded from the watcher thread. */
struct change_log {
    std::mutex lock;
    std::condition_variable cv;
    std::vector<std::pair<std::string, std::string>> changes; /* name, value */
    std::vector<std::thread::id> threads;
};

/* An ov_parameter_callback recording into the change_log in user_data. */
void change_log_record(const char *name, const char *value, void *user_data);

/* Waits until the log holds at least count changes; false on timeout. */
bool change_log_wait(change_log *log, size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(15));

/* Copy of the changes so far. */
std::vector<std::pair<std::string, std::string>> change_log_get(change_log *log);
