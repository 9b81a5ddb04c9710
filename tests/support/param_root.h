/* param_root: the fixture of tests that need the service's parameter store
 * on a fresh camera root of their own. */
#pragma once

#include "common/vx_clock.h"
#include "support/testroot.h"
#include "config/messages.h"
#include "config/param.h"
#include "core/pages.h"
#include "web/param_pages.h"
#include "web/web.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

/* SetUp lays out a fresh root, points the process at it and opens the
 * parameter store; TearDown restores the system clock and closes the
 * parameter store and the web pages. Suites with set-up of their own call
 * ASSERT_NO_FATAL_FAILURE(ParamRootTest::SetUp()) first and
 * ParamRootTest::TearDown() last. */
class ParamRootTest : public testing::Test {
protected:
    void SetUp() override
    {
        root_ = test_make_root();
        ASSERT_FALSE(root_.empty());
        test_use_root(root_);
        param_init();
        size_t pages = 0;
        const web_page *rows = pages_table(&pages);
        web_set_page_table(rows, pages);
        web_register_param_pages();
    }
    void TearDown() override
    {
        vx_clock_set(nullptr);
        param_cleanup();
        web_cleanup();
    }
    /* Clears the change flag (set by opening the store and by earlier writes). */
    static void drain_param_changes()
    {
        while (param_changed()) {
        }
    }
    /* Writes a parameter without sync; only failure stops the test. The
     * camera's own parameters ("root.") are changed as the camera would
     * change them, since the service may not write them. */
    void set(const char *name, const char *value)
    {
        if (strncmp(name, "root.", 5) == 0) {
            std::string v;
            for (const char *p = value; *p; p++)
                v += (*p == '"' || *p == '\\') ? std::string("\\") + *p : std::string(1, *p);
            ASSERT_TRUE(test_set_params(root_, std::string(name) + "=\"" + v + "\"\n")) << name;
            return;
        }
        ASSERT_NE(vx_param_set_ex(name, value, 0), PARAM_FAILED) << name;
    }
    /* The body a registered page answers to query. */
    static std::string page(const char *name, const std::string &query)
    {
        const api_entry *e = web_find_api(name);
        EXPECT_NE(e, nullptr) << name;
        if (!e)
            return "";
        size_t len = 0;
        const char *body = e->page->handler(e->user, query.c_str(), &len);
        return std::string(body, len);
    }
    /* Whether an error with this code is shown to the user. */
    static bool error_shown(const char *code)
    {
        const char *codes[PARAM_MAX_ERRORS], *texts[PARAM_MAX_ERRORS];
        int n = param_errors(codes, texts, PARAM_MAX_ERRORS);
        for (int k = 0; k < n; k++)
            if (strcmp(codes[k], code) == 0)
                return true;
        return false;
    }
    std::string root_;
};
