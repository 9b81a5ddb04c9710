/* Requests served at the same time, through the HTTP library's socket and
 * the dispatcher as the service runs them: a page that waits holds up no
 * other page, closing the pages waits for the running ones, a body built in
 * a shared buffer reaches each client whole and its own, and a failure
 * marked by its page is a plain-text reply with its status. */
#include "common/vx_page.h"
#include "platform/lib/http.h"
#include "support/testroot.h"
#include "web/web.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

/* "slow.json" waits until the test lets it go. */
std::mutex g_gate_lock;
std::condition_variable g_gate;
bool g_open = false;
std::atomic<int> g_slow_running{0};

const char *slow_page(void *, const char *, size_t *outlen)
{
    g_slow_running++;
    std::unique_lock<std::mutex> hold(g_gate_lock);
    g_gate.wait_for(hold, std::chrono::seconds(20), [] { return g_open; });
    g_slow_running--;
    *outlen = 4;
    return "slow";
}

const char *fast_page(void *, const char *, size_t *outlen)
{
    *outlen = 4;
    return "fast";
}

/* Builds its body in one buffer every request shares, as the exports do:
 * "&v=X" gives 65536 copies of X. */
std::mutex g_shared_lock;
char g_shared[65536];

const char *shared_page(void *, const char *query, size_t *outlen)
{
    std::lock_guard<std::mutex> hold(g_shared_lock);
    const char *v = strstr(query, "v=");
    /* Filled a piece at a time, so that a body sent from this buffer after
     * the lock is let go would meet the next request's writing. */
    for (size_t at = 0; at < sizeof g_shared; at += 4096) {
        memset(g_shared + at, v ? v[2] : '?', 4096);
        std::this_thread::yield();
    }
    *outlen = sizeof g_shared;
    return vx_page_own(g_shared, sizeof g_shared);
}

const char *picture_page(void *, const char *query, size_t *outlen)
{
    if (strstr(query, "time=")) {
        vx_page_fail(400);
        *outlen = strlen("illegal argument");
        return "illegal argument";
    }
    *outlen = 4;
    return "\x89PNG";
}

const web_page k_pages[] = {
    {"slow.json", slow_page, WEB_VIEWER, "text/plain", nullptr, false, WEB_USER_NONE, WEB_AT_SERVICE},
    {"fast.json", fast_page, WEB_VIEWER, "text/plain", nullptr, false, WEB_USER_NONE, WEB_AT_SERVICE},
    {"shared.txt", shared_page, WEB_VIEWER, "text/plain", nullptr, false, WEB_USER_NONE, WEB_AT_SERVICE},
    {"picture.png", picture_page, WEB_VIEWER, "image/png", nullptr, false, WEB_USER_NONE, WEB_AT_SERVICE},
};

std::string netstring(const std::string &h)
{
    return std::to_string(h.size()) + ":" + h + ",";
}

/* The pages behind the library's socket, its main loop on a thread of its
 * own as in the service (the default context, where the library listens). */
class Concurrent : public ::testing::Test {
  protected:
    void SetUp() override
    {
        g_open = false;
        web_cleanup();
        web_open_pages();
        web_set_page_table(k_pages, sizeof k_pages / sizeof k_pages[0]);
        web_register_group(WEB_AT_SERVICE, nullptr);
        sock_ = test_temp_dir() + "/c.scgi";
        h_ = ov_http_handler_new_at(sock_.c_str(), web_dispatch, nullptr);
        ASSERT_NE(h_, nullptr);
        loop_ = g_main_loop_new(nullptr, FALSE);
        thread_ = std::thread([this] { g_main_loop_run(loop_); });
        while (!g_main_loop_is_running(loop_))
            std::this_thread::yield();
    }
    void TearDown() override
    {
        release();
        stop_loop();
        ov_http_handler_free(h_);
        g_main_loop_unref(loop_);
        web_open_pages();
        web_cleanup();
    }

    void stop_loop()
    {
        if (thread_.joinable()) {
            g_main_loop_quit(loop_);
            thread_.join();
        }
    }

    void release()
    {
        std::lock_guard<std::mutex> hold(g_gate_lock);
        g_open = true;
        g_gate.notify_all();
    }

    /* One GET of the viewer path; the whole reply. */
    std::string get(const std::string &query)
    {
        int fd = connect_raw();
        if (fd < 0)
            return "connect failed";
        std::string h = std::string("CONTENT_LENGTH") + '\0' + "0" + '\0' + "SCGI" + '\0' + "1" + '\0' +
                        "REQUEST_METHOD" + '\0' + "GET" + '\0' + "SCRIPT_NAME" + '\0' + "/local/viru/api.cgi" + '\0' +
                        "QUERY_STRING" + '\0' + query + '\0';
        std::string raw = netstring(h);
        send(fd, raw.data(), raw.size(), MSG_NOSIGNAL);
        std::string out;
        char buf[4096];
        ssize_t n;
        while ((n = recv(fd, buf, sizeof buf, 0)) > 0)
            out.append(buf, (size_t)n);
        close(fd);
        return out;
    }

    void wait_for_slow(int running)
    {
        for (int k = 0; k < 2000 && g_slow_running != running; k++)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_EQ(g_slow_running.load(), running);
    }

    /* A connection to the library's socket; -1 when it is refused. */
    int connect_raw()
    {
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_un a = {};
        a.sun_family = AF_UNIX;
        snprintf(a.sun_path, sizeof a.sun_path, "%s", sock_.c_str());
        if (connect(fd, (struct sockaddr *)&a, sizeof a) != 0) {
            close(fd);
            return -1;
        }
        return fd;
    }

    std::string sock_;
    GMainLoop *loop_ = nullptr;
    ov_http_handler *h_ = nullptr;
    std::thread thread_;
};

TEST_F(Concurrent, AWaitingPageHoldsUpNoOtherPage)
{
    /* Two waiting pages at once, and other pages answered meanwhile. */
    auto slow1 = std::async(std::launch::async, [this] { return get("slow.json"); });
    auto slow2 = std::async(std::launch::async, [this] { return get("slow.json"); });
    wait_for_slow(2);
    for (int k = 0; k < 3; k++)
        EXPECT_EQ(get("fast.json"), "Content-Type: text/plain\r\n\r\nfast");
    EXPECT_EQ(g_slow_running.load(), 2) << "the waiting pages were still waiting";
    release();
    EXPECT_EQ(slow1.get(), "Content-Type: text/plain\r\n\r\nslow");
    EXPECT_EQ(slow2.get(), "Content-Type: text/plain\r\n\r\nslow");
}

TEST_F(Concurrent, ClosingWaitsForTheRunningPagesAndThenServesNone)
{
    auto slow = std::async(std::launch::async, [this] { return get("slow.json"); });
    wait_for_slow(1);
    std::atomic<bool> closed{false};
    std::thread closer([&] {
        web_close_pages();
        closed = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(closed.load()) << "pages closed while one still ran";
    release();
    closer.join();
    EXPECT_EQ(slow.get(), "Content-Type: text/plain\r\n\r\nslow");
    std::string late = get("fast.json");
    EXPECT_NE(late.find("Status: 503"), std::string::npos) << late;
}

TEST_F(Concurrent, ABodyFromASharedBufferReachesEachClientWhole)
{
    std::vector<std::thread> clients;
    std::atomic<int> wrong{0};
    for (int t = 0; t < 8; t++)
        clients.emplace_back([&, t] {
            char v = (char)('a' + t);
            std::string expect = "Content-Type: text/plain\r\n\r\n" + std::string(65536, v);
            for (int k = 0; k < 40; k++)
                if (get(std::string("shared.txt&v=") + v) != expect)
                    wrong++;
        });
    for (std::thread &c : clients)
        c.join();
    EXPECT_EQ(wrong.load(), 0);
}

TEST_F(Concurrent, TheEndOfTheHandlerDoesNotWaitOutAClientThatSendsNothing)
{
    /* Clients that connected and send nothing hold a worker each until their
     * 5-second timeout; a stopping service cuts them off instead. */
    std::vector<int> silent;
    for (int k = 0; k < 3; k++)
        silent.push_back(connect_raw());
    std::this_thread::sleep_for(std::chrono::milliseconds(300)); /* accepted meanwhile */
    stop_loop();
    auto start = std::chrono::steady_clock::now();
    ov_http_handler_free(h_);
    h_ = nullptr;
    double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_LT(waited, 4.0) << "the end waited for the clients' timeout";
    for (int fd : silent)
        close(fd);
}

TEST_F(Concurrent, AFailureIsPlainTextWithItsStatusNotThePagesType)
{
    std::string bad = get("picture.png&time=2");
    EXPECT_EQ(bad, "Status: 400 Bad Request\r\nContent-Type: text/plain; charset=UTF-8\r\nCache-Control: "
                   "no-store\r\n\r\nillegal argument");
    /* The next request on the same worker is the page's own again. */
    for (int k = 0; k < 4; k++)
        EXPECT_EQ(get("picture.png"), "Content-Type: image/png\r\n\r\n\x89PNG");
}

} // namespace
