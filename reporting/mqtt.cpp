/* mqtt: the client thread, its bounded event queue and its connection. */
#include "reporting/mqtt.h"
#include "reporting/mqtt_internal.h"

#include "common/vx_clock.h"
#include "common/vx_log.h"
#include "config/messages.h"
#include "platform/lib/camroot.h"

#include <mosquitto.h>

#include <atomic>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

// Each status text is passed both to param_add_error and to param_remove_error, so a shown message
// is removed by the same text.
static const char *const k_url_text = "MQTT: the broker address is not usable (mqtt://host:port or mqtts://host:port).";
static const char *const k_topic_text = "MQTT: the topic prefix is not usable (no '#' or '+').";
static const char *const k_unreachable_text = "MQTT: the broker cannot be reached.";
static const char *const k_refused_text = "MQTT: the broker refused the user name or password.";

namespace {

// Which of the two connection messages show_problem currently shows, if any.
enum { PROBLEM_NONE, PROBLEM_UNREACHABLE, PROBLEM_REFUSED };

// One instance, g_client, shared by the caller's thread (start, stop, post, counters) and the
// client thread.
struct client {
    mqtt_config cfg;
    mqtt_address addr = {};
    std::thread thread;
    std::atomic<bool> quit{false}, running{false};
    // 1 once the broker accepted. Set by the callbacks and read from other threads through
    // mqtt_connection_state.
    std::atomic<int> connected{0};

    std::mutex lock; /* guards events and the counters */
    std::deque<mqtt_event> events;
    // Set and cleared with inflight, but under lock, so mqtt_post_event on another thread can
    // avoid dropping the event that is on its way.
    bool head_sent = false; /* the head went out and awaits its PUBACK */
    unsigned long sent = 0, dropped = 0, dropped_logged = 0, connects = 0, failures = 0;

    /* The connection's own, touched by the client thread only (the
     * callbacks run inside mosquitto_loop on it). */
    struct mosquitto *mosq = nullptr;
    bool fresh = false;   /* connected, nothing announced yet */
    int inflight = -1;    /* mid of the event awaiting its PUBACK */
    // Non-zero means the last CONNACK was a refusal. 4 and 5 are the MQTT codes for bad
    // credentials and not authorized.
    int refused = 0;      /* CONNACK code of the last refusal */
    mqtt_sample last = {};
    // Zero means "never sent", which forces the next publish_values to send.
    time_t last_regions = 0, last_state = 0;
    std::string last_state_text;
    int problem = PROBLEM_NONE; /* the status message shown */
    std::string last_why; /* the failure logged last, and when */
    time_t last_why_logged = 0;
};

client g_client;
// Initialises the mosquitto library once per process, however many connections are made.
std::once_flag g_lib_once;

} // namespace

bool mqtt_prefix_of(const std::string &setting, const std::string &serial, std::string *out)
{
    // An empty setting gives "vistrel/" plus the serial, e.g. "vistrel/ABC123". mqtt_clean_prefix
    // then decides whether the prefix is usable.
    std::string wanted = setting.empty() ? "vistrel/" + serial : setting;
    char prefix[MQTT_PREFIX_LEN];
    if (!mqtt_clean_prefix(wanted.c_str(), prefix, sizeof prefix))
        return false;
    *out = prefix;
    return true;
}

// Runs inside mosquitto_loop. A refusal only records its code, and run() turns it into a failure
// on the same pass.
static void on_connect(struct mosquitto *, void *obj, int rc)
{
    client *c = (client *)obj;
    if (rc == 0) {
        c->connected = 1;
        c->fresh = true;
        c->refused = 0;
    } else {
        c->refused = rc;
    }
}

static void on_disconnect(struct mosquitto *, void *obj, int)
{
    ((client *)obj)->connected = 0;
}

static void on_publish(struct mosquitto *, void *obj, int mid)
{
    client *c = (client *)obj;
    // Only the PUBACK of the queued event counts. The QoS 1 availability and state messages are
    // published without a mid and are ignored here.
    if (mid != c->inflight)
        return;
    std::lock_guard<std::mutex> hold(c->lock);
    // The acknowledged event is the head, because send_next_event only ever sends the head.
    if (!c->events.empty())
        c->events.pop_front();
    c->head_sent = false;
    c->sent++;
    c->inflight = -1;
}

struct mosquitto *mqtt_connection_new(const mqtt_config *cfg, const mqtt_address *addr, void *obj)
{
    std::call_once(g_lib_once, [] { mosquitto_lib_init(); });
    // A null id lets the library choose a client id, and true asks for a clean session.
    struct mosquitto *m = mosquitto_new(nullptr, true, obj);
    if (!m)
        return nullptr;
    int rc = MOSQ_ERR_SUCCESS;
    // The password is passed only with a user name. An empty password is passed as none.
    if (!cfg->user.empty())
        rc = mosquitto_username_pw_set(m, cfg->user.c_str(), cfg->pass.empty() ? nullptr : cfg->pass.c_str());
    if (rc == MOSQ_ERR_SUCCESS && addr->tls)
        rc = mosquitto_tls_set(m, cam_path(cfg->ca_bundle).c_str(), nullptr, nullptr, nullptr, nullptr);
    std::string will = mqtt_topic(cfg->id.prefix, "availability");
    if (rc == MOSQ_ERR_SUCCESS)
        rc = mosquitto_will_set(m, will.c_str(), 7, "offline", 1, true);
    if (rc != MOSQ_ERR_SUCCESS) {
        VX_LOG("cannot set up the connection: %s", mosquitto_strerror(rc));
        mosquitto_destroy(m);
        return nullptr;
    }
    return m;
}

const mqtt_config *mqtt_running_config(void)
{
    return &g_client.cfg;
}

static struct mosquitto *make_connection(client *c)
{
    struct mosquitto *m = mqtt_connection_new(&c->cfg, &c->addr, c);
    if (m) {
        mosquitto_connect_callback_set(m, on_connect);
        mosquitto_disconnect_callback_set(m, on_disconnect);
        mosquitto_publish_callback_set(m, on_publish);
    }
    return m;
}

static void drop_connection(client *c)
{
    if (c->mosq)
        mosquitto_destroy(c->mosq);
    c->mosq = nullptr;
    c->connected = 0;
    // A fresh connection sends the head again, because inflight is -1 and head_sent is false.
    c->inflight = -1; /* a fresh connection sends the unacknowledged event again */
    std::lock_guard<std::mutex> hold(c->lock);
    c->head_sent = false;
}

static void publish(client *c, const std::string &topic, const std::string &payload, int qos, bool retain)
{
    // Return codes are ignored. A lost connection shows up in the next mosquitto_loop.
    mosquitto_publish(c->mosq, nullptr, topic.c_str(), (int)payload.size(), payload.data(), qos, retain);
}

/* Right after the broker accepted: online, discovery, and every value anew. */
static void announce(client *c)
{
    const mqtt_config &cfg = c->cfg;
    publish(c, mqtt_topic(cfg.id.prefix, "availability"), "online", 1, true);
    const mqtt_trigger_info *triggers = cfg.triggers.empty() ? nullptr : cfg.triggers.data();
    for (const mqtt_message &m :
         mqtt_discovery(cfg.id, cfg.regions, triggers, (int)cfg.triggers.size(), cfg.discovery))
        publish(c, m.topic, m.payload, m.qos, m.retain);
    // Zeroing the times and the last state text makes the next publish_values resend every region
    // value and the state to the new session.
    c->last_regions = c->last_state = 0;
    c->last_state_text.clear();
    std::lock_guard<std::mutex> hold(c->lock);
    // Logs only the drops since the last report, e.g. dropped 30 and logged 10 gives "20
    // event(s)".
    if (c->dropped > c->dropped_logged) {
        VX_LOG("%lu event(s) dropped while the broker was away (queue of %d)", c->dropped - c->dropped_logged,
               (int)MQTT_QUEUE_MAX);
        c->dropped_logged = c->dropped;
    }
}

/* Region values and state: on change, and at least every MQTT_REPEAT_S. */
static void publish_values(client *c, time_t now)
{
    // The sampler runs at most once per second of clock time (see run()). Its values go out when
    // any of them differ from the previous sample, or after MQTT_REPEAT_S.
    if (!c->cfg.sample)
        return;
    mqtt_sample s;
    c->cfg.sample(c->cfg.ctx, &s);
    bool changed = c->last_regions == 0 || now - c->last_regions >= MQTT_REPEAT_S;
    for (int k = 0; k < MQTT_REGIONS; k++)
        changed = changed || s.people[k] != c->last.people[k] || s.heat[k] != c->last.heat[k];
    if (changed) {
        // Topics count regions from 1. Regions marked not present get no values.
        for (int k = 0; k < MQTT_REGIONS; k++) {
            if (!c->cfg.regions[k].present)
                continue;
            publish(c, mqtt_region_topic(c->cfg.id.prefix, k + 1, "people"), std::to_string(s.people[k]), 0, true);
            publish(c, mqtt_region_topic(c->cfg.id.prefix, k + 1, "heat"), std::to_string(s.heat[k]), 0, true);
        }
        c->last_regions = now;
    }
    std::vector<const char *> codes, texts;
    for (const auto &m : s.messages) {
        codes.push_back(m.first.c_str());
        texts.push_back(m.second.c_str());
    }
    std::string state = mqtt_state_payload(s.state.c_str(), codes.data(), texts.data(), (int)codes.size());
    // State goes out at QoS 1, retained, when its text changes or MQTT_REPEAT_S has passed.
    if (state != c->last_state_text || now - c->last_state >= MQTT_REPEAT_S) {
        publish(c, mqtt_topic(c->cfg.id.prefix, "state"), state, 1, true);
        c->last_state_text = state;
        c->last_state = now;
    }
    c->last = s;
}

/* The oldest queued event, when none awaits its acknowledgement. */
static void send_next_event(client *c)
{
    // One event at a time: the next is sent only after on_publish has cleared inflight. This keeps
    // events in order and lets a lost connection resend exactly the head.
    if (c->inflight >= 0)
        return;
    std::string payload;
    {
        std::lock_guard<std::mutex> hold(c->lock);
        if (c->events.empty())
            return;
        // The payload is built under lock, because mqtt_post_event may change the queue meanwhile.
        payload = mqtt_event_payload(&c->events.front());
    }
    int mid = -1;
    std::string topic = mqtt_topic(c->cfg.id.prefix, "event");
    // The lock is held across the publish so that head_sent becomes true together with the send,
    // as seen by mqtt_post_event.
    std::lock_guard<std::mutex> hold(c->lock);
    if (mosquitto_publish(c->mosq, &mid, topic.c_str(), (int)payload.size(), payload.data(), 1, false) ==
        MOSQ_ERR_SUCCESS) {
        c->inflight = mid;
        c->head_sent = true;
    }
}

/* The status message of the connection, changed only when it changes. */
static void show_problem(client *c, int problem)
{
    if (problem == c->problem)
        return;
    if (c->problem == PROBLEM_UNREACHABLE)
        param_remove_error(k_unreachable_text);
    if (c->problem == PROBLEM_REFUSED)
        param_remove_error(k_refused_text);
    if (problem == PROBLEM_UNREACHABLE)
        param_add_error("MQTTCONNERROR", k_unreachable_text);
    if (problem == PROBLEM_REFUSED)
        param_add_error("MQTTAUTHERROR", k_refused_text);
    c->problem = problem;
}

static void note_failure(client *c, const char *what)
{
    {
        std::lock_guard<std::mutex> hold(c->lock);
        c->failures++;
    }
    // CONNACK 4 or 5 shows the credentials message. Any other failure shows "cannot be reached".
    show_problem(c, c->refused == 4 || c->refused == 5 ? PROBLEM_REFUSED : PROBLEM_UNREACHABLE);
    /* A broker away for hours is tried hundreds of times: the log says what
     * failed when it changes, and again every ten minutes. */
    time_t now = vx_clock_time();
    if (c->last_why != what || now - c->last_why_logged >= 600) {
        VX_LOG("%s", what);
        c->last_why = what;
        c->last_why_logged = now;
    }
}

static void run(client *c)
{
    const int sleep_step_us = 100000;
    time_t retry_at = 0, last_sample = 0, attempt_at = 0;
    int backoff = 1;
    bool was_up = false;
    // The loop paces itself with the 100 ms sleep while waiting to retry, and otherwise with
    // mosquitto_loop's wait of up to 100 ms.
    while (!c->quit.load()) {
        time_t now = vx_clock_time();
        if (!c->mosq) {
            if (now < retry_at) {
                vx_clock_sleep_us(sleep_step_us);
                continue;
            }
            c->mosq = make_connection(c);
            /* Asynchronous: a broker that never answers cannot hold the
             * thread (and with it the shutdown) in connect(). */
            int rc = c->mosq ? mosquitto_connect_async(c->mosq, c->addr.host, c->addr.port, 30) : MOSQ_ERR_NOMEM;
            attempt_at = now;
            if (rc != MOSQ_ERR_SUCCESS) {
                char why[512];
                snprintf(why, sizeof why, "cannot connect to %s:%d: %s", c->addr.host, c->addr.port,
                         rc == MOSQ_ERR_ERRNO ? strerror(errno) : mosquitto_strerror(rc));
                drop_connection(c);
                note_failure(c, why);
                retry_at = now + backoff;
                // Each failed attempt doubles the wait before the next one: 1, 2, 4, 8 s and so
                // on, up to MQTT_BACKOFF_MAX_S.
                backoff = backoff * 2 > MQTT_BACKOFF_MAX_S ? MQTT_BACKOFF_MAX_S : backoff * 2;
                continue;
            }
        }
        int rc = mosquitto_loop(c->mosq, 100, 1);
        // An asynchronous connect can hang. Without an accepted CONNACK within
        // MQTT_CONNECT_TIMEOUT_S of the attempt, it counts as failed and is retried.
        bool late = !c->connected && now - attempt_at > MQTT_CONNECT_TIMEOUT_S;
        if (rc != MOSQ_ERR_SUCCESS || (c->refused && !c->connected) || late) {
            char why[512];
            if (late)
                snprintf(why, sizeof why, "no answer from %s:%d", c->addr.host, c->addr.port);
            else if (c->refused)
                snprintf(why, sizeof why, "the broker refused the connection: %s", mosquitto_connack_string(c->refused));
            else
                snprintf(why, sizeof why, "connection to %s:%d lost: %s", c->addr.host, c->addr.port,
                         rc == MOSQ_ERR_ERRNO ? strerror(errno) : mosquitto_strerror(rc));
            note_failure(c, why);
            drop_connection(c);
            c->refused = 0;
            // After a connection that had been up, the first retry comes after 1 s instead of the
            // wait reached while it was up.
            if (was_up)
                backoff = 1;
            was_up = false;
            retry_at = now + backoff;
            backoff = backoff * 2 > MQTT_BACKOFF_MAX_S ? MQTT_BACKOFF_MAX_S : backoff * 2;
            continue;
        }
        // Still waiting for CONNACK: nothing is published yet.
        if (!c->connected)
            continue;
        // Runs once per accepted connection: it clears the failure state and announces.
        if (c->fresh) {
            c->fresh = false;
            c->last_why.clear();
            was_up = true;
            backoff = 1;
            show_problem(c, PROBLEM_NONE);
            {
                std::lock_guard<std::mutex> hold(c->lock);
                c->connects++;
            }
            VX_LOG("connected to %s:%d", c->addr.host, c->addr.port);
            announce(c);
        }
        if (now != last_sample) {
            last_sample = now;
            publish_values(c, now);
        }
        send_next_event(c);
    }
    // A normal DISCONNECT stops the broker from sending the will, so "offline" is published
    // explicitly first. Up to 10 loops of 50 ms give it and any queued messages time to leave.
    if (c->mosq && c->connected) {
        publish(c, mqtt_topic(c->cfg.id.prefix, "availability"), "offline", 1, true);
        /* Let the last messages leave before the goodbye. */
        for (int k = 0; k < 10 && mosquitto_want_write(c->mosq); k++)
            mosquitto_loop(c->mosq, 50, 1);
        mosquitto_disconnect(c->mosq);
        mosquitto_loop(c->mosq, 50, 1);
    }
    drop_connection(c);
}

int mqtt_start(const mqtt_config *cfg)
{
    client *c = &g_client;
    // The config is stored even when MQTT is disabled, so mqtt_running_config always returns the
    // last one given.
    c->cfg = *cfg;
    if (!cfg->enabled)
        return 0;
    if (!mqtt_parse_url(cfg->url.c_str(), &c->addr)) {
        VX_LOG("not started: the broker address is not mqtt://host:port or mqtts://host:port");
        param_add_error("MQTTURLERROR", k_url_text);
        return 1;
    }
    // The usable prefix replaces the one in the stored config. Every topic is built from it.
    if (!mqtt_prefix_of(cfg->topic, cfg->id.serial, &c->cfg.id.prefix)) {
        VX_LOG("not started: the topic prefix is not usable");
        param_add_error("MQTTTOPICERROR", k_topic_text);
        return 1;
    }
    c->quit = false;
    c->problem = PROBLEM_NONE;
    c->last_why.clear();
    try {
        c->thread = std::thread(run, c);
    } catch (...) {
        VX_LOG("cannot start the client thread");
        return 1;
    }
    // Set only after the thread exists, so mqtt_post_event and mqtt_stop do nothing if the start
    // failed.
    c->running = true;
    VX_LOG("publishing under %s to %s:%d%s", c->cfg.id.prefix.c_str(), c->addr.host, c->addr.port,
           c->addr.tls ? " (TLS)" : "");
    return 0;
}

void mqtt_stop(void)
{
    client *c = &g_client;
    if (!c->running.load())
        return;
    c->quit = true;
    // Waits for run() to finish, including its goodbye of at most about half a second.
    c->thread.join();
    c->running = false;
    std::lock_guard<std::mutex> hold(c->lock);
    if (!c->events.empty())
        VX_LOG("%zu event(s) not delivered at shutdown", c->events.size());
    c->events.clear();
}

void mqtt_post_event(const mqtt_event *ev)
{
    client *c = &g_client;
    if (!c->running.load())
        return;
    std::lock_guard<std::mutex> hold(c->lock);
    /* The oldest goes; when the head is on its way, the oldest after it. */
    if (c->events.size() >= MQTT_QUEUE_MAX) {
        // With head_sent, the head has been published and awaits its PUBACK, so the next-oldest
        // event goes instead. on_publish then still pops the event it acknowledged.
        c->events.erase(c->events.begin() + (c->head_sent ? 1 : 0));
        // Logs only the first drop after the last report. announce() reports the total later.
        if (c->dropped++ == c->dropped_logged)
            VX_LOG("event queue full (%d): dropping the oldest events", (int)MQTT_QUEUE_MAX);
    }
    c->events.push_back(*ev);
}

int mqtt_connection_state(void)
{
    client *c = &g_client;
    // Returns -1 when not running, otherwise 0 or 1.
    return c->running.load() ? c->connected.load() : -1;
}

void mqtt_get_counters(mqtt_counters *out)
{
    client *c = &g_client;
    // All counters and the queue length come from one moment under the lock.
    std::lock_guard<std::mutex> hold(c->lock);
    *out = {c->sent, c->dropped, c->connects, c->failures, c->events.size()};
}
