/* The API thread end to end through the camera's HTTP library: web_init
 * serving SCGI requests on the root's socket, the restart and reboot pages,
 * the running marker, slow clients; the reply rewriting and the file helpers. */
#include "platform/lib/http.h"
#include "support/testroot.h"
#include "web/web.h"

#include <gtest/gtest.h>

#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

int connect_to(const std::string &path)
{
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un a = {};
    a.sun_family = AF_UNIX;
    snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    if (connect(fd, (struct sockaddr *)&a, sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

/* One SCGI request as the web server sends it; returns the whole reply. */
std::string scgi(const std::string &sock, const std::string &script, const std::string &query,
                 const std::string &body = "")
{
    std::string h;
    auto add = [&h](const std::string &k, const std::string &v) { h += k + '\0' + v + '\0'; };
    add("CONTENT_LENGTH", std::to_string(body.size()));
    add("SCGI", "1");
    add("REQUEST_METHOD", body.empty() ? "GET" : "POST");
    add("QUERY_STRING", query);
    add("SCRIPT_NAME", script);
    std::string req = std::to_string(h.size()) + ":" + h + "," + body;
    int fd = connect_to(sock);
    if (fd < 0)
        return "connect failed";
    EXPECT_EQ(send(fd, req.data(), req.size(), MSG_NOSIGNAL), (ssize_t)req.size());
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = recv(fd, buf, sizeof buf, 0)) > 0)
        out.append(buf, (size_t)n);
    close(fd);
    return out;
}

const char *nul_page(void *, const char *, size_t *outlen)
{
    static const char body[] = {'x', 0, 'y'};
    *outlen = 3;
    return body;
}

/* The control pages web_init opens, and a page with a NUL in its body. */
const web_page k_thread_pages[] = {
    {"reboot", web_reboot_page, WEB_OPERATOR, "text/html", nullptr, false, WEB_USER_NONE, WEB_AT_WEB_INIT},
    {"restart", web_restart_page, WEB_OPERATOR, "text/html", nullptr, false, WEB_USER_NONE, WEB_AT_WEB_INIT},
    {"bin", nul_page, WEB_VIEWER, "application/octet-stream", nullptr, false, WEB_USER_NONE, WEB_AT_SERVICE},
};

TEST(WebThread, ServesRequestsAndTheControlPagesSetTheQuitCode)
{
    std::string root = test_make_root();
    ASSERT_FALSE(root.empty());
    test_use_root(root);
    std::atomic<int> doquit{0};
    web_set_page_table(k_thread_pages, sizeof k_thread_pages / sizeof k_thread_pages[0]);
    web_init(&doquit);
    ASSERT_EQ(doquit.load(), 0);
    EXPECT_EQ(access((root + "/tmp/viru-web-running").c_str(), F_OK), 0);
    ASSERT_EQ(web_register_api("bin", nullptr), 0);
    std::string sock = root + "/var/run/viru.scgi";

    EXPECT_EQ(scgi(sock, "/local/viru/api.cgi", "bin"), std::string("Content-Type: application/octet-stream\r\n\r\n") + std::string("x\0y", 3));
    /* A refusal's status line becomes a CGI status for the web server. */
    std::string refused = scgi(sock, "/local/viru/api.cgi", "restart");
    EXPECT_EQ(refused.rfind("Status: 204 No Content\r\nContent-Type: text/plain\r\n", 0), 0u) << refused;
    EXPECT_EQ(doquit.load(), 0);

    /* A client that connects and sends nothing is dropped, the next is served
     * (without the drop this request would wait for ever and the test time out). */
    int idle = connect_to(sock);
    ASSERT_GE(idle, 0);
    std::string restart = scgi(sock, "/local/viru/apioperator.cgi", "restart");
    close(idle);
    EXPECT_NE(restart.find("Restarting services, redirecting in 30 seconds.."), std::string::npos) << restart;
    EXPECT_EQ(doquit.load(), 1);
    std::string reboot = scgi(sock, "/local/viru/apiadmin.cgi", "reboot");
    EXPECT_NE(reboot.find("<pre>Restarting camera.</pre>"), std::string::npos) << reboot;
    EXPECT_EQ(doquit.load(), 2);

    web_cleanup();
    EXPECT_NE(access((root + "/tmp/viru-web-running").c_str(), F_OK), 0);
    EXPECT_NE(access(sock.c_str(), F_OK), 0);
    EXPECT_EQ(web_find_api("bin"), nullptr);
}

TEST(WebThread, AFailedStartAsksTheServiceToStop)
{
    /* A root whose socket path cannot exist. */
    std::string dir = test_temp_dir();
    test_use_root(dir + "/" + std::string(120, 'r'));
    std::atomic<int> doquit{0};
    web_init(&doquit);
    EXPECT_EQ(doquit.load(), 1);
    web_cleanup();
}

TEST(HttpReply, StatusLinesBecomeCgiStatus)
{
    struct Case {
        std::string in, out;
    } cases[] = {
        {WEB_204_HEADER "text", "Status: 204 No Content\r\nContent-Type: text/plain\r\nCache-Control: no-store\r\n"
                                "Pragma: no-cache\r\nConnection: close\r\n\r\ntext"},
        {"Content-Type: text/plain\r\nStatus: 500 OK\r\n\r\nx", "Content-Type: text/plain\r\nStatus: 500 OK\r\n\r\nx"},
        {"HTTP/1.1 200 OK\r\n\r\n", "Status: 200 OK\r\n\r\n"},
        {"no header", "Status: 502 Bad Gateway\r\nContent-Type: text/plain\r\n\r\nThe application sent no reply.\n"},
    };
    for (const Case &c : cases) {
        GBytes *b = ov_http_cgi_reply(c.in.data(), c.in.size());
        gsize n;
        const char *d = (const char *)g_bytes_get_data(b, &n);
        EXPECT_EQ(std::string(d, n), c.out) << c.in;
        g_bytes_unref(b);
    }
}

TEST(WebHelpers, MapFileAndTimestamp)
{
    std::string root = test_make_root();
    ASSERT_FALSE(root.empty());
    test_use_root(root);
    FILE *f = fopen((root + "/tmp/a.bin").c_str(), "wb");
    fwrite("ab\0cd", 1, 5, f);
    fclose(f);
    size_t len = 0;
    const char *m = web_map_file("/tmp/a.bin", &len);
    EXPECT_EQ(std::string(m, len), std::string("ab\0cd", 5));
    m = web_map_file("/tmp/missing", &len);
    EXPECT_EQ(std::string(m, len), "Open failed!");
    fclose(fopen((root + "/tmp/empty").c_str(), "w"));
    m = web_map_file("/tmp/empty", &len);
    EXPECT_EQ(std::string(m, len), "Mmap failed");
    web_cleanup();

    std::string ts = web_timestamp();
    ASSERT_EQ(ts.size(), 14u);
    EXPECT_EQ(ts.find_first_not_of("0123456789"), std::string::npos);
    EXPECT_GE(ts.substr(0, 4), "2018");
}

} // namespace
