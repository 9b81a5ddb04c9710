/* mqtt: publishes the queue regions, events and operating state to an MQTT
 * broker (docs/mqtt.md).
 *
 * One thread of its own owns the connection: it connects (TLS verified
 * against the camera's CA bundle for mqtts), announces the camera as
 * "online" with "offline" as its last will, publishes the discovery configs,
 * samples the region values and the state once a second (published when
 * they change and at least every minute, retained), and sends the queue
 * events in order, one at a time with QoS 1. A lost or refused connection is
 * tried again after 1 s, doubling up to MQTT_BACKOFF_MAX_S.
 *
 * Producers never wait for the network: mqtt_post_event only takes a short
 * lock to append to a bounded queue; when it is full the oldest event is
 * dropped and the drops are counted and logged. */
#pragma once

#include "config/mqtt_setting.h"
#include "reporting/mqtt_topics.h"

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

enum { MQTT_QUEUE_MAX = 256, MQTT_BACKOFF_MAX_S = 30, MQTT_REPEAT_S = 60 };

/* What the client samples once a second. */
struct mqtt_sample {
    int people[MQTT_REGIONS], heat[MQTT_REGIONS];
    std::string state; /* "running", "disabled", ... */
    std::vector<std::pair<std::string, std::string>> messages; /* (code, text) */
};

struct mqtt_config {
    bool enabled = false;
    std::string url, user, pass;
    std::string topic;     /* the prefix setting; "" for vistrel/<serial> */
    bool discovery = true;
    mqtt_identity id;      /* prefix is filled by mqtt_start */
    mqtt_region_info regions[MQTT_REGIONS];
    std::vector<mqtt_trigger_info> triggers;
    std::string ca_bundle; /* camera path of the CA bundle for mqtts */
    /* Fills the region values and state; called on the client's thread. */
    void *ctx = nullptr;
    void (*sample)(void *ctx, mqtt_sample *out) = nullptr;
};

/* Keeps the configuration (the test page reads it) and, when enabled and
 * usable, starts the thread. 0 also when disabled; 1 when enabled but the
 * address or prefix is unusable (a status message says which) or the thread
 * cannot start. */
int mqtt_start(const mqtt_config *cfg);
/* Publishes "offline", disconnects and ends the thread; nothing when it did
 * not start. */
void mqtt_stop(void);

/* Appends an event for the broker; never blocks on the network. Nothing when
 * the client does not run. */
void mqtt_post_event(const mqtt_event *ev);

/* For the metrics: -1 disabled, 0 not connected, 1 connected. */
int mqtt_connection_state(void);
struct mqtt_counters {
    unsigned long events_sent, events_dropped, connects, failures;
    size_t queued;
};
void mqtt_get_counters(mqtt_counters *out);

/* The prefix in use: the setting cleaned, or "vistrel/<serial>" when empty.
 * False when the setting is unusable. */
bool mqtt_prefix_of(const std::string &setting, const std::string &serial, std::string *out);

/* Connects once with cfg and waits up to `seconds` for the broker's answer.
 * 0 when it accepted, else 1 with what failed in *why. */
int mqtt_check(const mqtt_config *cfg, int seconds, std::string *why);

/* "mqtt-test" (operator): the check with the running configuration, as
 * text: "OK: ..." or "FAILED: ...". */
const char *mqtt_test_page(void *user, const char *query, size_t *outlen);
