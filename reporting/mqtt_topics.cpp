/* mqtt_topics: topic names, payloads and discovery configs. JSON goes
 * through cJSON so names a user typed can never break a document. */
#include "reporting/mqtt_topics.h"

#include <cjson/cJSON.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

// Discovery configs go under this fixed root, not under the camera's topic prefix.
#define DISCOVERY_PREFIX "homeassistant"

std::string mqtt_topic(const std::string &prefix, const char *suffix)
{
    return prefix + "/" + suffix;
}

std::string mqtt_region_topic(const std::string &prefix, int n, const char *what)
{
    return prefix + "/region/" + std::to_string(n) + "/" + what;
}

/* Takes the document: its compact text, "" when it could not be printed. */
static std::string print_and_free(cJSON *doc)
{
    // Takes ownership: the document is deleted even when printing fails, and a null document
    // (failed creation) yields "".
    char *text = doc ? cJSON_PrintUnformatted(doc) : nullptr;
    std::string out = text ? text : "";
    free(text);
    cJSON_Delete(doc);
    return out;
}

/* ISO 8601 with the camera's offset: "2026-12-13T10:15:09+01:00". */
static std::string iso_local(const struct tm *t)
{
    // zone holds "+HH:MM" plus its terminator in 7 of its 8 bytes; the hours are kept to two
    // digits by % 100. tm_gmtoff is seconds east of UTC: 3600 gives "+01:00", -16200 gives
    // "-04:30".
    char stamp[40], zone[8];
    strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", t);
    long off = t->tm_gmtoff;
    char sign = off < 0 ? '-' : '+';
    off = off < 0 ? -off : off;
    snprintf(zone, sizeof zone, "%c%02ld:%02ld", sign, (off / 3600) % 100, (off / 60) % 60);
    return std::string(stamp) + zone;
}

std::string mqtt_event_payload(const mqtt_event *ev)
{
    cJSON *doc = cJSON_CreateObject();
    // Any kind other than MQTT_EVENT_TRIGGER is written as an empty-region change.
    bool trigger = ev->kind == MQTT_EVENT_TRIGGER;
    cJSON_AddStringToObject(doc, "event", trigger ? "trigger" : "empty");
    cJSON_AddNumberToObject(doc, "region", ev->region);
    cJSON_AddStringToObject(doc, "region_name", ev->region_name);
    if (trigger)
        cJSON_AddNumberToObject(doc, "trigger", ev->trigger);
    cJSON_AddStringToObject(doc, "state", trigger ? "raised" : ev->empty ? "empty" : "occupied");
    cJSON_AddStringToObject(doc, "time", iso_local(&ev->local).c_str());
    // cJSON stores every number as a double, so the epoch seconds are cast.
    cJSON_AddNumberToObject(doc, "timestamp", (double)ev->time);
    return print_and_free(doc);
}

// Reads n entries from both codes and texts; a null entry becomes "", so a message object always
// has both keys.
std::string mqtt_state_payload(const char *state, const char *const *codes, const char *const *texts, int n)
{
    cJSON *doc = cJSON_CreateObject();
    cJSON_AddStringToObject(doc, "state", state);
    cJSON *list = cJSON_AddArrayToObject(doc, "messages");
    for (int k = 0; k < n; k++) {
        cJSON *m = cJSON_CreateObject();
        cJSON_AddStringToObject(m, "code", codes[k] ? codes[k] : "");
        cJSON_AddStringToObject(m, "text", texts[k] ? texts[k] : "");
        cJSON_AddItemToArray(list, m);
    }
    return print_and_free(doc);
}

// An empty trigger name makes the loop stop at once and return 0. With regions "Queue" and "Queue
// 2" and trigger "Queue", both match and 2 is returned.
int mqtt_region_of(const mqtt_region_info regions[MQTT_REGIONS], const std::string &trigger_name)
{
    /* As the events match them: the last region whose name begins with the
     * trigger's; an empty name matches none. */
    int match = 0;
    for (int k = 0; k < MQTT_REGIONS && !trigger_name.empty(); k++)
        if (regions[k].name.compare(0, trigger_name.size(), trigger_name) == 0)
            match = k + 1;
    return match;
}

// Every config carries this same device block with identifier "vistrel_<serial>", so the hub
// groups all sensors of one camera under one device.
static cJSON *device(const mqtt_identity &id)
{
    cJSON *d = cJSON_CreateObject();
    cJSON *ids = cJSON_AddArrayToObject(d, "identifiers");
    cJSON_AddItemToArray(ids, cJSON_CreateString(("vistrel_" + id.serial).c_str()));
    cJSON_AddStringToObject(d, "name", id.device_name.c_str());
    cJSON_AddStringToObject(d, "manufacturer", "Vistrel");
    cJSON_AddStringToObject(d, "model", id.model.c_str());
    cJSON_AddStringToObject(d, "sw_version", id.firmware.c_str());
    cJSON_AddStringToObject(d, "serial_number", id.serial.c_str());
    return d;
}

/* What every config shares: name, unique id, availability and device. */
static cJSON *base_config(const mqtt_identity &id, const std::string &name, const std::string &unique)
{
    cJSON *c = cJSON_CreateObject();
    cJSON_AddStringToObject(c, "name", name.c_str());
    cJSON_AddStringToObject(c, "unique_id", unique.c_str());
    // Every config names the same availability topic under the prefix, so all of the camera's
    // sensors follow one online/offline state.
    cJSON_AddStringToObject(c, "availability_topic", mqtt_topic(id.prefix, "availability").c_str());
    cJSON_AddItemToObject(c, "device", device(id));
    return c;
}

static std::string region_sensor(const mqtt_identity &id, int n, const mqtt_region_info &r, const char *what)
{
    bool people = strcmp(what, "people") == 0;
    // The unique id uses serial, region number and measure, such as "<serial>_2_heat", not the
    // region's name, so renaming a region keeps the hub's entity.
    std::string unique = id.serial + "_" + std::to_string(n) + "_" + what;
    cJSON *c = base_config(id, r.name + (people ? " people" : " heat"), unique);
    cJSON_AddStringToObject(c, "state_topic", mqtt_region_topic(id.prefix, n, what).c_str());
    cJSON_AddStringToObject(c, "state_class", "measurement");
    cJSON_AddStringToObject(c, "unit_of_measurement", people ? "people" : "%");
    cJSON_AddStringToObject(c, "icon", people ? "mdi:account-group" : "mdi:fire");
    return print_and_free(c);
}

static std::string trigger_sensor(const mqtt_identity &id, int k, const mqtt_trigger_info &t)
{
    std::string unique = id.serial + "_trigger" + std::to_string(k);
    // With k = 3, region "Door", 4 people and 60 s: "Trigger 3: Door 4 people for 60 s".
    std::string name = "Trigger " + std::to_string(k) + ": " + t.region + " " + std::to_string(t.people) +
                       " people for " + std::to_string(t.seconds) + " s";
    cJSON *c = base_config(id, name, unique);
    cJSON_AddStringToObject(c, "state_topic", mqtt_topic(id.prefix, "event").c_str());
    /* The event topic carries every event: this trigger's raise it, the
     * others render nothing and are ignored. It stays on while the trigger
     * keeps firing (again after its wait) and goes off a little later. */
    std::string tpl = "{% if value_json.event == 'trigger' and value_json.trigger == " + std::to_string(k) +
                      " %}ON{% endif %}";
    cJSON_AddStringToObject(c, "value_template", tpl.c_str());
    // The sensor turns off 5 s after the trigger's own duration; with seconds = 60, 65 s after the
    // last matching event.
    cJSON_AddNumberToObject(c, "off_delay", t.seconds + 5);
    cJSON_AddStringToObject(c, "device_class", "occupancy");
    return print_and_free(c);
}

// Always returns MQTT_REGIONS * 2 + MQTT_TRIGGERS messages in the same order, all retained with
// QoS 1, so a change of settings overwrites or removes every config published earlier.
std::vector<mqtt_message> mqtt_discovery(const mqtt_identity &id, const mqtt_region_info regions[MQTT_REGIONS],
                                         const mqtt_trigger_info *triggers, int ntriggers, bool on)
{
    std::vector<mqtt_message> out;
    static const char *const k_what[] = {"people", "heat"};
    for (int k = 0; k < MQTT_REGIONS; k++) {
        int n = k + 1;
        for (const char *what : k_what) {
            std::string topic =
                std::string(DISCOVERY_PREFIX "/sensor/") + id.serial + "_" + std::to_string(n) + "/" + what + "/config";
            // Only a present region gets a config while discovery is on; otherwise the empty
            // retained payload removes the config the broker kept.
            std::string payload = on && regions[k].present ? region_sensor(id, n, regions[k], what) : "";
            out.push_back({topic, payload, true, 1});
        }
    }
    for (int k = 1; k <= MQTT_TRIGGERS; k++) {
        std::string topic =
            std::string(DISCOVERY_PREFIX "/binary_sensor/") + id.serial + "_trigger" + std::to_string(k) + "/state/config";
        // Trigger slots above ntriggers are removed; entries beyond MQTT_TRIGGERS are never read.
        std::string payload = on && k <= ntriggers ? trigger_sensor(id, k, triggers[k - 1]) : "";
        out.push_back({topic, payload, true, 1});
    }
    return out;
}
