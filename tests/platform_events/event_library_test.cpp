/* The camera's event library: declarations and events in the event log,
 * stateful values in the shared state file, errors reported with a message,
 * sends from several threads and processes. */
#include "platform/lib/event.h"

#include "support/testroot.h"

#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <dirent.h>
#include <memory>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using json_ptr = std::unique_ptr<cJSON, decltype(&cJSON_Delete)>;

// The pointer holds null when the text is not valid JSON; log_lines reports such lines.
json_ptr parse(const std::string &text)
{
    return json_ptr(cJSON_Parse(text.c_str()), cJSON_Delete);
}

/* The topic keys and one data key as the service declares them. */
ov_event_key_value_set *topic_set(const char *topic1, const char *key, const void *value, ov_event_value_type type)
{
    // The caller owns the returned set and frees it.
    ov_event_key_value_set *set = ov_event_key_value_set_new();
    EXPECT_TRUE(ov_event_key_value_set_add_key_value(set, key, nullptr, value, type, nullptr));
    // After the second argument, the list is read as groups of key, namespace, value and type,
    // ended by a null pointer. The type is cast to int because it passes through varargs.
    EXPECT_TRUE(ov_event_key_value_set_add_key_values(set, nullptr, "topic0", "tnsorvo", "DeviceApplicationHost",
                                                      (int)OV_EVENT_TYPE_STRING, "topic1", "tnsorvo", topic1,
                                                      (int)OV_EVENT_TYPE_STRING, (const char *)nullptr));
    // Marking the key as data separates it from the topic keys. Sends with any other key are
    // refused, as FailuresAreReportedWithAMessage shows.
    EXPECT_TRUE(ov_event_key_value_set_mark_as_data(set, key, nullptr, nullptr));
    return set;
}

class EventLibrary : public testing::Test {
protected:
    // Each test gets a fresh root with tmp and var/log, where the library writes events.log and
    // event-state.json.
    void SetUp() override
    {
        root_ = test_temp_dir();
        ASSERT_FALSE(root_.empty());
        mkdir((root_ + "/tmp").c_str(), 0755);
        mkdir((root_ + "/var").c_str(), 0755);
        mkdir((root_ + "/var/log").c_str(), 0755);
        // The directories are made before test_use_root points the library at the root.
        test_use_root(root_);
        handler_ = ov_event_handler_new();
        ASSERT_NE(handler_, nullptr);
    }
    void TearDown() override { ov_event_handler_free(handler_); }

    // Returns 0 when the declaration fails, since id starts at 0. The set is freed right after,
    // and the declaration stays usable.
    guint declare(const char *topic1, const char *key, const void *value, ov_event_value_type type, bool stateless)
    {
        ov_event_key_value_set *set = topic_set(topic1, key, value, type);
        guint id = 0;
        GError *err = nullptr;
        EXPECT_TRUE(ov_event_handler_declare(handler_, set, stateless, &id, nullptr, nullptr, &err))
            << (err ? err->message : "");
        g_clear_error(&err);
        ov_event_key_value_set_free(set);
        return id;
    }
    // Wraps one key and value in an event, sends it under the declaration id, then frees the event
    // and the set. err may be null when the caller only needs the result.
    gboolean send(guint id, const char *key, const void *value, ov_event_value_type type, GError **err)
    {
        ov_event_key_value_set *set = ov_event_key_value_set_new();
        ov_event_key_value_set_add_key_value(set, key, nullptr, value, type, nullptr);
        ov_event *ev = ov_event_new(set, nullptr);
        gboolean ok = ov_event_handler_send_event(handler_, id, ev, err);
        ov_event_free(ev);
        ov_event_key_value_set_free(set);
        return ok;
    }
    // Reads events.log as one JSON object per line. A line that does not parse fails the EXPECT
    // but keeps its null entry, so line counts stay right.
    std::vector<json_ptr> log_lines()
    {
        std::vector<json_ptr> lines;
        std::istringstream in(test_read_file(root_ + "/var/log/events.log"));
        for (std::string line; std::getline(in, line);) {
            lines.push_back(parse(line));
            EXPECT_NE(lines.back().get(), nullptr) << "not JSON: " << line;
        }
        return lines;
    }
    // The whole state file, parsed as one JSON object keyed by each declaration's topic path.
    json_ptr state() { return parse(test_read_file(root_ + "/tmp/event-state.json")); }

    std::string root_;
    ov_event_handler *handler_ = nullptr;
};

const cJSON *item(const cJSON *o, const char *name)
{
    return cJSON_GetObjectItemCaseSensitive(o, name);
}

/* data[0].value of a log line or state entry. */
const cJSON *data_value(const cJSON *o)
{
    // Returns the first element of "data", then its "value".
    return item(cJSON_GetArrayItem(item(o, "data"), 0), "value");
}

// A stateless declaration followed by one event must give exactly two log lines: the declaration,
// then the event.
TEST_F(EventLibrary, DeclarationAndEventAreLoggedWithTopicDataAndType)
{
    int stamp = 1700000000;
    guint id = declare("QueueEvent-Trigger1", "timestamp", &stamp, OV_EVENT_TYPE_INT, true);
    int later = 1700000100;
    ASSERT_TRUE(send(id, "timestamp", &later, OV_EVENT_TYPE_INT, nullptr));

    auto lines = log_lines();
    ASSERT_EQ(lines.size(), 2u);
    const cJSON *decl = lines[0].get();
    EXPECT_STREQ(cJSON_GetStringValue(item(decl, "kind")), "declaration");
    EXPECT_TRUE(cJSON_IsTrue(item(decl, "stateless")));
    EXPECT_EQ(cJSON_GetNumberValue(item(decl, "declaration")), id);
    EXPECT_NE(cJSON_GetStringValue(item(decl, "time")), nullptr);
    const cJSON *topic = item(decl, "topic");
    ASSERT_EQ(cJSON_GetArraySize(topic), 2);
    EXPECT_STREQ(cJSON_GetStringValue(item(cJSON_GetArrayItem(topic, 0), "key")), "topic0");
    EXPECT_STREQ(cJSON_GetStringValue(item(cJSON_GetArrayItem(topic, 0), "namespace")), "tnsorvo");
    EXPECT_STREQ(cJSON_GetStringValue(item(cJSON_GetArrayItem(topic, 0), "value")), "DeviceApplicationHost");
    EXPECT_STREQ(cJSON_GetStringValue(item(cJSON_GetArrayItem(topic, 1), "value")), "QueueEvent-Trigger1");
    const cJSON *data = cJSON_GetArrayItem(item(decl, "data"), 0);
    EXPECT_STREQ(cJSON_GetStringValue(item(data, "key")), "timestamp");
    // The data key was declared with a null namespace, which is logged as JSON null.
    EXPECT_TRUE(cJSON_IsNull(item(data, "namespace")));
    EXPECT_STREQ(cJSON_GetStringValue(item(data, "type")), "int");
    EXPECT_EQ(cJSON_GetNumberValue(item(data, "value")), stamp);

    const cJSON *ev = lines[1].get();
    EXPECT_STREQ(cJSON_GetStringValue(item(ev, "kind")), "event");
    EXPECT_EQ(cJSON_GetNumberValue(item(ev, "declaration")), id);
    EXPECT_EQ(cJSON_GetArraySize(item(ev, "topic")), 2);
    EXPECT_EQ(cJSON_GetNumberValue(data_value(ev)), later);
    /* A stateless event has no state. */
    EXPECT_FALSE(test_read_file(root_ + "/tmp/event-state.json").find("Trigger1") != std::string::npos);
}

// State entries are named by the namespace:value pairs of topic0 and topic1, joined with a slash.
TEST_F(EventLibrary, StatefulEventsKeepTheirCurrentValueInTheStateFile)
{
    int yes = 1, no = 0;
    guint a = declare("QueueEvent-EmptyRegion1", "is_empty", &yes, OV_EVENT_TYPE_BOOL, false);
    guint b = declare("QueueEvent-EmptyRegion2", "is_empty", &yes, OV_EVENT_TYPE_BOOL, false);
    const char *name_a = "tnsorvo:DeviceApplicationHost/tnsorvo:QueueEvent-EmptyRegion1";
    const char *name_b = "tnsorvo:DeviceApplicationHost/tnsorvo:QueueEvent-EmptyRegion2";

    json_ptr s = state();
    ASSERT_NE(s.get(), nullptr);
    // A stateful declaration puts its initial value into the state file right away.
    EXPECT_TRUE(cJSON_IsTrue(data_value(item(s.get(), name_a))));
    EXPECT_TRUE(cJSON_IsTrue(data_value(item(s.get(), name_b))));

    ASSERT_TRUE(send(a, "is_empty", &no, OV_EVENT_TYPE_BOOL, nullptr));
    s = state();
    EXPECT_TRUE(cJSON_IsFalse(data_value(item(s.get(), name_a))));
    EXPECT_TRUE(cJSON_IsTrue(data_value(item(s.get(), name_b))));
    EXPECT_FALSE(cJSON_IsTrue(item(item(s.get(), name_a), "stateless")));

    ASSERT_TRUE(send(b, "is_empty", &no, OV_EVENT_TYPE_BOOL, nullptr));
    // Each send updates only its own entry, so a's later send leaves b's false value alone.
    ASSERT_TRUE(send(a, "is_empty", &yes, OV_EVENT_TYPE_BOOL, nullptr));
    s = state();
    EXPECT_TRUE(cJSON_IsTrue(data_value(item(s.get(), name_a))));
    EXPECT_TRUE(cJSON_IsFalse(data_value(item(s.get(), name_b))));
    // Updates overwrite entries: after four values, the state still holds exactly two.
    EXPECT_EQ(cJSON_GetArraySize(s.get()), 2);
    /* Rewritten through a temporary file that does not stay behind. */
    std::vector<std::string> files;
    if (DIR *dir = opendir((root_ + "/tmp").c_str())) {
        while (dirent *e = readdir(dir))
            if (e->d_name[0] != '.')
                files.push_back(e->d_name);
        closedir(dir);
    }
    std::sort(files.begin(), files.end());
    // Only the state file and its lock file remain in tmp.
    EXPECT_EQ(files, (std::vector<std::string>{"event-state.json", "event-state.json.lock"}));
}

// Each refused send must report a non-empty message and add nothing to the log.
TEST_F(EventLibrary, FailuresAreReportedWithAMessage)
{
    int one = 1;
    double d = 2.5;
    guint id = declare("QueueEvent-EmptyRegion1", "is_empty", &one, OV_EVENT_TYPE_BOOL, false);
    struct Case {
        const char *what;
        guint id;
        const char *key;
        const void *value;
        ov_event_value_type type;
    } cases[] = {
        {"unknown declaration", id + 1000, "is_empty", &one, OV_EVENT_TYPE_BOOL},
        {"key that is not data", id, "other", &one, OV_EVENT_TYPE_BOOL},
        {"value of another type", id, "is_empty", &d, OV_EVENT_TYPE_DOUBLE},
    };
    size_t before = log_lines().size();
    for (const Case &c : cases) {
        GError *err = nullptr;
        EXPECT_FALSE(send(c.id, c.key, c.value, c.type, &err)) << c.what;
        ASSERT_NE(err, nullptr) << c.what;
        EXPECT_GT(strlen(err->message), 0u) << c.what;
        g_clear_error(&err);
    }
    EXPECT_EQ(log_lines().size(), before) << "a refused event must not be logged";

    GError *err = nullptr;
    ov_event_key_value_set *set = ov_event_key_value_set_new();
    // topic0 given with an int type makes the declaration fail below.
    ASSERT_TRUE(ov_event_key_value_set_add_key_value(set, "topic0", "tnsorvo", &one, OV_EVENT_TYPE_INT, nullptr));
    guint bad = 0;
    EXPECT_FALSE(ov_event_handler_declare(handler_, set, TRUE, &bad, nullptr, nullptr, &err)) << "int topic key";
    ASSERT_NE(err, nullptr);
    g_clear_error(&err);
    // Marking a key that is not in the set fails with an error.
    EXPECT_FALSE(ov_event_key_value_set_mark_as_data(set, "missing", nullptr, &err));
    ASSERT_NE(err, nullptr);
    g_clear_error(&err);
    EXPECT_FALSE(ov_event_handler_declare(nullptr, set, TRUE, &bad, nullptr, nullptr, &err)) << "no handler";
    ASSERT_NE(err, nullptr);
    g_clear_error(&err);
    ov_event_key_value_set_free(set);

    /* An unwritable event log fails the send with the reason. */
    ASSERT_EQ(rename((root_ + "/var/log").c_str(), (root_ + "/var/log.off").c_str()), 0);
    EXPECT_FALSE(send(id, "is_empty", &one, OV_EVENT_TYPE_BOOL, &err));
    ASSERT_NE(err, nullptr);
    EXPECT_NE(std::string(err->message).find("events.log"), std::string::npos) << err->message;
    g_clear_error(&err);
}

TEST_F(EventLibrary, TextsAreEscapedIntoOneLineOfJson)
{
    // The text holds quotes, a backslash, a newline, a tab, a control byte and non-ASCII UTF-8
    // bytes. Each log line must still parse as one JSON line and give back the same bytes, and so
    // must the state entry.
    const char *odd = "say \"hi\"\\\n\ttab\x01 and caf\xc3\xa9";
    guint id = declare("QueueEvent-Odd", "label", odd, OV_EVENT_TYPE_STRING, false);
    ASSERT_TRUE(send(id, "label", odd, OV_EVENT_TYPE_STRING, nullptr));
    auto lines = log_lines();
    ASSERT_EQ(lines.size(), 2u);
    for (const json_ptr &l : lines)
        EXPECT_STREQ(cJSON_GetStringValue(data_value(l.get())), odd);
    json_ptr s = state();
    EXPECT_STREQ(cJSON_GetStringValue(data_value(item(s.get(), "tnsorvo:DeviceApplicationHost/tnsorvo:QueueEvent-Odd"))),
                 odd);
}

// The callback runs once during the declare and gets the new id. After the handler is freed, a new
// handler can still send under the old id.
TEST_F(EventLibrary, DeclarationsOutliveTheirHandlerAndCallBackOnce)
{
    int v = 3, calls = 0;
    guint seen = 0;
    // A static function in a local struct serves as the plain callback. user points at the call
    // counter and the id seen.
    struct cb {
        static void done(guint id, gpointer user)
        {
            auto *p = (std::pair<int *, guint *> *)user;
            ++*p->first;
            *p->second = id;
        }
    };
    std::pair<int *, guint *> user(&calls, &seen);
    ov_event_key_value_set *set = topic_set("QueueEvent-Count", "n", &v, OV_EVENT_TYPE_INT);
    guint id = 0;
    ASSERT_TRUE(ov_event_handler_declare(handler_, set, FALSE, &id, cb::done, &user, nullptr));
    ov_event_key_value_set_free(set);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(seen, id);

    ov_event_handler_free(handler_);
    handler_ = ov_event_handler_new();
    int w = 4;
    EXPECT_TRUE(send(id, "n", &w, OV_EVENT_TYPE_INT, nullptr));
}

// Four threads each send 40 events, alternating between a stateful and a stateless declaration.
// The log must hold 2 + 160 whole lines, and the state must equal the last stateful value logged.
TEST_F(EventLibrary, ConcurrentSendsGiveWholeLinesAndTheLastValueAsState)
{
    int zero = 0;
    guint id = declare("QueueEvent-Busy", "n", &zero, OV_EVENT_TYPE_INT, false);
    guint trig = declare("QueueEvent-Tick", "timestamp", &zero, OV_EVENT_TYPE_INT, true);
    enum { THREADS = 4, SENDS = 40 };
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; t++) {
        threads.emplace_back([this, t, id, trig] {
            for (int i = 0; i < SENDS; i++) {
                // Every value is unique: thread 2's sixth send is 2006, so the last logged value
                // identifies one send.
                int v = t * 1000 + i;
                if (i % 2)
                    EXPECT_TRUE(send(trig, "timestamp", &v, OV_EVENT_TYPE_INT, nullptr));
                else
                    EXPECT_TRUE(send(id, "n", &v, OV_EVENT_TYPE_INT, nullptr));
            }
        });
    }
    for (std::thread &t : threads)
        t.join();

    auto lines = log_lines();
    ASSERT_EQ(lines.size(), 2u + THREADS * SENDS);
    double last = -1;
    // Scanning in file order keeps the value of the last event logged for the stateful
    // declaration.
    for (const json_ptr &l : lines)
        if (cJSON_GetNumberValue(item(l.get(), "declaration")) == id &&
            strcmp(cJSON_GetStringValue(item(l.get(), "kind")), "event") == 0)
            last = cJSON_GetNumberValue(data_value(l.get()));
    json_ptr s = state();
    ASSERT_NE(s.get(), nullptr);
    EXPECT_EQ(cJSON_GetNumberValue(data_value(item(s.get(), "tnsorvo:DeviceApplicationHost/tnsorvo:QueueEvent-Busy"))),
              last);
}

// A forked child declares through its own handler while the parent declares before and after
// waiting for it. The state must keep all three entries.
TEST_F(EventLibrary, ProcessesSharingTheStateFileKeepEachOthersEvents)
{
    int yes = 1;
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ov_event_handler *h = ov_event_handler_new();
        ov_event_key_value_set *set = topic_set("Other-Empty", "is_empty", &yes, OV_EVENT_TYPE_BOOL);
        guint id = 0;
        gboolean ok = ov_event_handler_declare(h, set, FALSE, &id, nullptr, nullptr, nullptr);
        // _exit ends the child without running atexit handlers or flushing the parent's copied
        // stdio buffers.
        _exit(ok ? 0 : 1);
    }
    declare("QueueEvent-Mine", "is_empty", &yes, OV_EVENT_TYPE_BOOL, false);
    int status = -1;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    declare("QueueEvent-Mine2", "is_empty", &yes, OV_EVENT_TYPE_BOOL, false);
    json_ptr s = state();
    EXPECT_NE(item(s.get(), "tnsorvo:DeviceApplicationHost/tnsorvo:Other-Empty"), nullptr);
    EXPECT_NE(item(s.get(), "tnsorvo:DeviceApplicationHost/tnsorvo:QueueEvent-Mine"), nullptr);
    EXPECT_NE(item(s.get(), "tnsorvo:DeviceApplicationHost/tnsorvo:QueueEvent-Mine2"), nullptr);
    // Three declarations give three log lines; none is lost between the processes.
    EXPECT_EQ(log_lines().size(), 3u);
}

} // namespace
