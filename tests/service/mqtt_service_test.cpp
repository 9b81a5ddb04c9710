/* The service and a real MQTT broker: viru on the synthetic camera under a
 * fresh root publishes to Debian's mosquitto on a loopback port; a
 * subscriber to "#" sees availability, the discovery configs, the three
 * regions' retained values and the trigger events, every trigger event once
 * and in order across a broker outage, and the last will when the service
 * is killed. */
#include "reporting/mqtt_broker.h"
#include "support/testroot.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

pid_t start_service(const std::string &root)
{
    pid_t pid = fork();
    if (pid == 0) {
        setenv("VIRU_ROOT", root.c_str(), 1);
        setenv("VIRU_CAPTURE", "synthetic", 1);
        int o = open((root + "/../stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(o, 1);
        dup2(o, 2);
        if (chdir((root + "/usr/local/packages/viru").c_str()) != 0)
            _exit(120);
        execl("./viru", "viru", (char *)nullptr);
        _exit(121);
    }
    return pid;
}

/* The numbers after "key":N in the lines of text that hold line_has and
 * kind (trigger times of events.log, "timestamp" of the MQTT events). */
std::vector<long> numbers_after(const std::string &text, const std::string &key, const std::string &line_has,
                                const std::string &kind = "")
{
    std::vector<long> out;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(start, end - start);
        size_t at = line.find(key);
        if (line.find(line_has) != std::string::npos && line.find(kind) != std::string::npos && at != std::string::npos)
            out.push_back(strtol(line.c_str() + at + key.size(), nullptr, 10));
        start = end + 1;
    }
    return out;
}

/* Trigger 1's events: the ones the camera's event log holds as sent (its
 * declaration is a line too), and the raise times the subscriber received. */
std::vector<long> logged_triggers(const std::string &root)
{
    return numbers_after(test_read_file(root + "/var/log/events.log"), "\"key\":\"timestamp\",\"namespace\":null,\"type\":\"int\",\"value\":",
                         "QueueEvent-Trigger1\"", "\"kind\":\"event\"");
}

std::vector<long> received_triggers(const std::vector<mqtt_seen> &all, const std::string &prefix)
{
    std::string text;
    for (const mqtt_seen &m : all)
        if (m.topic == prefix + "/event")
            text += m.payload + "\n";
    return numbers_after(text, "\"timestamp\":", "\"event\":\"trigger\"");
}

TEST(ServiceMqtt, PublishesToABrokerAndKeepsEventsAcrossAnOutage)
{
    if (!mqtt_broker::installed())
        GTEST_SKIP() << "mosquitto is not installed";
    mqtt_broker broker;
    ASSERT_TRUE(broker.start());
    mqtt_listener sub(broker.port());
    ASSERT_TRUE(sub.wait_subscribed(10));

    std::string root = test_make_root();
    ASSERT_FALSE(root.empty());
    /* A trigger that holds whatever the scene does: it fires every few
     * seconds. */
    ASSERT_TRUE(test_set_params(root, "root.viru.Counter0Name=\"Checkout\"\n"
                                      "root.viru.Counter0Events=\"Checkout 1,0,1;\"\n"
                                      "root.viru.Mqtt0Enabled=\"1\"\n"
                                      "root.viru.Mqtt0Url=\"" + broker.url() + "\"\n"));
    std::string serial = "ACCC8E0A1B2C", prefix = "vistrel/" + serial;
    pid_t pid = start_service(root);
    ASSERT_GT(pid, 0);

    /* Within a minute: online, the discovery configs and the three regions. */
    mqtt_seen m;
    ASSERT_TRUE(sub.wait_for(prefix + "/availability", 60, &m)) << test_read_file(root + "/../stdout");
    EXPECT_EQ(m.payload, "online");
    for (int n = 1; n <= 3; n++) {
        std::string k = std::to_string(n);
        EXPECT_TRUE(sub.wait_for("homeassistant/sensor/" + serial + "_" + k + "/people/config", 30)) << n;
        EXPECT_TRUE(sub.wait_for(prefix + "/region/" + k + "/people", 30)) << n;
        EXPECT_TRUE(sub.wait_for(prefix + "/region/" + k + "/heat", 30)) << n;
    }
    EXPECT_TRUE(sub.wait_for("homeassistant/binary_sensor/" + serial + "_trigger1/state/config", 5, &m));
    EXPECT_NE(m.payload.find("Checkout 1"), std::string::npos) << m.payload;
    ASSERT_TRUE(sub.wait_for(prefix + "/state", 30, &m));
    EXPECT_NE(m.payload.find("\"state\":"), std::string::npos) << m.payload;
    ASSERT_TRUE(sub.wait_until([&](const std::vector<mqtt_seen> &all) { return !received_triggers(all, prefix).empty(); },
                               30))
        << "a trigger event";
    {
        /* The values are retained: a late subscriber has them at once. */
        mqtt_listener late(broker.port());
        ASSERT_TRUE(late.wait_for(prefix + "/region/3/people", 10));
        for (const mqtt_seen &first : late.seen())
            if (first.topic == prefix + "/region/3/people") {
                EXPECT_TRUE(first.retained);
                break;
            }
    }

    /* The broker goes away while triggers fire, and comes back. */
    broker.stop();
    sleep(10);
    size_t raised_in_outage = logged_triggers(root).size();
    ASSERT_TRUE(broker.start());
    /* The trigger keeps firing every 3 s: at some moment the subscriber has
     * as many as the camera's event log, all of them after the outage. */
    std::vector<long> got;
    ASSERT_TRUE(sub.wait_until(
        [&](const std::vector<mqtt_seen> &all) {
            got = received_triggers(all, prefix);
            return got.size() > raised_in_outage && got.size() == logged_triggers(root).size();
        },
        60))
        << broker.log() << testing::PrintToString(got) << testing::PrintToString(logged_triggers(root));
    /* Once each and in order: a lost event leaves a gap of two periods (6 s),
     * a repeated one a step of 0 or back. */
    for (size_t k = 1; k < got.size(); k++) {
        EXPECT_GE(got[k] - got[k - 1], 2) << testing::PrintToString(got);
        EXPECT_LE(got[k] - got[k - 1], 5) << testing::PrintToString(got);
    }

    /* Killed: the broker announces the last will. */
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    EXPECT_TRUE(sub.wait_until(
        [&](const std::vector<mqtt_seen> &all) {
            for (auto it = all.rbegin(); it != all.rend(); ++it)
                if (it->topic == prefix + "/availability")
                    return it->payload == "offline";
            return false;
        },
        30));
}

} // namespace
