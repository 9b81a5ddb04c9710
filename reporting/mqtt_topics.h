/* mqtt_topics: what the MQTT client publishes, as pure functions of the
 * service's values: the topic names under the prefix, the event and state
 * payloads, and the discovery configs that make regions and triggers appear
 * as sensors in a home or building automation hub without set-up. Nothing
 * here talks to a broker, so every message can be checked on its own. */
#pragma once

#include <ctime>
#include <string>
#include <vector>

enum { MQTT_REGIONS = 3, MQTT_TRIGGERS = 10, MQTT_NAME_LEN = 100 };

/* Who publishes: the camera's serial number, its topic prefix and what the
 * hub shows as the device. */
struct mqtt_identity {
    std::string serial, prefix, device_name, model, firmware;
};

/* A queue region as discovery announces it; absent regions (no cells) have
 * their configs removed. */
struct mqtt_region_info {
    bool present;
    std::string name;
};

/* A trigger as it runs: "region has held at least `people` for longer than
 * `seconds`". */
struct mqtt_trigger_info {
    std::string region;
    int people, seconds;
};

/* One queue event as the event thread raised it. */
enum mqtt_event_kind { MQTT_EVENT_TRIGGER, MQTT_EVENT_EMPTY };
struct mqtt_event {
    mqtt_event_kind kind;
    int region;  /* 1..3; 0 when the trigger's name matches no region */
    int trigger; /* 1..10 for MQTT_EVENT_TRIGGER */
    bool empty;  /* MQTT_EVENT_EMPTY: the region became empty (else occupied) */
    char region_name[MQTT_NAME_LEN];
    time_t time;   /* seconds since the epoch */
    struct tm local; /* the same instant in the camera's time zone */
};

/* One message to publish. An empty retained payload removes what the broker
 * kept under the topic. */
struct mqtt_message {
    std::string topic, payload;
    bool retain;
    int qos;
};

/* "<prefix>/<suffix>". */
std::string mqtt_topic(const std::string &prefix, const char *suffix);
/* "<prefix>/region/<n>/people" or ".../heat", n from 1. */
std::string mqtt_region_topic(const std::string &prefix, int n, const char *what);

/* The event as compact JSON: {"event":"trigger","region":1,"region_name":..,
 * "trigger":2,"state":"raised","time":"2026-12-13T10:15:09+01:00",
 * "timestamp":...}; an empty-region change has "event":"empty", no trigger
 * and "state" "empty" or "occupied". */
std::string mqtt_event_payload(const mqtt_event *ev);

/* The operating state ("running", "disabled", "outside schedule", "night
 * mode") and the status messages shown to the user, as compact JSON
 * {"state":..,"messages":[{"code":..,"text":..}]}. */
std::string mqtt_state_payload(const char *state, const char *const *codes, const char *const *texts, int n);

/* The retained discovery configs, in a fixed order: per region its people
 * and heat sensors, per trigger slot its binary sensor. With discovery off
 * every config is an empty payload (removed); with it on, absent regions and
 * unused trigger slots are removed. */
std::vector<mqtt_message> mqtt_discovery(const mqtt_identity &id, const mqtt_region_info regions[MQTT_REGIONS],
                                         const mqtt_trigger_info *triggers, int ntriggers, bool on);

/* The index (1..3) of the region whose name begins with a trigger's name,
 * as the events match them; 0 for none. */
int mqtt_region_of(const mqtt_region_info regions[MQTT_REGIONS], const std::string &trigger_name);
