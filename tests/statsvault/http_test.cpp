/* Tests of the server over real HTTP on loopback: body limits, bodies cut
 * short, stalled and malformed requests, many clients at once; after each the
 * server stores nothing of the bad request and keeps serving. */
#include "statsvault/sv_api.h"
#include "statsvault/sv_auth.h"
#include "statsvault/sv_client.h"
#include "statsvault/sv_fixture.h"
#include "statsvault/sv_http.h"

#include "support/testroot.h"

#include <arpa/inet.h>
#include <fstream>
#include <iterator>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace
{

// Fixture giving each test a fresh api with folder "shop" and password "pw", an HTTP server for
// it, and a camera whose folder and password match that folder.
class SvHttp : public testing::Test
{
  protected:
    void SetUp() override
    {
        sv_auth_forget();
        sv_fresh_api(&api, "shop", "pw");
        // Port 0 lets the system pick a free port; sv_http_start writes the chosen one back into
        // port, which every request in the tests then uses.
        cfg.port = 0;
        // 64 KiB: the oversized cases below send 100 KiB, so they are over this limit.
        cfg.body_limit = 64 * 1024;
        cfg.timeout_s = 2;
        restart();
        cam.folder = "shop";
        cam.password = "pw";
    }
    /* Serves again with cfg. */
    void restart(void)
    {
        // Stops the running server before starting one with the current cfg, so a test can change
        // cfg and call restart again.
        sv_http_stop(http);
        std::string why;
        // A fatal assertion here returns only from restart, not from the calling test, so callers
        // assert on port afterwards.
        ASSERT_EQ(sv_http_start(&api, cfg, &http, &port, &why), 0) << why;
    }
    void TearDown() override
    {
        // The server is stopped before the store it answers from is closed.
        sv_http_stop(http);
        sv_store_close(api.store);
    }
    // A report document for cam, enciphered with the api key, in the form queue.add takes.
    std::string sealed(const svc_series &data) { return svc_encipher(api.key, svc_report_document(cam, data)); }
    std::string last_saved(void)
    {
        // The body is the reply's text: "0" when nothing is stored for the camera, otherwise the
        // end of its last stored minute (T0 + 60 after one minute at T0).
        return svc_request(port, "POST", "/api/?method=queue.getLastSavedDataTime&encrypted=true",
                           svc_encipher(api.key, svc_header_document(cam)))
            .body;
    }
    // Used as the liveness check after each bad request: only a 200 counts as serving.
    bool serving(void) { return svc_request(port, "GET", "/api/?method=version.get", "").status == 200; }

    sv_api api{};
    sv_http_config cfg;
    sv_http *http = nullptr;
    uint16_t port = 0;
    svc_camera cam;
};

// A multiple of 60, so it is the start of a whole minute.
const uint32_t T0 = 1700006400;
const std::string ADD = "/api/?method=queue.add&encrypted=true";

/* Runs a program with these arguments; its exit status and what it printed. */
int run_program(const std::vector<std::string> &args, std::string *out)
{
    // Only standard output is captured; standard error is inherited. Output is appended to *out,
    // so callers clear it between runs.
    int fds[2];
    if (pipe(fds) != 0)
        return -1;
    pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], 1);
        close(fds[0]);
        close(fds[1]);
        std::vector<char *> argv;
        for (const std::string &a : args)
            argv.push_back((char *)a.c_str());
        argv.push_back(nullptr);
        // execvp searches PATH for the program, so "curl" and "openssl" need no full path.
        execvp(argv[0], argv.data());
        // Exit status 127 when exec fails, so callers see a nonzero status.
        _exit(127);
    }
    // The parent closes its write end; otherwise read would never see end of file after the child
    // exits.
    close(fds[1]);
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0)
        out->append(buf, (size_t)n);
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    // -1 when the child died by a signal, as when pipe fails.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(SvHttp, StoresADocumentOverHttp)
{
    // One minute, in the first area, at T0 with count 1; the last saved time becomes T0 + 60, the
    // end of that minute.
    svc_reply r = svc_request(port, "POST", ADD, sealed({{{T0, 1}}, {}, {}}));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "ok");
    EXPECT_EQ(last_saved(), std::to_string(T0 + 60));
}

/* Every call as the camera makes it, through curl as the camera does: the
 * connectivity test's probe is a GET of camera.ping without a body that
 * fails on any 4xx (-f) and wants JSON; the reporter's calls are POSTs of
 * form-encoded bodies (curl's POSTFIELDS), enciphered and in base64. */
TEST_F(SvHttp, EveryCameraCallInTheCamerasOwnShapeIsAnswered)
{
    std::string dir = test_temp_dir();
    ASSERT_FALSE(dir.empty());
    std::string base = "http://127.0.0.1:" + std::to_string(port);
    struct {
        const char *what;
        const char *path;
        std::string body; /* empty: GET, as the probe sends it */
        const char *expect;
    } cases[] = {
        {"connectivity probe", "/api/?method=camera.ping&encrypted=true", "", "{\"contact\":{\"input\":0"},
        {"connectivity check", "/api/?method=camera.ping&encrypted=true",
         svc_encipher(api.key, "Checkout 1##shop##3##pw##ACCC8E000001"),
         "{\"contact\":{\"input\":1,\"credentials\":1,\"camera-exist\":0"},
        {"version", "/api/?method=version.get", svc_encipher(api.key, "{}"), "{\"product\":\"StatsVault\""},
        {"upload", "/api/?method=queue.add&encrypted=true", sealed({{{T0, 1}}, {}, {}}), "ok"},
        {"last saved", "/api/?method=queue.getLastSavedDataTime&encrypted=true",
         svc_encipher(api.key, svc_header_document(cam)), "1700006460"},
    };
    // Cases run in order: "last saved" expects T0 + 60 (1700006460) only because "upload" stored
    // the minute at T0 just before it.
    for (const auto &c : cases) {
        // With -f, curl exits nonzero on an HTTP status of 400 or more, so exit status 0 means the
        // call succeeded; -m 20 caps each call at 20 seconds.
        std::vector<std::string> args = {"curl", "-L", "-f", "-s", "-m", "20", "--proto", "=http,https",
                                         "--proto-redir", "=http,https"};
        if (!c.body.empty()) {
            std::string file = dir + "/body";
            // The temporary stream is flushed and closed at the end of this statement, before curl
            // reads the file; each case overwrites it.
            std::ofstream(file, std::ios::binary) << c.body;
            args.insert(args.end(), {"--data-binary", "@" + file});
        }
        args.push_back(base + c.path);
        std::string out;
        EXPECT_EQ(run_program(args, &out), 0) << c.what << ": " << out;
        // rfind with position 0 tests only that the output starts with the expected text.
        EXPECT_EQ(out.rfind(c.expect, 0), 0u) << c.what << ": " << out;
    }
}

TEST_F(SvHttp, OversizedCutAndMalformedRequestsStoreNothing)
{
    std::string body = sealed({{{T0, 1}}, {}, {}});
    std::string head = "POST " + ADD + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
    // 100 KiB, over the 64 KiB body limit; the chunked body is 100 chunks of 0x400 (1024) bytes,
    // the same 100 KiB.
    std::string big(100 * 1024, 'A');
    std::string chunked_big;
    // "400" is the chunk size in hex, 1024 bytes.
    for (int k = 0; k < 100; k++)
        chunked_big += "400\r\n" + std::string(1024, 'A') + "\r\n";
    chunked_big += "0\r\n\r\n";
    struct {
        const char *what;
        std::string bytes;
        bool end_after_send;
        int status; /* -1: no success: closed without a reply, or a 4xx */
    } cases[] = {
        {"announced too large", head + "Content-Length: " + std::to_string(big.size()) + "\r\n\r\n" + big, false, 413},
        {"absurd length", head + "Content-Length: 99999999999999999999\r\n\r\n", false, 413},
        {"chunked too large", head + "Transfer-Encoding: chunked\r\n\r\n" + chunked_big, false, 413},
        {"cut short", head + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body.substr(0, 40), true,
         -1},
        {"stalled", head + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body.substr(0, 40), false,
         -1},
        {"not HTTP", "HELLO\r\n\r\n", false, -1},
        {"bad length", head + "Content-Length: ten\r\n\r\n" + body, false, 400},
    };
    // "absurd length" has more digits than fit in 64 bits and must still get 413. The two
    // truncated cases send the same first 40 bytes of a valid body and differ only in
    // end_after_send.
    for (const auto &c : cases) {
        svc_reply r = svc_raw(port, c.bytes, c.end_after_send);
        // Any status below 200, including no reply at all, or 400 and above passes.
        if (c.status < 0)
            EXPECT_TRUE(r.status < 200 || r.status >= 400) << c.what << ": " << r.status;
        else
            EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
        EXPECT_TRUE(serving()) << c.what;
    }
    // "0" shows that no case, not even a truncated valid body, stored its minute.
    EXPECT_EQ(last_saved(), "0");
}

/* A client that holds connections, or trickles a request in a header line
 * at a time (never idle long enough for the idle timeout), holds no more
 * than a few of its address's connections and none past the request
 * deadline; then the server serves that address again. */
TEST_F(SvHttp, ConnectionHoldersAndTricklersAreCutOff)
{
    // Four connections fill this address's limit; the idle timeout of 30 seconds is far beyond the
    // roughly 4 seconds the loop below runs, so only the 1-second deadline can close the trickling
    // request.
    cfg.per_client = 4;
    cfg.timeout_s = 30;
    cfg.deadline_s = 1;
    restart();
    std::vector<int> held;
    for (int k = 0; k < 4; k++) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(connect(fd, (sockaddr *)&addr, sizeof addr), 0);
        held.push_back(fd);
    }
    EXPECT_FALSE(serving()) << "a fifth connection of one address";
    std::string trickle = "POST " + ADD + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    send(held[0], trickle.data(), trickle.size(), MSG_NOSIGNAL);
    bool closed = false;
    /* Far less than the idle timeout: only the deadline can end it. */
    for (int step = 0; step < 40 && !closed; step++) {
        usleep(100 * 1000);
        // MSG_NOSIGNAL keeps a send to a closed connection from raising SIGPIPE in the test; the
        // failed send marks it closed.
        if (send(held[0], "X-Slow: 1\r\n", 11, MSG_NOSIGNAL) < 0)
            closed = true;
        pollfd p = {held[0], POLLIN, 0};
        char c;
        // A readable socket whose recv gives 0 or an error has been closed by the server.
        if (poll(&p, 1, 0) == 1 && recv(held[0], &c, 1, MSG_DONTWAIT) <= 0)
            closed = true;
    }
    EXPECT_TRUE(closed) << "the trickling request outlived its deadline";
    // Half a second for the server to cut the other held connections before the address is checked
    // again.
    usleep(500 * 1000);
    EXPECT_TRUE(serving()) << "the held connections were cut too, the address is served again";
    for (int fd : held)
        close(fd);
}

/* HTTPS with a certificate of a test CA made now: curl trusting that CA
 * stores a document and reads the version; plain HTTP and a client that
 * does not trust the CA get nothing. */
TEST_F(SvHttp, ServesHttpsWithTheGivenCertificate)
{
    std::string dir = test_temp_dir(), out;
    ASSERT_FALSE(dir.empty());
    std::ofstream(dir + "/ext.cnf") << "subjectAltName=IP:127.0.0.1\n";
    const std::vector<std::vector<std::string>> steps = {
        {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
         dir + "/ca.key", "-out", dir + "/ca.pem", "-days", "1", "-subj", "/CN=statsvault test CA"},
        {"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
         dir + "/server.key", "-out", dir + "/server.csr", "-subj", "/CN=127.0.0.1"},
        {"openssl", "x509", "-req", "-in", dir + "/server.csr", "-CA", dir + "/ca.pem", "-CAkey", dir + "/ca.key",
         "-CAcreateserial", "-out", dir + "/server.pem", "-days", "1", "-extfile", dir + "/ext.cnf"},
    };
    // Three steps: a self-signed P-256 CA valid for one day, a server key and request, and the
    // request signed by the CA.
    for (const auto &step : steps)
        ASSERT_EQ(run_program(step, &out), 0) << step[1] << " " << step[2];
    auto slurp = [](const std::string &path) {
        std::ifstream in(path);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    // The PEM text itself goes into cfg, not a path.
    cfg.tls_cert = slurp(dir + "/server.pem");
    cfg.tls_key = slurp(dir + "/server.key");
    restart();
    std::string base = "https://127.0.0.1:" + std::to_string(port);
    std::ofstream(dir + "/body", std::ios::binary) << sealed({{{T0, 1}}, {}, {}});
    out.clear();
    EXPECT_EQ(run_program({"curl", "-s", "-f", "--cacert", dir + "/ca.pem", "--data-binary", "@" + dir + "/body",
                           base + ADD},
                          &out),
              0);
    EXPECT_EQ(out, "ok");
    out.clear();
    EXPECT_EQ(run_program({"curl", "-s", "-f", "--cacert", dir + "/ca.pem", base + "/api/?method=version.get"}, &out), 0);
    EXPECT_EQ(out.rfind("{\"product\":\"StatsVault\"", 0), 0u) << out;
    out.clear();
    // Without --cacert curl does not trust the test CA, so -f makes it fail.
    EXPECT_NE(run_program({"curl", "-s", "-f", base + "/api/?method=version.get"}, &out), 0) << "an unknown CA";
    EXPECT_NE(svc_request(port, "GET", "/api/?method=version.get", "").status, 200) << "plain HTTP";

    cfg.tls_key = slurp(dir + "/ca.key");
    sv_http_stop(http);
    // Cleared so TearDown does not stop this server a second time if the start below fails.
    http = nullptr;
    std::string why;
    EXPECT_NE(sv_http_start(&api, cfg, &http, &port, &why), 0) << "a key that is not the certificate's";
}

// Eight cameras with their own MACs post five chunks each at once; each chunk is 100 minutes in
// three areas, chunk k starting at T0 + 6000k, so chunks abut without overlap.
TEST_F(SvHttp, ManyCamerasAtOnceAllLand)
{
    const int cameras = 8, chunks = 5;
    std::vector<std::thread> threads;
    // One slot per thread; each thread writes only failures[c].
    std::vector<int> failures(cameras);
    for (int c = 0; c < cameras; c++)
        threads.emplace_back([&, c] {
            svc_camera mine = cam;
            mine.mac = "CAM" + std::to_string(c);
            for (int k = 0; k < chunks; k++) {
                svc_series data(3);
                for (uint32_t m = 0; m < 100; m++)
                    for (int a = 0; a < 3; a++)
                        data[a].push_back({T0 + 6000 * k + 60 * m, (int)(m % 7)});
                svc_reply r = svc_request(port, "POST", ADD, svc_encipher(api.key, svc_report_document(mine, data)));
                failures[c] += r.body != "ok";
            }
        });
    for (auto &t : threads)
        t.join();
    for (int c = 0; c < cameras; c++) {
        EXPECT_EQ(failures[c], 0);
        svc_camera mine = cam;
        mine.mac = "CAM" + std::to_string(c);
        // The last minute is T0 + 6000·4 + 60·99 = T0 + 29940, so last saved is T0 + 30000, that
        // is T0 + 6000 · chunks.
        EXPECT_EQ(svc_request(port, "POST", "/api/?method=queue.getLastSavedDataTime&encrypted=true",
                              svc_encipher(api.key, svc_header_document(mine)))
                      .body,
                  std::to_string(T0 + 6000 * chunks));
    }
}

} // namespace
