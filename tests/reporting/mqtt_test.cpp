/* The MQTT client: its topics, payloads and discovery configs on their own,
 * then against Debian's mosquitto on a loopback port: what a subscriber
 * sees, events kept in order across a broker outage, a full queue, and the
 * settings a broker refuses. */
#include "reporting/mqtt.h"
#include "reporting/mqtt_broker.h"
#include "reporting/web_client.h"

#include "support/param_root.h"

#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

/* A parsed JSON document, freed with the holder. */
struct json {
    // doc is null when the text does not parse; cJSON lookups on null find nothing, so text then
    // gives "" and number -1, and tests assert doc where that matters.
    cJSON *doc;
    explicit json(const std::string &text) : doc(cJSON_Parse(text.c_str())) {}
    ~json() { cJSON_Delete(doc); }
    std::string text(const char *key) const
    {
        const cJSON *v = cJSON_GetObjectItemCaseSensitive(doc, key);
        return cJSON_IsString(v) ? v->valuestring : "";
    }
    double number(const char *key) const
    {
        const cJSON *v = cJSON_GetObjectItemCaseSensitive(doc, key);
        // -1 stands for a missing or non-number key; tests use it to check that a field is absent.
        return cJSON_IsNumber(v) ? v->valuedouble : -1;
    }
};

mqtt_identity identity()
{
    // The display name holds quotes, so every payload built from it must escape them.
    return {"ACCC8E000001", "vistrel/ACCC8E000001", "Lane \"2\"", "M3106", "1.0"};
}

TEST(MqttTopics, DiscoveryAnnouncesPresentRegionsAndRunningTriggersAndRemovesTheRest)
{
    // Region 2 is absent, and any further entries are value-initialized to absent.
    mqtt_region_info regions[MQTT_REGIONS] = {{true, "Kasse \"1\""}, {false, "Kasse 2"}, {true, "Info"}};
    mqtt_trigger_info triggers[] = {{"Kasse", 4, 60}, {"Info", 2, 30}};
    struct Case {
        bool on;
        int ntriggers;
        // Regions come first with two configs each, people then heat, then one per trigger.
        // Regions 1 and 3 give 0,1 and 4,5, and two running triggers add 6 and 7. When on is false
        // every config is empty.
        std::vector<int> announced; /* indexes into the 16 configs */
    } cases[] = {
        {true, 2, {0, 1, 4, 5, 6, 7}},
        {true, 0, {0, 1, 4, 5}},
        {false, 2, {}},
    };
    for (const Case &c : cases) {
        std::vector<mqtt_message> out = mqtt_discovery(identity(), regions, triggers, c.ntriggers, c.on);
        ASSERT_EQ(out.size(), (size_t)(2 * MQTT_REGIONS + MQTT_TRIGGERS));
        for (size_t k = 0; k < out.size(); k++) {
            bool wanted = std::find(c.announced.begin(), c.announced.end(), (int)k) != c.announced.end();
            // Every config is retained, announced or not; an empty retained payload clears what
            // the broker keeps for that topic.
            EXPECT_TRUE(out[k].retain) << out[k].topic;
            EXPECT_EQ(!out[k].payload.empty(), wanted) << out[k].topic << " on=" << c.on;
            if (wanted) {
                json j(out[k].payload);
                ASSERT_NE(j.doc, nullptr) << out[k].payload;
                EXPECT_EQ(j.text("availability_topic"), "vistrel/ACCC8E000001/availability");
                EXPECT_FALSE(j.text("unique_id").empty());
            }
        }
        EXPECT_EQ(out[0].topic, "homeassistant/sensor/ACCC8E000001_1/people/config");
        EXPECT_EQ(out[5].topic, "homeassistant/sensor/ACCC8E000001_3/heat/config");
        EXPECT_EQ(out[6].topic, "homeassistant/binary_sensor/ACCC8E000001_trigger1/state/config");
    }
    std::vector<mqtt_message> out = mqtt_discovery(identity(), regions, triggers, 2, true);
    json people(out[0].payload);
    EXPECT_EQ(people.text("state_topic"), "vistrel/ACCC8E000001/region/1/people");
    EXPECT_EQ(people.text("name"), "Kasse \"1\" people") << "a quote in a name stays inside its string";
    json trigger(out[7].payload);
    EXPECT_EQ(trigger.text("state_topic"), "vistrel/ACCC8E000001/event");
    // Config 7 belongs to the second trigger; its template selects events whose trigger field is 2
    // on the shared event topic.
    EXPECT_NE(trigger.text("value_template").find("value_json.trigger == 2"), std::string::npos);
    EXPECT_EQ(trigger.number("off_delay"), 35);
}

TEST(MqttTopics, EventAndStatePayloads)
{
    mqtt_event ev = {};
    ev.kind = MQTT_EVENT_TRIGGER;
    ev.region = 1;
    ev.trigger = 3;
    // A quote and a newline in the region name must survive JSON encoding and parsing unchanged.
    snprintf(ev.region_name, sizeof ev.region_name, "Kasse \"1\"\n");
    ev.time = 1797152109;
    // The "time" string comes from ev.local, including tm_gmtoff, while ev.time appears as
    // "timestamp". The second case changes only tm_gmtoff, and only the offset in "time" changes.
    ev.local = {};
    ev.local.tm_year = 126;
    ev.local.tm_mon = 11;
    ev.local.tm_mday = 13;
    ev.local.tm_hour = 10;
    ev.local.tm_min = 15;
    ev.local.tm_sec = 9;
    ev.local.tm_gmtoff = 3600;
    json t(mqtt_event_payload(&ev));
    ASSERT_NE(t.doc, nullptr);
    EXPECT_EQ(t.text("event"), "trigger");
    EXPECT_EQ(t.text("region_name"), "Kasse \"1\"\n");
    EXPECT_EQ(t.number("trigger"), 3);
    EXPECT_EQ(t.text("state"), "raised");
    EXPECT_EQ(t.text("time"), "2026-12-13T10:15:09+01:00");
    EXPECT_EQ(t.number("timestamp"), 1797152109);

    ev.kind = MQTT_EVENT_EMPTY;
    ev.empty = true;
    // A negative offset of 5 h 30 min checks the sign and the minutes of the offset.
    ev.local.tm_gmtoff = -(5 * 3600 + 30 * 60);
    json e(mqtt_event_payload(&ev));
    EXPECT_EQ(e.text("event"), "empty");
    EXPECT_EQ(e.text("state"), "empty");
    EXPECT_EQ(e.number("trigger"), -1) << "no trigger number on an empty-region change";
    EXPECT_EQ(e.text("time"), "2026-12-13T10:15:09-05:30");

    const char *codes[] = {"NIGHTERROR"}, *texts[] = {"Night \"mode\"."};
    // Codes and texts are parallel arrays, here of length 1.
    json s(mqtt_state_payload("night mode", codes, texts, 1));
    ASSERT_NE(s.doc, nullptr);
    EXPECT_EQ(s.text("state"), "night mode");
    cJSON *list = cJSON_GetObjectItemCaseSensitive(s.doc, "messages");
    ASSERT_EQ(cJSON_GetArraySize(list), 1);
    EXPECT_STREQ(cJSON_GetObjectItem(cJSON_GetArrayItem(list, 0), "text")->valuestring, "Night \"mode\".");
}

TEST(MqttTopics, PrefixAddressAndTriggerRegion)
{
    std::string prefix;
    // An empty prefix falls back to "vistrel/" plus the second argument.
    EXPECT_TRUE(mqtt_prefix_of("", "ACCC8E000001", &prefix));
    EXPECT_EQ(prefix, "vistrel/ACCC8E000001");
    // Surrounding spaces and trailing slashes are cut; inner spaces stay.
    EXPECT_TRUE(mqtt_prefix_of("  shop/lane 2// ", "x", &prefix));
    EXPECT_EQ(prefix, "shop/lane 2");
    const std::string long_prefix(200, 'a');
    // MQTT wildcards, a prefix of only spaces and a slash, and one of 200 characters are refused.
    for (const std::string &bad : {std::string("shop/#"), std::string("+/x"), std::string(" / "), long_prefix})
        EXPECT_FALSE(mqtt_prefix_of(bad, "x", &prefix)) << bad;

    mqtt_address a;
    // IPv6 hosts come back without brackets, and mqtts sets tls.
    ASSERT_TRUE(mqtt_parse_url("mqtts://[::1]:8883", &a));
    EXPECT_STREQ(a.host, "::1");
    EXPECT_EQ(a.port, 8883);
    EXPECT_TRUE(a.tls);
    ASSERT_TRUE(mqtt_parse_url("mqtt://broker.example.invalid:1883/", &a));
    EXPECT_STREQ(a.host, "broker.example.invalid");
    EXPECT_FALSE(a.tls);

    /* As the events match: the last region whose name the trigger's begins. */
    mqtt_region_info regions[MQTT_REGIONS] = {{true, "Kasse 1"}, {true, "Kasse 10"}, {true, "Info"}};
    // Results count from 1 and 0 means no match; an empty trigger name matches no region.
    EXPECT_EQ(mqtt_region_of(regions, "Kasse 1"), 2);
    EXPECT_EQ(mqtt_region_of(regions, "Info"), 3);
    EXPECT_EQ(mqtt_region_of(regions, ""), 0);
    EXPECT_EQ(mqtt_region_of(regions, "Lager"), 0);
}

/* The client against a real broker. */
class MqttBroker : public ParamRootTest {
protected:
    void SetUp() override
    {
        // Skipping before the base SetUp makes no root, which is why TearDown calls the base
        // TearDown only when mosquitto is installed; gtest runs TearDown after a skip too, and
        // mqtt_stop runs in every case.
        if (!mqtt_broker::installed())
            GTEST_SKIP() << "mosquitto is not installed";
        ASSERT_NO_FATAL_FAILURE(ParamRootTest::SetUp());
        param_clear_errors();
    }
    void TearDown() override
    {
        mqtt_stop();
        if (mqtt_broker::installed())
            ParamRootTest::TearDown();
    }
    static void fixed_values(void *, mqtt_sample *out)
    {
        // Region k reports k+1 people and 10*(k+1) heat, so region 2 publishes "2" and "20".
        for (int k = 0; k < MQTT_REGIONS; k++) {
            out->people[k] = k + 1;
            out->heat[k] = 10 * (k + 1);
        }
        out->state = "running";
    }
    static mqtt_config config(const std::string &url)
    {
        mqtt_config cfg;
        cfg.enabled = true;
        cfg.url = url;
        cfg.id = identity();
        cfg.regions[0] = {true, "Kasse 1"};
        cfg.regions[1] = {true, "Kasse 2"};
        // Region 3 is absent and must publish no values; there is a single trigger.
        cfg.regions[2] = {false, "Kasse 3"};
        cfg.triggers = {{"Kasse 1", 4, 60}};
        cfg.sample = fixed_values;
        return cfg;
    }
    static mqtt_event event(int n)
    {
        mqtt_event ev = {};
        ev.kind = MQTT_EVENT_TRIGGER;
        ev.region = 1;
        ev.trigger = 1;
        snprintf(ev.region_name, sizeof ev.region_name, "Kasse 1");
        ev.time = n; /* the event's number, to check order and count */
        // gmtime_r fills local from the event number with a zero offset.
        gmtime_r(&ev.time, &ev.local);
        return ev;
    }
    /* The numbers of the events the listener saw, in arrival order. */
    static std::vector<long> events_seen(const std::vector<mqtt_seen> &all)
    {
        std::vector<long> out;
        for (const mqtt_seen &m : all)
            if (m.topic == "vistrel/ACCC8E000001/event")
                out.push_back((long)json(m.payload).number("timestamp"));
        return out;
    }
};

TEST_F(MqttBroker, SubscriberSeesAvailabilityValuesDiscoveryEventsAndOfflineAtStop)
{
    mqtt_broker broker;
    ASSERT_TRUE(broker.start()) << broker.log();
    // Subscribing before mqtt_start lets the listener catch non-retained messages such as the
    // event.
    mqtt_listener sub(broker.port());
    ASSERT_TRUE(sub.wait_subscribed(10));
    mqtt_config cfg = config(broker.url());
    ASSERT_EQ(mqtt_start(&cfg), 0);
    mqtt_event ev = event(42);
    mqtt_post_event(&ev);

    mqtt_seen m;
    ASSERT_TRUE(sub.wait_for("vistrel/ACCC8E000001/availability", 10, &m)) << broker.log();
    EXPECT_EQ(m.payload, "online");
    ASSERT_TRUE(sub.wait_for("vistrel/ACCC8E000001/region/2/people", 10, &m));
    EXPECT_EQ(m.payload, "2");
    ASSERT_TRUE(sub.wait_for("vistrel/ACCC8E000001/region/2/heat", 10, &m));
    EXPECT_EQ(m.payload, "20");
    {
        // This listener connects after the values were published, so only retained messages can
        // reach it; it is destroyed at the end of the block.
        mqtt_listener late(broker.port());
        ASSERT_TRUE(late.wait_for("vistrel/ACCC8E000001/region/1/people", 10, &m));
        EXPECT_TRUE(m.retained) << "a late subscriber gets the value at once";
        EXPECT_EQ(m.payload, "1");
    }
    ASSERT_TRUE(sub.wait_for("vistrel/ACCC8E000001/state", 10, &m));
    EXPECT_EQ(json(m.payload).text("state"), "running");
    ASSERT_TRUE(sub.wait_for("homeassistant/sensor/ACCC8E000001_1/people/config", 10, &m));
    EXPECT_FALSE(m.payload.empty());
    ASSERT_TRUE(sub.wait_until([](const std::vector<mqtt_seen> &all) { return !events_seen(all).empty(); }, 10));
    EXPECT_EQ(events_seen(sub.seen()), std::vector<long>{42}) << "sent once";
    for (const mqtt_seen &s : sub.seen())
        EXPECT_NE(s.topic, "vistrel/ACCC8E000001/region/3/people") << "an absent region has no values";
    // 1 means connected; after mqtt_stop the state is -1, and during an outage it is 0, as the
    // next test checks.
    EXPECT_EQ(mqtt_connection_state(), 1);

    mqtt_stop();
    // The last message seen must be availability "offline", so nothing may be published after it.
    ASSERT_TRUE(sub.wait_until(
        [](const std::vector<mqtt_seen> &all) {
            return !all.empty() && all.back().topic == "vistrel/ACCC8E000001/availability" &&
                   all.back().payload == "offline";
        },
        10));
    EXPECT_EQ(mqtt_connection_state(), -1);
}

/* Events raised while the broker is away arrive when it is back: each once,
 * in the order raised. */
TEST_F(MqttBroker, EventsRaisedDuringAnOutageArriveOnceInOrder)
{
    mqtt_broker broker;
    ASSERT_TRUE(broker.start());
    mqtt_listener sub(broker.port());
    ASSERT_TRUE(sub.wait_subscribed(10));
    mqtt_config cfg = config(broker.url());
    ASSERT_EQ(mqtt_start(&cfg), 0);
    ASSERT_TRUE(sub.wait_for("vistrel/ACCC8E000001/availability", 10));
    long n = 0;
    for (; n < 5; n++) {
        mqtt_event ev = event(n + 1);
        mqtt_post_event(&ev);
    }
    // All five are delivered before the broker stops.
    ASSERT_TRUE(sub.wait_until([](const std::vector<mqtt_seen> &all) { return events_seen(all).size() == 5; }, 10));

    broker.stop();
    // Six rounds of three events 500 ms apart post 18 events over about 3 s while the broker is
    // down; the client must keep them and report state 0.
    for (int k = 0; k < 6; k++) {
        for (int e = 0; e < 3; e++, n++) {
            mqtt_event ev = event(n + 1);
            mqtt_post_event(&ev);
        }
        usleep(500000);
    }
    EXPECT_EQ(mqtt_connection_state(), 0);
    // The broker returns on the same port, and five more events follow: n ends at 5+18+5 = 28, and
    // events 1 to 28 must each arrive once, in order.
    ASSERT_TRUE(broker.start());
    for (int e = 0; e < 5; e++, n++) {
        mqtt_event ev = event(n + 1);
        mqtt_post_event(&ev);
    }
    // The long limit leaves time for the client and the listener to reconnect.
    ASSERT_TRUE(sub.wait_until([n](const std::vector<mqtt_seen> &all) { return (long)events_seen(all).size() >= n; },
                               60))
        << broker.log() << testing::PrintToString(events_seen(sub.seen()));
    std::vector<long> want;
    for (long k = 1; k <= n; k++)
        want.push_back(k);
    EXPECT_EQ(events_seen(sub.seen()), want);
}

TEST_F(MqttBroker, AFullQueueDropsTheOldestAndCountsThem)
{
    mqtt_broker broker;
    /* The listener's session outlives the broker's stop: it sees every event
     * however soon the client is back. */
    ASSERT_TRUE(broker.start());
    mqtt_listener sub(broker.port());
    ASSERT_TRUE(sub.wait_subscribed(10));
    // With the broker down before mqtt_start, every posted event stays in the client's queue.
    broker.stop();
    mqtt_config cfg = config(broker.url());
    mqtt_counters before;
    // Drops are compared as a difference from this reading, so counts left from earlier use of the
    // client do not matter.
    mqtt_get_counters(&before);
    ASSERT_EQ(mqtt_start(&cfg), 0);
    const int extra = 10;
    // MQTT_QUEUE_MAX + 10 events into a queue of MQTT_QUEUE_MAX: events 1 to 10 are dropped and
    // counted, so after the restart the listener gets 11 to MQTT_QUEUE_MAX + 10.
    for (int k = 1; k <= MQTT_QUEUE_MAX + extra; k++) {
        mqtt_event ev = event(k);
        mqtt_post_event(&ev);
    }
    mqtt_counters c;
    mqtt_get_counters(&c);
    EXPECT_EQ(c.events_dropped - before.events_dropped, (unsigned long)extra);
    EXPECT_EQ(c.queued, (size_t)MQTT_QUEUE_MAX);
    ASSERT_TRUE(broker.start());
    ASSERT_TRUE(sub.wait_until(
        [](const std::vector<mqtt_seen> &all) { return events_seen(all).size() >= (size_t)MQTT_QUEUE_MAX; }, 60));
    std::vector<long> got = events_seen(sub.seen());
    ASSERT_EQ(got.size(), (size_t)MQTT_QUEUE_MAX);
    EXPECT_EQ(got.front(), extra + 1) << "the oldest went";
    EXPECT_EQ(got.back(), MQTT_QUEUE_MAX + extra);
}

/* mqtts: the broker's certificate is checked against the CA bundle the
 * client is given; one signed by another CA is refused. */
TEST_F(MqttBroker, TlsIsVerifiedAgainstTheCaBundle)
{
    // An anonymous broker whose listener speaks TLS only, with a certificate signed by its own CA.
    mqtt_broker broker("", "", true);
    ASSERT_TRUE(broker.start()) << broker.log();
    std::string url = "mqtts://127.0.0.1:" + std::to_string(broker.port());
    mqtt_config cfg = config(url);
    /* The test's CA stands in the camera root as the camera's bundle would. */
    ASSERT_EQ(system(("cp '" + broker.ca_file() + "' '" + root_ + "/tmp/test-ca.pem'").c_str()), 0);
    cfg.ca_bundle = "/tmp/test-ca.pem";
    std::string why;
    // mqtt_check returns 0 on success and 1 on failure, explaining itself in why.
    EXPECT_EQ(mqtt_check(&cfg, 5, &why), 0) << why;
    EXPECT_NE(why.find("over TLS"), std::string::npos) << why;

    cfg.ca_bundle = WEB_CLIENT_CA_BUNDLE; /* the public CAs: none signed it */
    EXPECT_EQ(mqtt_check(&cfg, 5, &why), 1);
    EXPECT_NE(why.find("TLS"), std::string::npos) << why;

    cfg.ca_bundle = "/tmp/test-ca.pem";
    ASSERT_EQ(mqtt_start(&cfg), 0);
    // Waits up to 10 s for the running client to connect over TLS.
    for (int k = 0; k < 100 && mqtt_connection_state() != 1; k++)
        usleep(100000);
    EXPECT_EQ(mqtt_connection_state(), 1);
}

/* Settings a broker cannot use: the test says what failed; the running
 * client shows a status message and keeps trying. */
TEST_F(MqttBroker, BadSettingsSayWhatFailed)
{
    mqtt_broker broker("camera", "right-pass");
    ASSERT_TRUE(broker.start());
    // start() is never called, so nothing listens on the port chosen for it.
    mqtt_broker absent; /* its port has no listener */
    struct Case {
        std::string url, user, pass, topic, says;
        // rc is the expected result of mqtt_check, and says a fragment expected in why.
        int rc;
    } cases[] = {
        {broker.url(), "camera", "right-pass", "", "connected to 127.0.0.1", 0},
        {broker.url(), "camera", "wrong-pass", "", "refused", 1},
        {absent.url(), "", "", "", "cannot reach 127.0.0.1:" + std::to_string(absent.port()), 1},
        {"mqtt://broker.example.invalid:1883", "", "", "", "broker.example.invalid", 1},
        {"http://127.0.0.1:1883", "", "", "", "not mqtt://host:port", 1},
        /* A broker without TLS behind an mqtts address. */
        {"mqtts://127.0.0.1:" + std::to_string(broker.port()), "camera", "right-pass", "", "TLS", 1},
        {broker.url(), "camera", "right-pass", "shop/#", "topic prefix", 1},
        {broker.url(), "camera", "right-pass", "shop/+/x", "topic prefix", 1},
    };
    for (const Case &c : cases) {
        mqtt_config cfg = config(c.url);
        cfg.user = c.user;
        cfg.pass = c.pass;
        cfg.topic = c.topic;
        cfg.ca_bundle = WEB_CLIENT_CA_BUNDLE;
        std::string why;
        EXPECT_EQ(mqtt_check(&cfg, 5, &why), c.rc) << c.url << " " << c.pass << ": " << why;
        EXPECT_NE(why.find(c.says), std::string::npos) << why;
        // The password must never appear in the answer, right or wrong.
        if (!c.pass.empty()) {
            EXPECT_EQ(why.find(c.pass), std::string::npos) << "no password in the answer";
        }
    }

    // mqtt_start refuses this URL at once with 1 and shows MQTTURLERROR.
    mqtt_config bad_url = config("mqtt://127.0.0.1");
    EXPECT_EQ(mqtt_start(&bad_url), 1);
    EXPECT_TRUE(error_shown("MQTTURLERROR"));
    mqtt_config bad_prefix = config(broker.url());
    bad_prefix.topic = "#";
    EXPECT_EQ(mqtt_start(&bad_prefix), 1);
    EXPECT_TRUE(error_shown("MQTTTOPICERROR"));

    mqtt_config wrong = config(broker.url());
    wrong.user = "camera";
    wrong.pass = "wrong-pass";
    // Wrong credentials still start the client (0); the failure appears later as MQTTAUTHERROR
    // while the state stays 0.
    ASSERT_EQ(mqtt_start(&wrong), 0);
    for (int k = 0; k < 100 && !error_shown("MQTTAUTHERROR"); k++)
        usleep(100000);
    EXPECT_TRUE(error_shown("MQTTAUTHERROR"));
    EXPECT_EQ(mqtt_connection_state(), 0);
    // The client is stopped before the next start.
    mqtt_stop();

    mqtt_config unreachable = config(absent.url());
    // With no listener on the port the client starts, then shows MQTTCONNERROR.
    ASSERT_EQ(mqtt_start(&unreachable), 0);
    for (int k = 0; k < 100 && !error_shown("MQTTCONNERROR"); k++)
        usleep(100000);
    EXPECT_TRUE(error_shown("MQTTCONNERROR"));
}

} // namespace
