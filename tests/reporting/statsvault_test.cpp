/* The camera's own statistics-server reporter against the statsvault
 * program: the version gate passes, documents are stored, and the next pass
 * starts at the server's last-saved time. */
#include "reporting/report_support.h"
#include "reporting/reporter.h"
#include "reporting/webreport.h"

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

class CameraReporter : public ReportStoreTest {
protected:
    void TearDown() override
    {
        doquit_ = 1;
        vx_reporter_shutdown();
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
        ReportStoreTest::TearDown();
    }
    /* Starts the server on a fresh SQLite database with folder "shop". */
    int serve()
    {
        const std::string program = std::string(VIRU_BUILD_DIR) + "/statsvault/statsvault";
        std::string dir = test_temp_dir(), db = dir + "/sv.db", ready = dir + "/ready";
        std::string add = "printf 'pw of shop\\n' | '" + program + "' folder add shop --db '" + db + "' >/dev/null 2>&1";
        if (system(add.c_str()) != 0)
            return 0;
        pid_ = fork();
        if (pid_ == 0) {
            int fd = open((dir + "/server.log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            dup2(fd, 1);
            dup2(fd, 2);
            execl(program.c_str(), program.c_str(), "serve", "--db", db.c_str(), "--port", "0", "--ready-file",
                  ready.c_str(), (char *)nullptr);
            _exit(127);
        }
        for (int k = 0; k < 600; k++) {
            std::string text = test_read_file(ready);
            if (!text.empty())
                return std::stoi(text);
            usleep(50000);
        }
        return 0;
    }
    pid_t pid_ = -1;
    std::atomic<int> doquit_{0};
};

TEST_F(CameraReporter, StoresDocumentsAndResumesAtTheLastSavedTime)
{
    int port = serve();
    ASSERT_NE(port, 0);
    /* Near the real time: the server keeps only recent data. */
    time_t now = time(nullptr) / 3600 * 3600;
    fake_clock_set(now);
    put_minutes(now - 3 * 3600, 150);
    set("WebReportUpload.Enabled", "1");
    set("WebReportUpload.Url", ("http://127.0.0.1:" + std::to_string(port)).c_str());
    set("WebReportUpload.User", "shop");
    set("WebReportUpload.Pass", "pw of shop");
    webreport_recheck();
    vx_reporter_init(&doquit_);
    ASSERT_EQ(webreport_init(store_.get()), 0);
    /* The next pass starts where the server holds data: after the last
     * minute stored (or at it, for a server that counts it inclusive). */
    const uint32_t last = (uint32_t)(now - 3 * 3600 + 149 * 60);
    const std::string after = "Running report for " + std::to_string(last + 60) + " ",
                      at = "Running report for " + std::to_string(last) + " ";
    bool resumed = false;
    for (int k = 0; k < 100 && !resumed; k++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        fake_clock_set(now + 60 * (k + 1));
        vx_reporter_wake();
        std::string text = log();
        resumed = text.find(after) != std::string::npos || text.find(at) != std::string::npos;
    }
    EXPECT_TRUE(resumed);
    EXPECT_EQ(log().find("Wrong version of StatsVault"), std::string::npos);
}

} // namespace
