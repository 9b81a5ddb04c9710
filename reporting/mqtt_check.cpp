/* mqtt_check: one connection attempt that says what failed, for the "test"
 * button of the MQTT settings. */
#include "reporting/mqtt.h"
#include "reporting/mqtt_internal.h"

#include "common/vx_clock.h"
#include "common/vx_log.h"

#include <mosquitto.h>

#include <cerrno>
#include <cstring>

namespace {
// One connection attempt's outcome, written by on_connect through the obj pointer given to
// mqtt_connection_new. answered stays false when no CONNACK arrived before the deadline, and code
// keeps -1 until one does.
struct attempt {
    bool answered = false;
    int code = -1; /* CONNACK code */
};
} // namespace

// Runs inside mosquitto_loop on the caller's own thread, so it fills the attempt without a lock;
// rc is the broker's CONNACK code, 0 meaning accepted.
static void on_connect(struct mosquitto *, void *obj, int rc)
{
    attempt *a = (attempt *)obj;
    a->answered = true;
    a->code = rc;
}

static std::string endpoint(const mqtt_address &a)
{
    return std::string(a.host) + ":" + std::to_string(a.port);
}

// Checks in order: address, prefix, connection object, then the network. Every return of 1 leaves
// a reason in *why, so the test page always has text to show.
int mqtt_check(const mqtt_config *cfg, int seconds, std::string *why)
{
    mqtt_address addr;
    if (!mqtt_parse_url(cfg->url.c_str(), &addr)) {
        *why = cfg->url.empty() ? "no broker address is set" : "the broker address is not mqtt://host:port or mqtts://host:port";
        return 1;
    }
    // A copy, so the cleaned prefix can be filled in without touching the caller's configuration;
    // the connection object is then built as the running client would build it.
    mqtt_config copy = *cfg;
    if (!mqtt_prefix_of(cfg->topic, cfg->id.serial, &copy.id.prefix)) {
        *why = "the topic prefix is not usable (it may not hold '#' or '+')";
        return 1;
    }
    attempt a;
    struct mosquitto *m = mqtt_connection_new(&copy, &addr, &a);
    if (!m) {
        *why = addr.tls ? "TLS cannot be set up with the camera's CA bundle" : "the client cannot be set up";
        return 1;
    }
    mosquitto_connect_callback_set(m, on_connect);
    int rc = mosquitto_connect_async(m, addr.host, addr.port, 30);
    // The deadline is in whole seconds and the loop still runs while the clock equals it. With
    // seconds = 10 at clock 1000, passes go on through 1010, each waiting up to 100 ms.
    time_t until = vx_clock_time() + seconds;
    while (rc == MOSQ_ERR_SUCCESS && !a.answered && vx_clock_time() <= until)
        rc = mosquitto_loop(m, 100, 1);
    int result = 1;
    // The outcome is judged by the broker's answer first (accepted or refused); without an answer,
    // by the last error from connect or loop; with no error at all, it is a timeout.
    if (a.answered && a.code == 0) {
        *why = "connected to " + endpoint(addr) + (addr.tls ? " over TLS" : "") + ", publishing under " +
               copy.id.prefix;
        result = 0;
        mosquitto_disconnect(m);
        // One short loop pass after mosquitto_disconnect lets the DISCONNECT go out before the
        // object is destroyed.
        mosquitto_loop(m, 50, 1);
    } else if (a.answered) {
        *why = "the broker at " + endpoint(addr) + " refused the connection: " + mosquitto_connack_string(a.code);
    } else if (rc == MOSQ_ERR_TLS) {
        *why = "TLS with " + endpoint(addr) + " failed (is its certificate signed by a CA the camera trusts?)";
    } else if (rc == MOSQ_ERR_EAI) {
        *why = std::string("the broker's name ") + addr.host + " cannot be resolved";
    } else if (rc != MOSQ_ERR_SUCCESS) {
        *why = "cannot reach " + endpoint(addr) + ": " +
               (rc == MOSQ_ERR_ERRNO ? strerror(errno) : mosquitto_strerror(rc));
    } else {
        *why = "no answer from " + endpoint(addr) + " within " + std::to_string(seconds) + " s";
    }
    mosquitto_destroy(m);
    return result;
}

const char *mqtt_test_page(void *, const char *, size_t *outlen)
{
    // thread_local: the returned text stays valid until the next call on the same thread.
    static thread_local std::string reply;
    const mqtt_config *cfg = mqtt_running_config();
    std::string why;
    // The check runs even when MQTT is switched off, so settings can be tested before they are
    // enabled; the note below tells the two states apart.
    int rc = mqtt_check(cfg, MQTT_CONNECT_TIMEOUT_S, &why);
    reply = std::string(rc == 0 ? "OK: " : "FAILED: ") + why + "\n";
    if (!cfg->enabled)
        reply += "MQTT is switched off: the service does not publish.\n";
    VX_LOG("connection test: %s", reply.c_str());
    *outlen = reply.size();
    return reply.c_str();
}
