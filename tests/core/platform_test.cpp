/* Platform checks: the sanity check's status messages, the capture-mode fix
 * on square-frame models, the analysis frame size per model class, version
 * records, the firmware check and the stream-profile script. */
#include "config/models.h"
#include "core/platform.h"
#include "support/fake_clock.h"
#include "support/param_root.h"
#include "support/testroot.h"
#include "config/param.h"
#include "web/web.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Every date used in these tests goes through local_moment with the same last argument, 12, so the
// steps differ only in year, month and day.
time_t local_date(int year, int month, int day)
{
    return local_moment(year, month, day, 12);
}

// Every field starts at -9, a value the parser is never expected to write. A field that a failed
// parse leaves untouched therefore stays visible as -9. The struct is returned whatever the
// parser's return code.
platform_version version(const char *text)
{
    platform_version v = {-9, -9, -9, -9};
    platform_version_parse(text, &v);
    return v;
}

class PlatformTest : public ParamRootTest {
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(ParamRootTest::SetUp());
        // The clock is frozen at a plausible local date, so the time check passes until a step
        // moves the clock away.
        fake_clock_install(fake_zone::local, fake_sleep::frozen, local_date(2024, 3, 15));
    }
};

// The steps add up: each one changes one setting on top of all earlier ones. For example, step 4
// empties the NTP server while the remote service is off, which shows ERROR_NO_NTP. Step 5 turns
// the remote service on and the message goes. Step 6 turns it off and the message returns. Step 7
// sets a volatile server, which counts as a server, and the message goes again.
TEST_F(PlatformTest, SanityMessagesFollowTheCameraSettings)
{
    /* Each step changes one setting; the messages then shown must be exactly
     * the expected ones. */
    struct Step {
        // For clock steps the clock is set to 1 November of the year given in `value`, parsed with
        // atoi.
        const char *name, *value; /* null name: change the clock to `value` years */
        bool time_wrong, no_ntp, rotated;
    } steps[] = {
        {"root.Time.SyncSource", "NTP", false, false, false}, /* the profile: NTP server set */
        {nullptr, "2017", true, false, false},
        {nullptr, "2024", false, false, false},
        {"root.Time.NTP.Server", "", false, true, false},      /* NTP without any server, no remote service */
        {"root.RemoteService.Enabled", "yes", false, false, false},
        {"root.RemoteService.Enabled", "no", false, true, false},
        {"root.Time.NTP.VolatileServer", "10.0.0.1", false, false, false},
        {"root.Time.SyncSource", "None", false, true, false},  /* servers do not count without NTP */
        {"root.Time.SyncSource", "NTP", false, false, false},
        {"root.Image.I0.Appearance.Rotation", "180", false, false, true},
        {"root.Image.I0.Appearance.Rotation", "0", false, false, false},
        {"root.Image.I0.Appearance.MirrorEnabled", "yes", false, false, true},
        {"root.Image.I0.Appearance.MirrorEnabled", "no", false, false, false},
    };
    for (const Step &s : steps) {
        if (s.name)
            set(s.name, s.value);
        else
            fake_clock_set(local_date(atoi(s.value), 11, 1));
        std::string what = std::string(s.name ? s.name : "clock year") + "=" + s.value;
        // The return stays 0 in every step, so the time, NTP and rotation messages are warnings
        // and never fail the check.
        EXPECT_EQ(platform_sanity_check(), 0) << what;
        EXPECT_EQ(error_shown("ERROR_TIME_IS_WRONG"), s.time_wrong) << what;
        EXPECT_EQ(error_shown("ERROR_NO_NTP"), s.no_ntp) << what;
        EXPECT_EQ(error_shown("ERROR_IMAGE_IS_ROTATED"), s.rotated) << what;
        EXPECT_FALSE(error_shown("ERROR_SANE_CHECK")) << what;
    }
}

// Emptying any one of these parameters makes the check return -1 and show ERROR_SANE_CHECK.
// Restoring the saved value brings the return back to 0 and clears the message.
TEST_F(PlatformTest, MissingCameraParametersFailTheCheckUntilTheyReturn)
{
    const char *needed[] = {"root.Time.SyncSource", "root.Image.I0.Appearance.Rotation",
                            "root.Image.I0.Appearance.MirrorEnabled"};
    for (const char *name : needed) {
        // The old value is held in a std::string before the parameter is overwritten, so the
        // restore uses this saved copy.
        std::string old = vx_param_get(name);
        set(name, "");
        EXPECT_EQ(platform_sanity_check(), -1) << name;
        EXPECT_TRUE(error_shown("ERROR_SANE_CHECK")) << name;
        set(name, old.c_str());
        EXPECT_EQ(platform_sanity_check(), 0) << name;
        EXPECT_FALSE(error_shown("ERROR_SANE_CHECK")) << name;
    }
}

// Capture mode is reset to "2" before each model. Only the two square-frame models end at "1". The
// "-E" variant is still recognised as its model.
TEST_F(PlatformTest, SquareFrameModelsGetAWorkingCaptureMode)
{
    struct Case {
        const char *model, *mode_after;
    } cases[] = {
        {"Q1615", "2"},    /* other models keep theirs */
        {"VB4100", "2"},
        {"VQ6100", "1"},   /* square-frame model A */
        {"VQ6200-E", "1"}, /* square-frame model B, a variant */
    };
    for (const Case &c : cases) {
        set("root.ImageSource.I0.Sensor.CaptureMode", "2");
        EXPECT_EQ(platform_sanity_check_model(c.model), 0) << c.model;
        EXPECT_STREQ(vx_param_get("root.ImageSource.I0.Sensor.CaptureMode"), c.mode_after) << c.model;
    }
}

// Heights come per model class and aspect. For example, VW5100 gives 360 at 16_9 and 480 at 4_3.
// "VQ61", a prefix of a known number, matches nothing, and like the empty model it gets 360.
TEST(PlatformFrame, AnalysisHeightPerModelClass)
{
    struct Case {
        const char *model, *aspect;
        int height;
    } cases[] = {
        {"VQ6100", "16_9", 640}, {"VQ6200", "4_3", 640},  {"VB4100", "16_9", 480},
        {"VW5100", "16_9", 360}, {"VW5100", "4_3", 480},  {"Q1615", "undef", 480},
        {"VD3200", "16_9", 360}, {"", "16_9", 360},       {"VQ61", "16_9", 360}, /* only a prefix of a number */
    };
    for (const Case &c : cases)
        EXPECT_EQ(models_frame_height_for(c.model, c.aspect), c.height) << c.model << " " << c.aspect;
    // An unknown model has no entry, and models_find returns null for it.
    EXPECT_EQ(models_class_of("VD3300"), MODELS_FIRMWARE_CHECK);
    EXPECT_EQ(models_find("XQ6100"), nullptr);
}

// Absent trailing fields become -1. Fields past the fourth, and any suffix, are ignored, so
// "1.2.3.4.5-beta" gives 1.2.3.4. Text with no leading number returns 1 and sets every field to
// -1. An empty string returns 1 and leaves the struct as it was.
TEST(PlatformVersion, ParseFillsAbsentFields)
{
    struct Case {
        const char *text;
        int rc;
        platform_version want;
    } cases[] = {
        {"6.15.1.123", 0, {6, 15, 1, 123}},
        {"6.15.2", 0, {6, 15, 2, -1}},
        {"9.80", 0, {9, 80, -1, -1}},
        {"7", 0, {7, -1, -1, -1}},
        {"1.2.3.4.5-beta", 0, {1, 2, 3, 4}},
        {"beta", 1, {-1, -1, -1, -1}},
        {"", 1, {-9, -9, -9, -9}}, /* unchanged */
    };
    for (const Case &c : cases) {
        platform_version v = {-9, -9, -9, -9};
        EXPECT_EQ(platform_version_parse(c.text, &v), c.rc) << c.text;
        EXPECT_EQ(v.major, c.want.major) << c.text;
        EXPECT_EQ(v.minor, c.want.minor) << c.text;
        EXPECT_EQ(v.micro, c.want.micro) << c.text;
        EXPECT_EQ(v.build, c.want.build) << c.text;
    }
}

// compare returns 1 when a is older than b and -1 when a is newer. A field of -2 on either side is
// a wildcard: it ends the comparison as equal, but only after the earlier fields are equal, so
// {6,-2} against {7,…} is still decided by the major. -1 for an absent field compares as an
// ordinary number below 0.
TEST(PlatformVersion, CompareValidAndText)
{
    struct Case {
        platform_version a, b;
        int cmp; /* compare(a, b); compare(b, a) gives -cmp */
    } cases[] = {
        {{6, 15, 1, 123}, {6, 15, 1, 123}, 0},
        {{6, 15, 1, 123}, {6, 15, 2, -1}, 1},   /* older */
        {{6, 16, 0, 0}, {6, 15, 9, 9}, -1},     /* newer */
        {{6, 15, 1, 123}, {6, 15, 1, -2}, 0},   /* wildcard build */
        {{6, 15, 1, 123}, {6, -2, 9, 9}, 0},    /* a wildcard decides before later fields */
        {{6, -2, 0, 0}, {7, 0, 0, 0}, 1},       /* the major decides before the wildcard */
        {{6, 15, -1, -1}, {6, 15, 0, -1}, 1},   /* absent counts as -1 */
        {{-1, -1, -1, -1}, {0, 0, 0, 0}, 1},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(platform_version_compare(&c.a, &c.b), c.cmp);
        // Swapping the arguments must negate the result in every case.
        EXPECT_EQ(platform_version_compare(&c.b, &c.a), -c.cmp);
    }

    // A -1 field ends the text, and a -2 field prints as "*" and ends it. All -1 gives an empty
    // string.
    struct Text {
        platform_version v;
        const char *text;
    } texts[] = {
        {{6, 15, 1, 123}, "6.15.1.123"},
        {{6, 15, -2, -1}, "6.15.*"},
        {{9, -1, -1, -1}, "9"},
        {{-1, -1, -1, -1}, ""},
        {{2147483647, 2147483647, 1, 1}, "2147483647"}, /* the rest does not fit in 20 bytes */
    };
    for (const Text &t : texts) {
        char buf[20];
        // The buffer is filled with 'x' so that STREQ passes only if the function writes its own
        // terminator.
        memset(buf, 'x', sizeof buf);
        EXPECT_EQ(platform_version_text(&t.v, buf, sizeof buf), buf);
        EXPECT_STREQ(buf, t.text);
        EXPECT_STREQ(platform_version_text(&t.v, nullptr, 0), t.text);
        // A version is valid exactly when its major is not -1.
        EXPECT_EQ(platform_version_valid(&t.v), t.v.major != -1);
    }
    // Only whole fields that fit are written. "6.15" needs 5 bytes, but tiny holds 4, so the text
    // is "6". In the same way, "2147483647.2147483647" needs 22 bytes against 20, so only the
    // first field is written.
    char tiny[4];
    platform_version v = {6, 15, 1, 2};
    EXPECT_STREQ(platform_version_text(&v, tiny, sizeof tiny), "6");
}

// Only VD3300, a firmware-check model, on 6.15.1.x has counting disabled, and only that case shows
// INVALID_FIRMWARE_VERSION. Other models, and other firmware versions, leave counting on.
TEST_F(PlatformTest, FirmwareCheckDisablesCountingOnlyOn6151OfCheckedModels)
{
    struct Case {
        const char *model, *firmware;
        int disabled;
    } cases[] = {
        {"VD3100", "6.15.2", 0},
        {"VD3200", "6.14.1.123", 0},
        {"Q1615", "6.15.1.123", 0}, /* not a firmware-check model */
        {"VD3300", "6.15.1.123", 1},
    };
    // Pending change notices are drained first, so the final param_changed() of 0 shows that
    // disabling counting raised no notice.
    while (param_changed()) {
    }
    for (const Case &c : cases) {
        platform_version fw = version(c.firmware);
        EXPECT_EQ(platform_firmware_check(c.model, &fw), c.disabled) << c.model << " " << c.firmware;
        EXPECT_STREQ(vx_param_get("Counter.Enabled"), c.disabled ? "0" : "1") << c.model << " " << c.firmware;
        EXPECT_EQ(error_shown("INVALID_FIRMWARE_VERSION"), c.disabled == 1) << c.model << " " << c.firmware;
    }
    EXPECT_EQ(param_changed(), 0) << "disabling is written without sync";
}

TEST_F(PlatformTest, StreamProfileScriptStatusReachesTheUser)
{
    // The script path is under the test root, which is where platform_stream_profile runs its
    // script from.
    std::string script = root_ + "/usr/local/packages/riri/install_stream_profile.sh";
    std::string messages = root_ + "/var/log/messages";
    EXPECT_EQ(platform_stream_profile(), 0);
    EXPECT_FALSE(error_shown("ERROR_FAILED_TO_CREATE_STREAM_PROFILE"));
    /* The script's output reaches the system log through the root's logger. */
    EXPECT_NE(test_read_file(messages).find("install_stream_profile: creating stream profile 640 480"),
              std::string::npos);

    /* A failing script is reported even though its output goes through a pipe. */
    ASSERT_EQ(system(("printf '#!/bin/sh\\necho no room\\nexit 1\\n' > '" + script + "'").c_str()), 0);
    // The replacement script prints one line and exits 1. The logged error code 256 is the raw
    // wait status of that exit (1 << 8), not the exit code itself.
    EXPECT_NE(platform_stream_profile(), 0);
    EXPECT_TRUE(error_shown("ERROR_FAILED_TO_CREATE_STREAM_PROFILE"));
    std::string log = test_read_file(messages);
    EXPECT_NE(log.find("platform: Failed to create stream profile, with error code 256"), std::string::npos);
    // The script's own output line also reaches the log, after a tag ending in ']'.
    EXPECT_NE(log.find("]: no room"), std::string::npos);
}

} // namespace
