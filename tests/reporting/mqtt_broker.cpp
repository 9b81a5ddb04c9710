/* mqtt_broker: the test broker and subscriber. */
#include "reporting/mqtt_broker.h"

#include "support/testroot.h"

#include <mosquitto.h>

#include <arpa/inet.h>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <pwd.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

static int free_port(void)
{
    // Binds port 0 so the kernel chooses one, reads it back and closes the socket; 0 means any
    // step failed. The port is not reserved, and the broker binds it later.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = 0;
    if (fd >= 0 && bind(fd, (sockaddr *)&a, sizeof a) == 0 && getsockname(fd, (sockaddr *)&a, &len) == 0)
        port = ntohs(a.sin_port);
    if (fd >= 0)
        close(fd);
    return port;
}

static bool accepts(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = fd >= 0 && connect(fd, (sockaddr *)&a, sizeof a) == 0;
    if (fd >= 0)
        close(fd);
    return ok;
}

bool mqtt_broker::installed()
{
    return access("/usr/sbin/mosquitto", X_OK) == 0;
}

/* A CA and a server certificate for 127.0.0.1 in dir (openssl; the names
 * are the test's own, nothing from outside reaches the commands). */
static bool make_certificates(const std::string &dir)
{
    // dir is wrapped in single quotes for the shell. All output is discarded; any failing step
    // stops the && chain and gives false, and the constructor then leaves the TLS lines out of the
    // configuration.
    std::string d = "'" + dir + "'";
    std::string cmd = "cd " + d + " && printf 'subjectAltName=IP:127.0.0.1\\n' > san.ext && "
                      "openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj /CN=test-ca && "
                      "openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr -subj /CN=127.0.0.1 && "
                      "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem "
                      "-days 2 -extfile san.ext";
    return system((cmd + " >/dev/null 2>&1").c_str()) == 0;
}

mqtt_broker::mqtt_broker(const std::string &user, const std::string &password, bool tls)
{
    // dir_ and port_ are fixed once here; start() after stop() reuses both, so the broker comes
    // back at the same address with its persisted sessions.
    dir_ = test_temp_dir();
    port_ = free_port();
    /* Started by root, mosquitto would become the user "mosquitto", who
     * cannot read the test's private folder: it stays who the test is. */
    const struct passwd *me = getpwuid(getuid());
    /* Persistence in the test's folder keeps a listener's session across a
     * restart: what the broker accepts while the listener reconnects waits
     * for it. */
    std::string conf = "listener " + std::to_string(port_) + " 127.0.0.1\npersistence true\npersistence_location " +
                       dir_ + "/\n";
    // When getpwuid finds no entry, no user line is written.
    if (me)
        conf += std::string("user ") + me->pw_name + "\n";
    if (tls && make_certificates(dir_))
        conf += "cafile " + dir_ + "/ca.pem\ncertfile " + dir_ + "/server.pem\nkeyfile " + dir_ + "/server.key\n";
    if (user.empty()) {
        conf += "allow_anonymous true\n";
    } else {
        /* The password goes through the tool's stdin-free batch mode into a
         * file of the test's folder; no shell sees it. */
        std::string file = dir_ + "/passwd";
        // The child sends its stdout and stderr to /dev/null and passes user and password to
        // mosquitto_passwd as separate arguments without a shell; 127 marks a failed exec. The
        // parent waits for the tool before writing the configuration.
        pid_t p = fork();
        if (p == 0) {
            int null = open("/dev/null", O_WRONLY);
            dup2(null, 1);
            dup2(null, 2);
            execl("/usr/bin/mosquitto_passwd", "mosquitto_passwd", "-c", "-b", file.c_str(), user.c_str(),
                  password.c_str(), (char *)nullptr);
            _exit(127);
        }
        waitpid(p, nullptr, 0);
        conf += "allow_anonymous false\npassword_file " + file + "\n";
    }
    FILE *f = fopen((dir_ + "/mosquitto.conf").c_str(), "w");
    if (f) {
        fputs(conf.c_str(), f);
        fclose(f);
    }
}

mqtt_broker::~mqtt_broker()
{
    stop();
}

bool mqtt_broker::start()
{
    // An already running broker is not started twice.
    if (pid_ > 0)
        return true;
    pid_ = fork();
    if (pid_ == 0) {
        // Output is appended to broker.log, so log() shows every run; the child works from dir_,
        // and exit codes 126 and 127 mark a failed chdir or exec.
        int out = open((dir_ + "/broker.log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        dup2(out, 1);
        dup2(out, 2);
        if (chdir(dir_.c_str()) != 0)
            _exit(126);
        execl("/usr/sbin/mosquitto", "mosquitto", "-c", (dir_ + "/mosquitto.conf").c_str(), (char *)nullptr);
        _exit(127);
    }
    // Up to 100 tries 50 ms apart, about 5 s: success as soon as the port accepts; if the child
    // has already exited it is reaped and start fails at once.
    for (int k = 0; k < 100; k++) {
        if (accepts(port_))
            return true;
        if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
            pid_ = -1;
            return false;
        }
        usleep(50000);
    }
    return false;
}

void mqtt_broker::stop()
{
    if (pid_ <= 0)
        return;
    // SIGTERM, then a blocking wait, so the process is reaped before start() can run again.
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
}

std::string mqtt_broker::log() const
{
    return test_read_file(dir_ + "/broker.log");
}

static void on_message(struct mosquitto *, void *obj, const struct mosquitto_message *m)
{
    mqtt_seen s;
    // Called on the mosquitto network thread with obj being the listener given to mosquitto_new;
    // the payload is copied by length, so it may hold any bytes.
    s.topic = m->topic;
    s.payload.assign((const char *)m->payload, (size_t)m->payloadlen);
    s.retained = m->retain;
    ((mqtt_listener *)obj)->record(s);
}

static void on_subscribe(struct mosquitto *, void *obj, int, int, const int *)
{
    ((mqtt_listener *)obj)->subscribed = true;
}

static void on_connect(struct mosquitto *m, void *, int rc)
{
    // Subscribing in every successful connect callback makes a reconnect subscribe again, with QoS
    // 1.
    if (rc == 0)
        mosquitto_subscribe(m, nullptr, "#", 1);
}

mqtt_listener::mqtt_listener(int port, const std::string &user, const std::string &password)
{
    mosquitto_lib_init();
    /* A lasting session (fixed id, QoS 1): no message is lost to the
     * listener while it reconnects after a broker restart. */
    static int count = 0;
    // The pid and the counter make each listener's client id distinct, so two listeners in one
    // test never share a session; clean_session false keeps the session on the broker.
    std::string id = "test-listener-" + std::to_string(getpid()) + "-" + std::to_string(++count);
    mosq_ = mosquitto_new(id.c_str(), false, this);
    if (!mosq_)
        return;
    if (!user.empty())
        mosquitto_username_pw_set(mosq_, user.c_str(), password.c_str());
    mosquitto_connect_callback_set(mosq_, on_connect);
    mosquitto_message_callback_set(mosq_, on_message);
    mosquitto_subscribe_callback_set(mosq_, on_subscribe);
    /* It reconnects and subscribes again by itself after a broker restart. */
    mosquitto_reconnect_delay_set(mosq_, 1, 1, false);
    // If connecting or starting the network thread fails, the handle is destroyed and connected()
    // reports false.
    if (mosquitto_connect(mosq_, "127.0.0.1", port, 30) != MOSQ_ERR_SUCCESS || mosquitto_loop_start(mosq_) != 0) {
        mosquitto_destroy(mosq_);
        mosq_ = nullptr;
    }
}

mqtt_listener::~mqtt_listener()
{
    if (!mosq_)
        return;
    // Disconnect first so the network loop can end; loop_stop with force true then joins it.
    mosquitto_disconnect(mosq_);
    mosquitto_loop_stop(mosq_, true);
    mosquitto_destroy(mosq_);
}

void mqtt_listener::record(const mqtt_seen &m)
{
    std::lock_guard<std::mutex> hold(lock_);
    seen_.push_back(m);
}

std::vector<mqtt_seen> mqtt_listener::seen()
{
    std::lock_guard<std::mutex> hold(lock_);
    return seen_;
}

bool mqtt_listener::wait_subscribed(int seconds)
{
    // Polls every 100 ms, at most seconds*10 times.
    for (int k = 0; k < seconds * 10 && !subscribed.load(); k++)
        usleep(100000);
    return subscribed.load();
}

bool mqtt_listener::wait_for(const std::string &topic, int seconds, mqtt_seen *out)
{
    // Each pass takes a fresh copy and searches from the newest message, so the latest payload on
    // topic wins; "<=" gives seconds*10+1 tries, the last one after the full wait.
    for (int k = 0; k <= seconds * 10; k++) {
        std::vector<mqtt_seen> all = seen();
        for (auto it = all.rbegin(); it != all.rend(); ++it)
            if (it->topic == topic) {
                if (out)
                    *out = *it;
                return true;
            }
        usleep(100000);
    }
    return false;
}
