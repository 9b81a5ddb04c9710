/* The dashboard in headless Chromium (tests/browser/dashboard.test.mjs, with
 * node and the pinned Playwright driver that `./vistrel test` installs):
 * run from here so the statistics server's own test program covers it. It
 * is skipped, and says so, where node, the driver or Chromium is missing. */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <unistd.h>

TEST(SvDashboard, SignsInAndShowsCamerasChartsTotalsAndCsvInChromium)
{
    std::string source = VIRU_SOURCE_DIR, build = VIRU_BUILD_DIR;
    const char *chromium = getenv("VIRU_CHROMIUM");
    if (system("command -v node >/dev/null 2>&1") != 0 ||
        access((source + "/node_modules/playwright-core/package.json").c_str(), R_OK) != 0 ||
        access(chromium ? chromium : "/usr/bin/chromium", X_OK) != 0)
        GTEST_SKIP() << "node, the Playwright driver (npm ci) or Chromium is missing";
    /* Fixed paths of this build only: nothing from outside reaches the shell. */
    std::string cmd = "cd '" + source + "' && VIRU_BUILD_DIR='" + build + "' node --test tests/browser/dashboard.test.mjs";
    EXPECT_EQ(system(cmd.c_str()), 0) << cmd;
}
