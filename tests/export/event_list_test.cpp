/* The day's queue events: trigger firings read from the camera's event log
 * and joined into runs while a queue stays long. */
#include "export/event_list.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Builds one log line: a JSON record with the given kind, a topic list that starts with the host
// entry and goes on with `topic`, and `at` as the timestamp data.
std::string firing(const char *topic, long at, const char *kind = "event")
{
    return std::string(R"({"time":"x","pid":1,"kind":")") + kind +
           R"(","declaration":1,"stateless":true,"topic":[{"key":"topic0","namespace":"tnsorvo","value":"DeviceApplicationHost"},)" +
           topic + R"(],"data":[{"key":"timestamp","namespace":null,"type":"int","value":)" + std::to_string(at) +
           "}]}\n";
}

// Only "event" lines whose topics name a QueueEvent trigger with a plain number are read, in
// either the one-topic or the two-topic form. The declaration line, non-JSON text, EmptyRegion1,
// another application's trigger, "Trigger2x" and "Trigger11" are all skipped.
TEST(EventList, OnlyTriggerFiringsOfTheQueueEventsAreRead)
{
    const char *one = R"({"key":"topic1","namespace":"tnsorvo","value":"QueueEvent-Trigger3"})";
    const char *two = R"({"key":"topic1","value":"QueueEvent"},{"key":"topic2","value":"Trigger10"})";
    std::string log = firing(one, 1000, "declaration") + firing(one, 1005) + "not json Trigger\n" +
                      firing(two, 1010) + firing(R"({"key":"topic1","value":"QueueEvent-EmptyRegion1"})", 1020) +
                      firing(R"({"key":"topic1","value":"OtherApp-Trigger1"})", 1030) +
                      firing(R"({"key":"topic1","value":"QueueEvent-Trigger11"})", 1040) +
                      firing(R"({"key":"topic1","value":"QueueEvent-Trigger2x"})", 1050);
    std::vector<event_firing> f = event_list_firings(log);
    ASSERT_EQ(f.size(), 2u);
    EXPECT_EQ(f[0].trigger, 3);
    EXPECT_EQ(f[0].at, 1005);
    EXPECT_EQ(f[1].trigger, 10);
    EXPECT_EQ(f[1].at, 1010);
}

TEST(EventList, RepeatsWithinTheTriggersWaitJoinIntoOneEvent)
{
    // Each trigger number indexes its wait in seconds: trigger 1 waits 60, trigger 2 waits 5, and
    // all others 0.
    int seconds[11] = {0, 60, 5};
    std::vector<event_firing> f = {
        {1, 1000}, {2, 1002}, {1, 1060}, {1, 1125}, /* trigger 1 fires every wait: one run */
        {2, 1020},                                  /* 18 s after: a new run of trigger 2 */
        {1, 1300},                                  /* after a pause: a new run */
        {1, 5000},                                  /* outside the day */
    };
    // Each run starts at its first firing minus the trigger's wait (1000 − 60 = 940, 1002 − 5 =
    // 997) and ends at its last firing. The firing at 5000 lies past the day's end of 4000 and is
    // dropped. Runs come out ordered by start, even though the firings were given unsorted.
    std::vector<event_run> runs = event_list_runs(f, 900, 4000, seconds);
    ASSERT_EQ(runs.size(), 4u);
    struct Want {
        int trigger;
        time_t start, end;
        int firings;
    } want[] = {{1, 940, 1125, 3}, {2, 997, 1002, 1}, {2, 1015, 1020, 1}, {1, 1240, 1300, 1}};
    for (size_t k = 0; k < runs.size(); k++) {
        EXPECT_EQ(runs[k].trigger, want[k].trigger) << k;
        EXPECT_EQ(runs[k].start, want[k].start) << k;
        EXPECT_EQ(runs[k].end, want[k].end) << k;
        EXPECT_EQ(runs[k].firings, want[k].firings) << k;
    }
}

} // namespace
