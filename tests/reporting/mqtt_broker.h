/* mqtt_broker: Debian's mosquitto for the tests, on a free loopback port,
 * with its configuration, password file, persistence and log inside the
 * test's own temporary folder; and a subscriber that records what it sees. Tests skip when mosquitto is not installed. */
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <unistd.h>
#include <vector>

struct mosquitto;

class mqtt_broker {
public:
    /* A broker that wants user/password when user is not empty; with tls
     * its listener speaks TLS only, with a certificate for 127.0.0.1 signed
     * by a CA of its own (ca_file()). */
    explicit mqtt_broker(const std::string &user = "", const std::string &password = "", bool tls = false);
    ~mqtt_broker();
    mqtt_broker(const mqtt_broker &) = delete;
    mqtt_broker &operator=(const mqtt_broker &) = delete;

    static bool installed();
    /* Starts (again, on the same port); true once it accepts connections. */
    bool start();
    void stop();
    int port() const { return port_; }
    std::string url() const { return "mqtt://127.0.0.1:" + std::to_string(port_); }
    std::string log() const;
    std::string ca_file() const { return dir_ + "/ca.pem"; }

private:
    std::string dir_;
    int port_ = 0;
    pid_t pid_ = -1;
};

struct mqtt_seen {
    std::string topic, payload;
    bool retained;
};

/* Subscribes to "#" on a broker (as user/password when given) and records
 * every message on its own thread. */
class mqtt_listener {
public:
    mqtt_listener(int port, const std::string &user = "", const std::string &password = "");
    ~mqtt_listener();
    mqtt_listener(const mqtt_listener &) = delete;
    mqtt_listener &operator=(const mqtt_listener &) = delete;

    bool connected() const { return mosq_ != nullptr; }
    /* Waits until the broker confirmed the subscription. */
    bool wait_subscribed(int seconds);
    std::atomic<bool> subscribed{false};
    std::vector<mqtt_seen> seen();
    /* The last payload on topic, waiting up to `seconds` for one; false when
     * none came. */
    bool wait_for(const std::string &topic, int seconds, mqtt_seen *out = nullptr);
    /* Waits until pred holds for the messages seen, up to `seconds`. */
    template <typename P> bool wait_until(P pred, int seconds);
    void record(const mqtt_seen &m);

private:
    struct mosquitto *mosq_ = nullptr;
    std::mutex lock_;
    std::vector<mqtt_seen> seen_;
};

template <typename P> bool mqtt_listener::wait_until(P pred, int seconds)
{
    for (int k = 0; k < seconds * 10; k++) {
        if (pred(seen()))
            return true;
        usleep(100000);
    }
    return pred(seen());
}
