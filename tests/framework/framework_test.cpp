/* The emulated camera end to end: the framework runs nginx and the service on
 * a fresh root and a free port; requests go through nginx's authentication
 * and SCGI to the service: access levels, parameter writes that restart the
 * service, the restart and reboot pages, the JSON pages, the service account
 * made through the accounts CGI. */
#include "support/testroot.h"
#include "config/param.h"
#include "web/web.h"

#include <gtest/gtest.h>

#include <cjson/cJSON.h>
#include <csignal>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Binding to port 0 lets the kernel pick a free loopback port, and `getsockname` reads it back.
// The socket is closed so the web server can bind that port.
int free_port(void)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, (struct sockaddr *)&a, sizeof a);
    socklen_t n = sizeof a;
    getsockname(fd, (struct sockaddr *)&a, &n);
    close(fd);
    return ntohs(a.sin_port);
}

// Reads a pid file as a number. Text that does not start with digits gives 0, which `alive()`
// treats as no process.
int pid_in(const std::string &file)
{
    return atoi(test_read_file(file).c_str());
}

bool alive(int pid)
{
    // Signal 0 only checks that the process exists. The `pid > 0` guard matters because `kill`
    // with 0 or a negative pid would target a whole process group.
    return pid > 0 && kill(pid, 0) == 0;
}

struct Response {
    int status;
    std::string body;
};

// Each test gets a fresh root and a supervisor started by `supervise.sh` in a child process. It is
// reached over HTTP at `base_`, and `framework_` is the child's pid, or -1 before the fork.
class Camera : public ::testing::Test {
  protected:
    std::string root_, base_;
    pid_t framework_ = -1;

    void SetUp() override
    {
        root_ = test_make_root();
        ASSERT_FALSE(root_.empty());
        /* The web server's unprivileged workers must reach the root. */
        chmod((root_ + "/..").c_str(), 0755);
        ASSERT_TRUE(test_set_params(root_, "root.viru.Counter0Name=\"Checkout\"\n"));
        int port = free_port();
        base_ = "http://127.0.0.1:" + std::to_string(port) + "/local/viru/";
        framework_ = fork();
        // In the child, `setsid` gives the supervisor its own session. The environment chooses the
        // port, synthetic capture and the first admin account, and output goes to `framework.log`
        // beside the root.
        if (framework_ == 0) {
            setsid();
            setenv("VIRU_HTTP_PORT", std::to_string(port).c_str(), 1);
            setenv("VIRU_CAPTURE", "synthetic", 1);
            setenv("VIRU_ADMIN_USER", "boss", 1);
            setenv("VIRU_ADMIN_PASSWORD", "Boss-pass.1", 1);
            std::string log = root_ + "/../framework.log";
            // stdout truncates the log, then stderr appends to the same file, so both streams land
            // in one fresh log.
            freopen(log.c_str(), "w", stdout);
            freopen(log.c_str(), "a", stderr);
            std::string script = std::string(VIRU_SOURCE_DIR) + "/platform/framework/supervise.sh";
            execl(script.c_str(), script.c_str(), root_.c_str(), "--first-admin", (char *)nullptr);
            // Reached only if `execl` fails. `_exit` leaves without running the test process's
            // exit handlers in the child.
            _exit(127);
        }
        // The fixture is ready only once `status.json` answers 200 through the web server.
        ASSERT_TRUE(wait_for_service());
    }

    void TearDown() override
    {
        // The pids are read before the supervisor is stopped, so any process left over can still
        // be found and killed.
        int nginx = pid_in(root_ + "/var/run/nginx.pid"), viru = pid_in(root_ + "/var/run/viru.pid");
        if (framework_ > 0) {
            kill(framework_, SIGTERM);
            int status = 0;
            // Gives the supervisor up to 150 × 100 ms = 15 s to exit on SIGTERM before SIGKILL.
            for (int k = 0; k < 150 && waitpid(framework_, &status, WNOHANG) == 0; k++)
                usleep(100000);
            if (alive(framework_)) {
                kill(framework_, SIGKILL);
                waitpid(framework_, &status, 0);
            }
        }
        /* The framework stops both; anything left is a fault, and killed. */
        EXPECT_FALSE(alive(nginx) || alive(viru)) << test_read_file(root_ + "/../framework.log");
        for (int pid : {nginx, viru})
            if (alive(pid))
                kill(pid, SIGKILL);
    }

    // `curl` writes the body to a file and prints only the status code through `-w`. An empty user
    // sends no credentials. If curl prints nothing, the status is 0.
    Response get(const std::string &path, const std::string &user = "boss:Boss-pass.1")
    {
        std::string out = root_ + "/../body";
        std::string cmd = "curl -s -m 20 -o '" + out + "' -w '%{http_code}' " +
                          (user.empty() ? "" : "-u '" + user + "' ") + "'" + base_ + path + "'";
        FILE *p = popen(cmd.c_str(), "r");
        char code[16] = {};
        if (p) {
            if (!fgets(code, sizeof code, p))
                code[0] = 0;
            pclose(p);
        }
        return {atoi(code), test_read_file(out)};
    }

    // Polls every 200 ms, five tries a second, so the default waits up to 40 s. Any non-200
    // answer, including 0 from a failed curl, keeps waiting.
    bool wait_for_service(int seconds = 40)
    {
        for (int k = 0; k < seconds * 5; k++) {
            if (get("api.cgi?status.json").status == 200)
                return true;
            usleep(200000);
        }
        return false;
    }

    /* Waits until the service runs as another process than old. */
    int wait_new_service(int old, int seconds = 40)
    {
        for (int k = 0; k < seconds * 5; k++) {
            int now = pid_in(root_ + "/var/run/viru.pid");
            if (now > 0 && now != old && get("api.cgi?status.json").status == 200)
                return now;
            usleep(200000);
        }
        return 0;
    }

    // Runs the accounts CGI directly with its environment and the password "pw-" plus the name.
    // The account counts as made when the output contains "Created", since `grep -q` then exits 0.
    bool add_account(const std::string &name, const std::string &sgrp)
    {
        std::string cmd = "VIRU_ROOT='" + root_ + "' QUERY_STRING='action=add&user=" + name + "&pwd=pw-" + name +
                          "&grp=users&sgrp=" + sgrp + "&comment=' '" + root_ +
                          "/usr/html/orvo-cgi/pwdgrp.cgi' | grep -q Created";
        return system(cmd.c_str()) == 0;
    }
};

// `api.cgi` needs a viewer, `apioperator.cgi` an operator and `apiadmin.cgi` an admin. A wrong or
// empty password, or an empty password for "sdk", gets 401.
TEST_F(Camera, EachPathNeedsAnAccountOfItsLevel)
{
    ASSERT_TRUE(add_account("vera", "viewer"));
    ASSERT_TRUE(add_account("otto", "viewer:operator"));
    struct Case {
        const char *path, *user;
        int status;
    } cases[] = {
        {"api.cgi?status.json", "vera:pw-vera", 200},        {"api.cgi?status.json", "vera:wrong", 401},
        {"api.cgi?status.json", "", 401},                     {"apioperator.cgi?status.json", "vera:pw-vera", 401},
        {"apioperator.cgi?status.json", "otto:pw-otto", 200}, {"apiadmin.cgi?status.json", "otto:pw-otto", 401},
        {"apiadmin.cgi?status.json", "boss:Boss-pass.1", 200}, {"apiadmin.cgi?status.json", "", 401},
        {"apioperator.cgi?status.json", "sdk:", 401},         {"index.html", "vera:pw-vera", 200},
    };
    for (const Case &c : cases)
        EXPECT_EQ(get(c.path, c.user).status, c.status) << c.path << " as " << c.user;
}

TEST_F(Camera, JsonPagesAreWellFormed)
{
    for (const char *page : {"status.json", "params.json", "errors.json"}) {
        Response r = get(std::string("api.cgi?") + page);
        EXPECT_EQ(r.status, 200) << page;
        cJSON *doc = cJSON_Parse(r.body.c_str());
        EXPECT_NE(doc, nullptr) << page << ": " << r.body;
        cJSON_Delete(doc);
    }
    cJSON *params = cJSON_Parse(get("api.cgi?params.json").body.c_str());
    cJSON *counter = cJSON_GetObjectItemCaseSensitive(params, "Counter");
    // The counter name from the parameter file written in `SetUp` shows up as `Counter.Name`.
    EXPECT_STREQ(cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(counter, "Name")), "Checkout");
    cJSON_Delete(params);
}

TEST_F(Camera, SetparamsNeedsTheOperatorPathAndRestartsTheService)
{
    int nginx = pid_in(root_ + "/var/run/nginx.pid"), viru = pid_in(root_ + "/var/run/viru.pid");
    // A setparams request on the viewer path answers 204 and changes nothing, which the last check
    // confirms.
    EXPECT_EQ(get("api.cgi?setparams&Counter.Name=Viewer").status, 204);
    Response r = get("apioperator.cgi?setparams&Counter.Name=Kiosk%201");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "OK\n");
    // An accepted write restarts only the service. nginx keeps its pid, and the new service
    // reports the decoded name "Kiosk 1".
    int next = wait_new_service(viru);
    ASSERT_NE(next, 0) << test_read_file(root_ + "/../framework.log");
    EXPECT_EQ(pid_in(root_ + "/var/run/nginx.pid"), nginx);
    EXPECT_TRUE(alive(nginx));
    EXPECT_NE(get("api.cgi?params.json").body.find("\"Kiosk 1\""), std::string::npos);
    EXPECT_EQ(get("api.cgi?params.json").body.find("Viewer"), std::string::npos);
}

TEST_F(Camera, SecretsStayOutOfLogsAndWorkersRunUnprivileged)
{
    std::string out = root_ + "/../headers";
    // Posts the form and saves the response headers. The system password is then also sent in a
    // query string.
    std::string cmd = "curl -s -m 20 -D '" + out + "' -o /dev/null -u boss:Boss-pass.1 --data "
                      "'Counter.Name=Posted+form&Environment.SysPwd=Secret-42' '" + base_ + "apioperator.cgi?setparams'";
    ASSERT_EQ(system(cmd.c_str()), 0);
    std::string headers = test_read_file(out);
    EXPECT_NE(headers.find(" 200 "), std::string::npos) << headers;
    EXPECT_NE(headers.find("X-Content-Type-Options: nosniff"), std::string::npos) << headers;
    EXPECT_EQ(get("apioperator.cgi?setparams&Environment.SysPwd=Query-secret-7").status, 200);
    // An unknown page answers 204.
    EXPECT_EQ(get("api.cgi?nosuch.json&x=1").status, 204);

    std::string access = test_read_file(root_ + "/var/log/nginx/access.log");
    EXPECT_NE(access.find("POST /local/viru/apioperator.cgi"), std::string::npos) << access;
    // The POST is logged, but neither secret value nor the word "setparams" appears in the access
    // log.
    for (const char *secret : {"Secret-42", "Query-secret-7", "setparams"})
        EXPECT_EQ(access.find(secret), std::string::npos) << secret;
    struct stat st;
    ASSERT_EQ(stat((root_ + "/var/log/nginx/access.log").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    ASSERT_EQ(stat((root_ + "/usr/local/packages/viru/localdata/params.meta").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The socket mode and worker user are only checked when running as root. `ps --ppid` lists
    // nginx's children, and only the first line is compared.
    if (getuid() == 0) {
        ASSERT_EQ(stat((root_ + "/var/run/viru.scgi").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0660u);
        std::string workers = "ps -o user= --ppid " + std::to_string(pid_in(root_ + "/var/run/nginx.pid"));
        FILE *p = popen(workers.c_str(), "r");
        char user[64] = {};
        if (p) {
            if (!fgets(user, sizeof user, p))
                user[0] = 0;
            pclose(p);
        }
        EXPECT_EQ(std::string(user), "www-data\n");
    }
    /* A password the user chose is never printed. */
    EXPECT_EQ(test_read_file(root_ + "/../framework.log").find("Boss-pass.1"), std::string::npos);
}

TEST_F(Camera, TheLoginLineComesAgainFramedAfterTheStartUp)
{
    std::string log, frame;
    // Polls the shared log for up to 200 × 100 ms for a line starting with "====".
    for (int k = 0; k < 200 && frame.empty(); k++) {
        log = test_read_file(root_ + "/../framework.log");
        /* (The service's output shares the file: only the frame is looked for.) */
        size_t at = log.find("\n====");
        if (at != std::string::npos)
            frame = log.substr(at);
        else
            usleep(100000);
    }
    ASSERT_FALSE(frame.empty()) << log;
    // The login hint must start right where the frame's opening line ends, so it is the line
    // directly after it.
    EXPECT_EQ(frame.find("\nframework: open " + base_ + "index.html and log in as 'boss' with the password you set\n"),
              frame.find('\n', 1))
        << frame;
    EXPECT_EQ(frame.find("Boss-pass.1"), std::string::npos);
}

TEST_F(Camera, RestartAndRebootDoWhatTheySay)
{
    int viru = pid_in(root_ + "/var/run/viru.pid");
    // The restart page on the viewer path answers 204. Only the operator path restarts the
    // service.
    EXPECT_EQ(get("api.cgi?restart").status, 204);
    Response r = get("apioperator.cgi?restart");
    EXPECT_NE(r.body.find("Restarting services"), std::string::npos) << r.body;
    viru = wait_new_service(viru);
    ASSERT_NE(viru, 0);

    FILE *f = fopen((root_ + "/tmp/left-from-before").c_str(), "w");
    ASSERT_NE(f, nullptr);
    fclose(f);
    r = get("apiadmin.cgi?reboot");
    EXPECT_NE(r.body.find("Restarting camera."), std::string::npos) << r.body;
    // A reboot restarts the service within 60 s. It also empties the root's `tmp`, which is why
    // the marker file is gone afterwards.
    ASSERT_NE(wait_new_service(viru, 60), 0) << test_read_file(root_ + "/../framework.log");
    EXPECT_NE(access((root_ + "/tmp/left-from-before").c_str(), F_OK), 0);
    EXPECT_EQ(access((root_ + "/tmp/viru-web-running").c_str(), F_OK), 0);
    EXPECT_NE(test_read_file(root_ + "/../framework.log").find("rebooting the emulated camera"), std::string::npos);
}

TEST_F(Camera, ServiceAccountLogsInWithItsStoredPassword)
{
    // Uses the parameter code in-process on the same root to create the service account. It reads
    // back the stored 20-character password and then releases the parameter and web state.
    test_use_root(root_);
    param_init();
    ASSERT_EQ(param_setup_service_account(), 0);
    std::string pwd = vx_param_get("Environment.SysPwd");
    param_cleanup();
    web_cleanup();
    ASSERT_EQ(pwd.size(), 20u);
    EXPECT_EQ(get("apiadmin.cgi?status.json", "OrvoAnalytics:" + pwd).status, 200);
    // Any other password, even one extending the stored one, is refused.
    EXPECT_EQ(get("apiadmin.cgi?status.json", "OrvoAnalytics:x" + pwd).status, 401);
    /* A new password replaces the old account. */
    std::string cmd = "VIRU_ROOT='" + root_ + "' QUERY_STRING='action=get&group=admin' '" + root_ +
                      "/usr/html/orvo-cgi/pwdgrp.cgi'";
    FILE *p = popen(cmd.c_str(), "r");
    char line[4096] = {};
    std::string listing;
    while (p && fgets(line, sizeof line, p))
        listing += line;
    if (p)
        pclose(p);
    // The admin group must list "sdk" first and end with "boss" followed by the service account.
    EXPECT_NE(listing.find("admin=\"sdk,"), std::string::npos) << listing;
    EXPECT_NE(listing.find(",boss,OrvoAnalytics\""), std::string::npos) << listing;
}

/* A service that cannot start (its video file is missing) is started again
 * after growing pauses, not in a tight loop; SIGTERM ends a pause at once. */
TEST(Framework, BacksOffFromAServiceThatKeepsFailing)
{
    std::string root = test_make_root();
    ASSERT_FALSE(root.empty());
    ASSERT_TRUE(test_set_params(root, "root.viru.Counter0Name=\"Checkout\"\n"));
    std::string log = root + "/../framework.log";
    pid_t fw = fork();
    if (fw == 0) {
        setsid();
        setenv("VIRU_HTTP_PORT", std::to_string(free_port()).c_str(), 1);
        setenv("VIRU_CAPTURE", "file:/nonexistent/queue.avi", 1);
        // The backoff test's supervisor runs without `--first-admin`, and its capture source is a
        // file that does not exist.
        freopen(log.c_str(), "a", stdout); /* both append: neither overwrites the other */
        freopen(log.c_str(), "a", stderr);
        std::string script = std::string(VIRU_SOURCE_DIR) + "/platform/framework/supervise.sh";
        execl(script.c_str(), script.c_str(), root.c_str(), (char *)nullptr);
        _exit(127);
    }
    ASSERT_GT(fw, 0);
    bool second = false;
    // Waits up to 60 s for the second pause to be announced. That pause is 10 s, after a first
    // pause of 5 s.
    for (int k = 0; k < 600 && !second; k++) {
        usleep(100000);
        second = test_read_file(log).find("starting it again in 10 s") != std::string::npos;
    }
    std::string text = test_read_file(log);
    EXPECT_TRUE(second) << text;
    EXPECT_NE(text.find("starting it again in 5 s"), std::string::npos) << text;
    EXPECT_NE(text.find("cannot read \"/nonexistent/queue.avi\""), std::string::npos) << text;
    size_t starts = 0;
    // `at++` moves past each match so the same start line is not counted twice.
    for (size_t at = 0; (at = text.find("framework: starting viru", at)) != std::string::npos; at++)
        starts++;
    // The log is read just after the 10 s pause is announced. Only two starts have happened at
    // that point, and a third would mean no pause was taken.
    EXPECT_EQ(starts, 2u) << text;

    kill(fw, SIGTERM);
    int status = 0, waited = 0;
    while (waitpid(fw, &status, WNOHANG) == 0 && waited++ < 50)
        usleep(100000);
    // SIGTERM must end the running pause and the supervisor within 50 × 100 ms = 5 s.
    EXPECT_LT(waited, 50) << "the framework did not stop within 5 s of SIGTERM";
    if (waited >= 50) {
        kill(fw, SIGKILL);
        waitpid(fw, &status, 0);
    }
    // nginx is killed here in case the supervisor left it behind.
    int nginx = pid_in(root + "/var/run/nginx.pid");
    if (alive(nginx))
        kill(nginx, SIGKILL);
}

} // namespace
