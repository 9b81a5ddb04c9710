/* The settings table: every row sound, the package's defaults file made from
 * it, the validators a user's write meets, and the structured parsers the
 * readers share with them. */
#include "config/setting_parse.h"
#include "config/settings.h"
#include "support/param_root.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

TEST(SettingsTable, EveryRowIsSoundAndItsDefaultPassesItsOwnCheck)
{
    size_t count = 0;
    const setting_row *rows = settings_rows(&count);
    ASSERT_EQ(count, (size_t)SETTINGS_COUNT);
    std::set<std::string> names;
    for (size_t k = 0; k < count; k++) {
        const setting_row &r = rows[k];
        SCOPED_TRACE(r.name);
        EXPECT_TRUE(names.insert(r.name).second) << "declared twice";
        EXPECT_EQ(settings_find(r.name), &r);
        bool camera = r.type == SETTING_CAMERA;
        EXPECT_EQ(strncmp(r.name, "root.", 5) == 0, camera) << "camera rows are exactly the root. names";
        EXPECT_EQ((r.flags & SETTING_SECRET_FLAG) != 0, r.type == SETTING_SECRET);
        if (camera) {
            EXPECT_STREQ(settings_refusal(r.name, "x"), "not a setting of this service");
            continue;
        }
        EXPECT_NE(r.flags & SETTING_RESTARTS, 0) << "a change of any of the service's settings restarts it";
        ASSERT_NE(r.def, nullptr);
        EXPECT_EQ(settings_refusal(r.name, r.def), nullptr) << "the factory default is refused: " << r.def;
    }
    EXPECT_EQ(settings_find("Counter.NoSuchThing"), nullptr);
    EXPECT_EQ(settings_schedule(SCHEDULE_STOP, 6), SET_SCHEDULE_LAST);
    EXPECT_STREQ(settings_row(settings_schedule(SCHEDULE_START, 1))->name, "Schedule.StartMo");
}

TEST(SettingsTable, ValidatorsRefuseWhatTheReadersCannotUse)
{
    struct Case {
        const char *name, *value;
        bool taken;
    } cases[] = {
        {"Counter.ConvSpeed", "4", true},
        {"Counter.ConvSpeed", "5", false},
        {"Counter.ConvSpeed", "2x", false},
        {"Counter.Enabled", "1", true},
        {"Counter.Enabled", "yes", false},
        {"Counter.MaxFcnt", "99999999999999999999", false},
        {"Limits.FpsNightLimit", "2.5", true},
        {"Limits.FpsNightLimit", "nan", false},
        {"Interface.HeatOpacity", "101", false},
        {"WebReportUpload.ProxyPort", "65536", false},
        {"Counter.Name", "Lane 2", true},
        {"Counter.Name", "", false},
        {"Counter.Name", "a\nb", false},
        {"Counter.Roi", "", true},
        {"Counter.Roi", "QQ==,#e4572e,1,0-3;Ug==,#17bebb,1;Uw==,#ffc914,1;", true},
        {"Counter.Roi", "QQ==,#e4572e,1,0-3;Ug==", false},
        {"Counter.HeatLimits", "A,4,37;B, 4 ,37;C,4,37", true},
        {"Counter.HeatLimits", "A,4;B,4,37;C,4,37;", false},
        {"Counter.PeopleLimits", "A,1,6,12;B,1,6,12;C,1,6,12;", true},
        {"Counter.PeopleLimits", "A,1,6;B,1,6,12;C,1,6,12;", false},
        {"Counter.Events", "Checkout 1,4,60;\n", true},
        {"Counter.Events", "Checkout 1,4;", false},
        {"Counter.Events", ",4,60;", false},
        {"Counter.Mask", "2,7 9,11", true},
        {"Counter.Mask", "6,1", false},
        {"Schedule.StartMo", "8:30", true},
        {"Schedule.StopMo", "24:00", true},
        {"Schedule.StopMo", "24:30", false},
        {"Schedule.StartMo", "8", false},
        {"Schedule.Holidays", "12-24-2030,12-25-2030;", true},
        {"Schedule.Holidays", "02-30-2026;", false},
        {"Schedule.Holidays", "12-24-2030", false},
        {"WebReportUpload.Url", "https://stats.example.invalid:8443/base", true},
        {"WebReportUpload.Url", "", true},
        {"WebReportUpload.Url", "ftp://stats.example.invalid", false},
        {"WebReportUpload.Url", "http://:80", false},
        {"Httppost.Url", "http://host.invalid:0", false},
        {"Httppost.Url", "http://host.invalid/a b", false},
        {"Httppost.Url", "http://host.invalid/api/", true},
        {"WebReportUpload.Url", "http://[::1]:8090", true},
        {"Camera.AspectRatio", "16_9", true},
        {"Camera.AspectRatio", "3_2", false},
        {"WebReportUpload.Pass", "anything at all", true},
        {"Mqtt.Url", "", true},
        {"Mqtt.Url", "mqtt://127.0.0.1:1883", true},
        {"Mqtt.Url", "mqtts://broker.example.invalid:8883/", true},
        {"Mqtt.Url", "mqtt://[::1]:1883", true},
        {"Mqtt.Url", "mqtt://broker.example.invalid", false},
        {"Mqtt.Url", "http://broker.example.invalid:1883", false},
        {"Mqtt.Url", "mqtt://:1883", false},
        {"Mqtt.Url", "mqtt://host.invalid:70000", false},
        {"Mqtt.Url", "mqtt://host.invalid:1883/topic", false},
        {"Mqtt.Url", "mqtt://user:pw@host.invalid:1883", false},
        {"Mqtt.Topic", "", true},
        {"Mqtt.Topic", "shop/lane 2/", true},
        {"Mqtt.Topic", "   ", false},
        {"Mqtt.Topic", "shop/#", false},
        {"Mqtt.Topic", "shop/+/cam", false},
        {"Mqtt.Topic", "shop\ncam", false},
    };
    for (const Case &c : cases) {
        const char *why = settings_refusal(c.name, c.value);
        EXPECT_EQ(why == nullptr, c.taken) << c.name << "=" << c.value << ": " << (why ? why : "taken");
        if (why) {
            EXPECT_GT(strlen(why), 5u) << "a refusal says why";
        }
    }
}

/* Upload addresses: stored without their trailing "/" (the reporters add
 * their own paths), refused with a reason that names what is wrong. */
TEST(SettingsTable, UploadAddressesAreStoredNormalOrRefusedWithAReason)
{
    struct Case {
        const char *name, *value;
        const char *stored; /* null: refused */
        const char *why;    /* part of the reason */
    } cases[] = {
        {"WebReportUpload.Url", "http://127.0.0.1:8090/", "http://127.0.0.1:8090", nullptr},
        {"WebReportUpload.Url", "HTTPS://Stats.example.invalid/shop//", "https://Stats.example.invalid/shop", nullptr},
        {"WebReportUpload.Url", "http://stats.invalid:8443/base", "http://stats.invalid:8443/base", nullptr},
        {"WebReportUpload.Url", "", "", nullptr},
        {"WebReportUpload.Url", "127.0.0.1:8090", nullptr, "http:// or https://"},
        {"WebReportUpload.Url", "ftp://stats.invalid", nullptr, "http:// or https://"},
        {"WebReportUpload.Url", "http://shop:secret@stats.invalid", nullptr, "User and Password"},
        {"WebReportUpload.Url", "http://stats.invalid/api/", nullptr, "/api"},
        {"WebReportUpload.Url", "http://stats.invalid/base/API", nullptr, "/api"},
        {"WebReportUpload.Url", "http://stats.invalid/index.html", nullptr, "names a page"},
        {"WebReportUpload.Url", "http://stats.invalid/?method=version.get", nullptr, "query"},
        {"WebReportUpload.Url", "http://stats.invalid/a&b", nullptr, "characters"},
        {"WebReportUpload.Url", "http://stats.invalid/a/../b", nullptr, "\"..\""},
        {"WebReportUpload.Url", "http://stats.invalid//b", nullptr, "empty path segment"},
        {"WebReportUpload.Url", "http://stats.invalid:99999", nullptr, "port"},
        {"WebReportUpload.Url", "http://-bad-.invalid", nullptr, "host"},
        {"WebReportUpload.Url", "http:///x", nullptr, "no host"},
        {"Httppost.Url", "http://push.invalid/in/", "http://push.invalid/in", nullptr},
        {"Httppost.Url", "push.invalid/in", nullptr, "http:// or https://"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.name) + "=" + c.value);
        const char *why = settings_refusal(c.name, c.value);
        if (c.stored) {
            EXPECT_EQ(why, nullptr) << why;
            EXPECT_EQ(settings_stored_form(c.name, c.value), c.stored);
        } else {
            ASSERT_NE(why, nullptr);
            EXPECT_NE(std::string(why).find(c.why), std::string::npos) << why;
        }
    }
    /* Other settings are stored as written. */
    EXPECT_EQ(settings_stored_form("Counter.Name", "Lane 2/"), "Lane 2/");
}

/* The heat limits are read by the regions and by the queue events with the
 * same rule, labels included. */
TEST(SettingParse, LimitsGiveValuesAndLabels)
{
    int values[ROI_COUNT][3] = {};
    char labels[ROI_COUNT][LIMITS_LABEL_LEN];
    ASSERT_EQ(parse_limits("Kasse 1, 5 ,60;Kasse 2,10,70;Info,15,80,extra", 2, values, labels), 0);
    EXPECT_STREQ(labels[0], "Kasse 1");
    EXPECT_STREQ(labels[2], "Info");
    EXPECT_EQ(values[0][0], 5);
    EXPECT_EQ(values[2][1], 80);
    EXPECT_EQ(parse_limits("A,1,2;B,1,2;C,1,99999999999", 2, values), -1) << "beyond int";
}

TEST(SettingParse, TriggerEntriesOneAtATime)
{
    const char *p = "Kasse 1,4,60;\n; Kasse 2,x,5;Kasse 3";
    trigger_entry t;
    ASSERT_EQ(parse_trigger_next(&p, &t), 1);
    EXPECT_STREQ(t.name, "Kasse 1");
    EXPECT_TRUE(t.numbers_ok);
    EXPECT_EQ(t.people, 4);
    EXPECT_EQ(t.seconds, 60);
    ASSERT_EQ(parse_trigger_next(&p, &t), 1);
    EXPECT_STREQ(t.name, " Kasse 2");
    EXPECT_FALSE(t.numbers_ok);
    EXPECT_EQ(parse_trigger_next(&p, &t), -1) << "an entry without a comma";
    EXPECT_EQ(parse_trigger_next(&p, &t), 0);
}

class SettingsStore : public ParamRootTest {};

/* The defaults file the build writes from the table is the one the package
 * installs, and a factory reset brings every row back to its default. */
TEST_F(SettingsStore, FactoryDefaultsComeFromTheTable)
{
    std::string built = test_read_file(std::string(VIRU_BUILD_DIR) + "/param.conf.default");
    std::string installed = test_read_file(root_ + "/usr/local/packages/viru/param.conf.default");
    ASSERT_FALSE(built.empty());
    EXPECT_EQ(built, installed);
    std::string written = root_ + "/tmp/defaults";
    ASSERT_EQ(settings_write_defaults(written.c_str()), 0);
    EXPECT_EQ(test_read_file(written), built);

    ASSERT_EQ(vx_param_set_ex("Counter.ConvSpeed", "4", 0), PARAM_OK);
    ASSERT_EQ(vx_param_set_ex("Schedule.StopTu", "18:00", 0), PARAM_OK);
    param_factory_defaults();
    size_t count = 0;
    const setting_row *rows = settings_rows(&count);
    for (size_t k = 0; k < count; k++) {
        if (rows[k].type != SETTING_CAMERA && rows[k].type != SETTING_SECRET) {
            EXPECT_EQ(std::string(settings_text(rows[k].id)), rows[k].def) << rows[k].name;
        }
    }
    EXPECT_EQ(settings_int(SET_COUNTER_CONV_SPEED), 2);
}

} // namespace
