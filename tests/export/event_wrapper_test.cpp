/* vx_event: topics of declared events, values of every type, trigger time
 * stamps from the service clock, failures logged once. */
#include "common/vx_clock.h"
#include "export/vx_event.h"
#include "support/fake_clock.h"
#include "support/testroot.h"

#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

using json_ptr = std::unique_ptr<cJSON, decltype(&cJSON_Delete)>;

// Looks keys up case-sensitively, so a key spelled with different case counts as missing; the
// cJSON getters used on the result then see null.
const cJSON *item(const cJSON *o, const char *name)
{
    return cJSON_GetObjectItemCaseSensitive(o, name);
}

// Each test gets a fresh root, a fake clock and an event system started under the default word
// "viru". TearDown shuts the events down before handing vx_clock_set a null pointer.
class EventWrapper : public testing::Test {
protected:
    void SetUp() override
    {
        root_ = test_make_root();
        ASSERT_FALSE(root_.empty());
        test_use_root(root_);
        // The clock starts at 1700000000 and moves only when a test sets or advances it. The
        // trigger test relies on that exact value for its declaration stamp.
        fake_clock_install(fake_zone::utc, fake_sleep::frozen, 1700000000);
        // "viru" becomes the topic word whenever the caller gives none: a null or empty word
        // yields "viru-EmptyRegion2" and "viru-aBC" below.
        ASSERT_EQ(vx_event_init("viru"), 0);
    }
    void TearDown() override
    {
        vx_event_cleanup();
        vx_clock_set(nullptr);
    }
    // Parses every line of events.log. A line that fails to parse fails the test but still takes
    // its slot as null, so positions counted from the end still match the log.
    std::vector<json_ptr> lines()
    {
        std::vector<json_ptr> out;
        std::istringstream in(test_read_file(root_ + "/var/log/events.log"));
        for (std::string line; std::getline(in, line);) {
            out.emplace_back(cJSON_Parse(line.c_str()), cJSON_Delete);
            EXPECT_NE(out.back().get(), nullptr) << line;
        }
        return out;
    }
    std::string messages() { return test_read_file(root_ + "/var/log/messages"); }
    // The second topic entry holds the "word-Name" string that identifies the event.
    static std::string topic1(const cJSON *line)
    {
        return cJSON_GetStringValue(item(cJSON_GetArrayItem(item(line, "topic"), 1), "value"));
    }
    // The first element of "data" carries the key, type and value of the event.
    static const cJSON *data(const cJSON *line) { return cJSON_GetArrayItem(item(line, "data"), 0); }
    std::string root_;
};

// The name is camel-cased: blanks are dropped and the letter after them is upper-cased. A run of
// blanks counts as one, and the first letter keeps its case, so "a b  c" becomes "aBC".
TEST_F(EventWrapper, TopicJoinsTheTopicWordAndTheCamelCasedName)
{
    struct Case {
        const char *word, *name, *topic1;
    } cases[] = {
        {"QueueEvent", "Queue full", "QueueEvent-QueueFull"},
        {"QueueEvent", "Trigger1", "QueueEvent-Trigger1"},
        {nullptr, "EmptyRegion2", "viru-EmptyRegion2"}, /* no word: the default */
        {"", "a b  c", "viru-aBC"},
    };
    int v = 1;
    for (const Case &c : cases) {
        // The declaration line is in the log as soon as vx_event_declare returns, so the event can
        // be freed before the log is read.
        vx_event_t *ev = vx_event_declare(c.word, c.name, "n", VX_EVENT_TYPE_INT, &v, 0);
        ASSERT_NE(ev, nullptr) << c.name;
        vx_event_free(ev);
        auto l = lines();
        ASSERT_FALSE(l.empty());
        // The first topic entry is the same for every word: value "DeviceApplicationHost" in
        // namespace "tnsorvo".
        const cJSON *topic0 = cJSON_GetArrayItem(item(l.back().get(), "topic"), 0);
        EXPECT_STREQ(cJSON_GetStringValue(item(topic0, "value")), "DeviceApplicationHost");
        EXPECT_STREQ(cJSON_GetStringValue(item(topic0, "namespace")), "tnsorvo");
        EXPECT_EQ(topic1(l.back().get()), c.topic1);
    }
    std::string log = messages();
    EXPECT_NE(log.find("vx_event: Initialization of events was successful!"), std::string::npos);
    // The registration message shows the topic with the name as given, before camel-casing ("Queue
    // full", not "QueueFull").
    EXPECT_NE(log.find("vx_event: Registering event QueueEvent-Queue full"), std::string::npos);
    EXPECT_NE(log.find("vx_event: Registering event viru-EmptyRegion2"), std::string::npos);
    EXPECT_NE(log.find("vx_event: default value copied"), std::string::npos);
}

TEST_F(EventWrapper, ValuesOfEachTypeAndTheStoredDefault)
{
    // Bools travel as ints, 1 or 0, and are compared against JSON true/false.
    int i_def = 7, i_new = -3, b_def = 1, b_new = 0;
    double d_def = 1.5, d_new = -0.25;
    struct Case {
        VX_EVENT_TYPE type;
        const void *def, *now;
        const char *type_name;
        size_t size;
    } cases[] = {
        {VX_EVENT_TYPE_INT, &i_def, &i_new, "int", 4},
        {VX_EVENT_TYPE_DOUBLE, &d_def, &d_new, "double", 8},
        {VX_EVENT_TYPE_STRING, "idle", "busy \"now\"", "string", 5},
        {VX_EVENT_TYPE_BOOL, &b_def, &b_new, "bool", 4},
    };
    auto same = [](const Case &c, const cJSON *value, const void *want) {
        switch (c.type) {
        case VX_EVENT_TYPE_INT: return cJSON_GetNumberValue(value) == *(const int *)want;
        case VX_EVENT_TYPE_DOUBLE: return cJSON_GetNumberValue(value) == *(const double *)want;
        case VX_EVENT_TYPE_STRING: return std::string(cJSON_GetStringValue(value)) == (const char *)want;
        case VX_EVENT_TYPE_BOOL: return cJSON_IsBool(value) && (cJSON_IsTrue(value) ? 1 : 0) == *(const int *)want;
        }
        return false;
    };
    for (const Case &c : cases) {
        // The size counts what the value occupies: 4 for int and bool, 8 for double, and for
        // strings the characters plus the terminating NUL ("idle" gives 5).
        EXPECT_EQ(event_value_type_size(c.type, c.def), c.size) << c.type_name;
        vx_event_t *ev = vx_event_declare("QueueEvent", c.type_name, "v", c.type, c.def, 0);
        ASSERT_NE(ev, nullptr) << c.type_name;
        EXPECT_EQ(ev->type, c.type);
        EXPECT_STREQ(ev->key, "v");
        EXPECT_EQ(vx_event_send(ev, c.now), 0);
        EXPECT_EQ(vx_event_send(ev, nullptr), 0); /* resends the default */
        vx_event_free(ev);

        auto l = lines();
        // Each case appends exactly three lines (declaration, send, resend), so the last three
        // belong to the current case.
        ASSERT_GE(l.size(), 3u);
        const cJSON *decl = l[l.size() - 3].get(), *sent = l[l.size() - 2].get(), *resent = l.back().get();
        // Value events are declared stateful, unlike triggers, whose declaration is stateless.
        EXPECT_FALSE(cJSON_IsTrue(item(decl, "stateless")));
        EXPECT_STREQ(cJSON_GetStringValue(item(data(decl), "type")), c.type_name);
        EXPECT_STREQ(cJSON_GetStringValue(item(data(sent), "key")), "v");
        EXPECT_TRUE(same(c, item(data(decl), "value"), c.def)) << c.type_name;
        EXPECT_TRUE(same(c, item(data(sent), "value"), c.now)) << c.type_name;
        EXPECT_TRUE(same(c, item(data(resent), "value"), c.def)) << c.type_name;
    }
}

TEST_F(EventWrapper, TriggersCarryTheTimeOfDeclarationAndOfEachSend)
{
    fake_clock_set(1700000000);
    vx_event_t *ev = vx_event_declare_trigger("QueueEvent", "Trigger1");
    ASSERT_NE(ev, nullptr);
    // The clock moves 65 seconds between declaration and send, so the two stamps can be told
    // apart: 1700000000 and 1700000065.
    fake_clock_advance(65);
    EXPECT_EQ(vx_event_send_trigger(ev), 0);
    vx_event_free(ev);

    auto l = lines();
    ASSERT_EQ(l.size(), 2u);
    // A trigger declaration carries an int "timestamp" holding the time of declaration. Each send
    // carries the time of that send.
    EXPECT_TRUE(cJSON_IsTrue(item(l[0].get(), "stateless")));
    EXPECT_STREQ(cJSON_GetStringValue(item(data(l[0].get()), "key")), "timestamp");
    EXPECT_STREQ(cJSON_GetStringValue(item(data(l[0].get()), "type")), "int");
    EXPECT_EQ(cJSON_GetNumberValue(item(data(l[0].get()), "value")), 1700000000);
    EXPECT_EQ(cJSON_GetNumberValue(item(data(l[1].get()), "value")), 1700000065);
}

TEST_F(EventWrapper, FailuresAreLoggedOnceAndGiveNoEvent)
{
    int v = 1;
    vx_event_t *ev = vx_event_declare("QueueEvent", "EmptyRegion1", "is_empty", VX_EVENT_TYPE_BOOL, &v, 0);
    ASSERT_NE(ev, nullptr);
    size_t before = lines().size();

    vx_event_cleanup(); /* no handler: the send fails */
    // With the event system shut down, a send returns 1 both for a live event and for null, and a
    // declaration returns nullptr. None of them writes to events.log.
    EXPECT_EQ(vx_event_send(ev, &v), 1);
    EXPECT_EQ(vx_event_send(nullptr, &v), 1);
    EXPECT_EQ(vx_event_declare("QueueEvent", "Late", "n", VX_EVENT_TYPE_INT, &v, 0), nullptr);
    vx_event_free(ev);
    EXPECT_EQ(lines().size(), before);

    std::string log = messages();
    EXPECT_NE(log.find("vx_event: Cleanup of events was successful"), std::string::npos);
    size_t n = 0;
    // Each search starts one past the previous match, so every occurrence is counted once. The two
    // counted are the two failed sends.
    for (size_t at = log.find("Failed to send event: "); at != std::string::npos;
         at = log.find("Failed to send event: ", at + 1))
        n++;
    EXPECT_EQ(n, 2u) << log;
    EXPECT_NE(log.find("vx_event: Failed to declare event: "), std::string::npos);
    ASSERT_EQ(vx_event_init("viru"), 0); /* for TearDown */
}

TEST(EventWrapperDeath, UnknownTypeStopsTheProcess)
{
    // The threadsafe style runs the death check in a freshly started copy of the test binary
    // rather than a plain fork.
    testing::FLAGS_gtest_death_test_style = "threadsafe";
    int v = 0;
    // Type value 9 is outside the known types, so the size lookup hits an assertion and the child
    // process dies with "Assertion" in its output.
    EXPECT_DEATH(event_value_type_size((VX_EVENT_TYPE)9, &v), "Assertion");
}

} // namespace
