/* param_pages: the parameter pages: the listing of every application
 * parameter ("params.json"), the bulk writes ("setparams",
 * "nosyncsetparams"), the factory defaults and the status messages
 * ("errors.json"); and the reload from the package's defaults file. */
#include "web/param_pages.h"

#include "config/device.h"
#include "config/messages.h"
#include "config/models.h"
#include "config/param.h"
#include "config/settings.h"
#include "web/web.h"

#include "common/vx_clock.h"
#include "common/vx_log.h"
#include "common/vx_text.h"
#include "common/vx_version.h"
#include "platform/lib/camroot.h"
#include "common/json_writer.h"
#include "config/param_internal.h"
#include "config/secrets.h"
#include "maintenance/anonymize.h"

#include <algorithm>
#include <cmath>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <unistd.h>
#include <vector>
#include <glib.h>

#define PARAM_RESPONSE_SIZE 8192
/* Most pairs one bulk write takes: far more than the service has parameters,
 * few enough that one request cannot hold every other page for long. */
#define PARAM_MAX_PAIRS 256

/* Pages run at the same time: a reply built here is built on the stack and
 * handed back as the request's own copy. */
static const char *reply(const char *text, size_t *outlen)
{
    if (outlen)
        *outlen = strlen(text);
    return text;
}

static const char *own_reply(const char *text, size_t *outlen)
{
    size_t len = strlen(text);
    if (outlen)
        *outlen = len;
    return vx_page_own(text, len);
}

/* Text as a JSON string value, quotes included: quotes and backslashes
 * escaped, every control byte as \u00XX, and every byte that is not part of
 * well-formed UTF-8 replaced by U+FFFD, so a reader always gets valid JSON. */
static std::string quoted(const char *text)
{
    std::string out = "\"";
    const char *t = text ? text : "";
    const unsigned char *p = (const unsigned char *)t, *end = p + strlen(t);
    while (p < end) {
        unsigned char c = *p;
        size_t n = vx_text_utf8_length(p, end);
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            p++;
        } else if (n > 1) {
            out.append((const char *)p, n);
            p += n;
        } else if (c == '"' || c == '\\') {
            out += '\\';
            out += (char)c;
            p++;
        } else if (c < 0x20 || c == 0x7f) {
            char esc[8];
            snprintf(esc, sizeof esc, "\\u%04x", c);
            out += esc;
            p++;
        } else {
            out += (char)c;
            p++;
        }
    }
    return out + "\"";
}

/* One name=value pair of a bulk write. */
struct write_pair {
    std::string name, value;
    bool ok;    /* both decoded, and not a value holding the password mask */
    bool write; /* to be written (not the password mask itself) */
};

/* Splits the raw query at "&" first and only then decodes each name and
 * value, so that an encoded "&" or "=" stays inside its value. */
static std::vector<write_pair> split_pairs(const char *query)
{
    std::vector<write_pair> pairs;
    std::string q(query);
    size_t start = 0;
    while (start <= q.size()) {
        size_t amp = q.find('&', start);
        std::string token = q.substr(start, amp == std::string::npos ? std::string::npos : amp - start);
        start = amp == std::string::npos ? q.size() + 1 : amp + 1;
        if (token.empty())
            continue;
        size_t lead = token.find_first_not_of('=');
        if (lead == std::string::npos) /* only "=": nothing to write, counts as done */
            continue;
        token = token.substr(lead);
        size_t eq = token.find('=');
        std::string raw_name = token.substr(0, eq);
        std::string raw_value = eq == std::string::npos ? "" : token.substr(eq + 1);
        char *name = g_uri_unescape_string(raw_name.c_str(), nullptr);
        char *value = g_uri_unescape_string(raw_value.c_str(), nullptr);
        write_pair p{name ? name : raw_name, value ? value : "", name && value, true};
        g_free(name);
        g_free(value);
        /* "****" is how pages show a stored password: sent back alone it
         * keeps the password. A value that only holds it is refused by name
         * rather than half taken. Neither value is ever logged. */
        if (p.ok && p.value.find("****") != std::string::npos) {
            if (p.value.find_first_not_of('*') == std::string::npos) {
                VX_LOG("Neglecting param %s", p.name.c_str());
                p.write = false;
            } else {
                p.ok = false;
            }
        }
        pairs.push_back(p);
    }
    return pairs;
}

/* The reply's list of pairs that were not written: names as plain text. */
static void add_failed(std::string *failed, const std::string &name)
{
    std::string shown;
    for (char c : name.substr(0, 200))
        shown += (unsigned char)c < 0x20 || c == 0x7f ? '?' : c;
    *failed += (failed->empty() ? "" : " ") + shown;
}

static const char *bulk_write(const char *query, size_t *outlen, bool sync)
{
    if (!query || !*query)
        return reply("need arguments", outlen);
    char response[PARAM_RESPONSE_SIZE];
    std::vector<write_pair> pairs = split_pairs(query);
    if (pairs.size() > PARAM_MAX_PAIRS) {
        snprintf(response, sizeof response, "Too many parameters: at most %d in one request; nothing written\n",
                 PARAM_MAX_PAIRS);
        vx_page_fail(400);
        return own_reply(response, outlen);
    }
    /* Operators write the service's own settings only; the camera's
     * ("root.") and names the service does not have are refused by name. A
     * value its setting does not take refuses the whole request, so a save
     * is never half applied. */
    std::string failed, refused;
    std::vector<param_pair> writes;
    for (write_pair &p : pairs) {
        const char *why = p.ok && p.write ? settings_refusal(p.name.c_str(), p.value.c_str()) : nullptr;
        if (!p.ok || (why && !settings_find(p.name.c_str())) ||
            (why && settings_find(p.name.c_str())->type == SETTING_CAMERA))
            add_failed(&failed, p.name);
        else if (why)
            add_failed(&refused, p.name + " " + why + ";");
        else if (p.write) {
            /* An address is stored in its normal form (no trailing "/"). */
            p.value = settings_stored_form(p.name.c_str(), p.value.c_str());
            writes.push_back({p.name.c_str(), p.value.c_str()});
        }
    }
    if (!refused.empty()) {
        refused.pop_back();
        snprintf(response, sizeof response, "Not written: %.8000s; nothing was written\n", refused.c_str());
        /* Refused whole: the request is what is wrong. */
        vx_page_fail(400);
        return own_reply(response, outlen);
    }
    std::vector<int> results(writes.size(), PARAM_FAILED);
    int written = writes.empty() ? 0 : vx_param_set_many(writes.data(), writes.size(), results.data(), 0);
    for (size_t k = 0; k < writes.size(); k++)
        if (results[k] == PARAM_FAILED)
            add_failed(&failed, writes[k].name);
    if (sync && written > 0)
        vx_param_set_ex("sync", "1", 1);
    if (failed.empty())
        return reply("OK\n", outlen);
    snprintf(response, sizeof response, "Not written: %.8000s\n", failed.c_str());
    return own_reply(response, outlen);
}

const char *param_setparams_page(void *, const char *query, size_t *outlen)
{
    return bulk_write(query, outlen, true);
}

const char *param_nosyncsetparams_page(void *, const char *query, size_t *outlen)
{
    return bulk_write(query, outlen, false);
}

const char *param_errors_page(void *, const char *, size_t *outlen)
{
    const char *codes[PARAM_MAX_ERRORS], *messages[PARAM_MAX_ERRORS];
    int n = param_errors(codes, messages, PARAM_MAX_ERRORS);
    char response[PARAM_RESPONSE_SIZE];
    size_t len = 0;
    auto add = [&len](int r) {
        if (r > 0)
            len += (size_t)r;
        if (len > PARAM_RESPONSE_SIZE - 1)
            len = PARAM_RESPONSE_SIZE - 1;
    };
    add(snprintf(response, PARAM_RESPONSE_SIZE, "{\"timestamp\":\"%d\",\"errors\":{", (int)vx_clock_time()));
    for (int k = 0; k < n; k++)
        add(snprintf(response + len, PARAM_RESPONSE_SIZE - len, "%s%s:%s", k ? "," : "", quoted(codes[k]).c_str(),
                     quoted(messages[k]).c_str()));
    add(snprintf(response + len, PARAM_RESPONSE_SIZE - len, "}}\n"));
    if (outlen)
        *outlen = len;
    return vx_page_own(response, len);
}

const char *param_factory_defaults_page(void *, const char *, size_t *outlen)
{
    param_factory_defaults();
    {
        std::lock_guard<std::mutex> hold(g_param_mutex);
        vx_secret_clear();
    }
    return reply("OK\n", outlen);
}

/* A secret shown as "****" when it holds at least 2 characters, else "". */
static void masked_secret(json_writer *w, const char *key, const char *name)
{
    std::lock_guard<std::mutex> hold(g_param_mutex);
    const char *v = vx_secret_get(name);
    json_string(w, key, v && strlen(v) >= 2 ? "\"****\"" : "\"\"");
}

/* The secrets the listing shows masked, each at the start of its group. */
static const setting_id k_masked[] = {SET_ENV_SYS_PWD, SET_WR_PASS, SET_WR_PROXY_PASS, SET_HTTPPOST_PASS,
                                     SET_MQTT_PASS};

/* The masked secret among k_masked of that group and member, or null. */
static const setting_row *masked_row(const std::string &group, const std::string &member)
{
    for (setting_id id : k_masked) {
        const setting_row *r = settings_row(id);
        if (group + "." + member == r->name)
            return r;
    }
    return nullptr;
}

/* Every parameter of the service's group, one object per group ("Counter0Roi"
 * is member "Roi" of "Counter"); values escaped. */
static void write_listing(json_writer *w, const std::vector<std::pair<std::string, std::string>> &params)
{
    std::string group;
    std::vector<std::string> seen; /* groups whose secrets are written */
    for (const auto &[flat, value] : params) {
        size_t zero = flat.find('0');
        if (zero == std::string::npos || zero == 0 || zero + 1 == flat.size()) {
            VX_LOG("gen_allparams_page(): incorrect parameter format\n");
            continue;
        }
        std::string g = flat.substr(0, zero), member = flat.substr(zero + 1);
        if (g == "Build")
            continue;
        if (g != group) {
            if (!group.empty())
                json_object_close(w);
            json_object_open(w, g.c_str());
            group = g;
        }
        if (std::find(seen.begin(), seen.end(), g) == seen.end()) {
            seen.push_back(g);
            for (setting_id id : k_masked) {
                const char *name = settings_row(id)->name, *dot = strchr(name, '.');
                if (g.compare(0, std::string::npos, name, (size_t)(dot - name)) == 0)
                    masked_secret(w, dot + 1, name);
            }
        }
        /* The secrets were written masked above: their listing line (empty,
         * as the platform never holds them) would repeat the member, and a
         * JSON reader keeps the last one. */
        if (masked_row(g, member))
            continue;
        json_string(w, member.c_str(), quoted(value.c_str()).c_str());
    }
    if (!group.empty())
        json_object_close(w);
}

static void write_static(json_writer *w)
{
    json_object_open(w, "Build");
    json_string(w, "Name", "\"" VX_PRODUCT_NAME "\"");
    json_string(w, "Version", "\"" VX_PRODUCT_VERSION "\"");
    json_string(w, "Build", "\"\"");
    json_string(w, "BuildDate", "\"" VX_BUILD_DATE "\"");
    json_object_close(w);

    json_object_open(w, "Static");
    json_int(w, "Width", models_frame_width());
    json_int(w, "Height", models_frame_height());
    json_int(w, "Overlapping", settings_int(SET_COUNTER_OVERLAPPING));
    json_string(w, "Manufacturer", "\"Orvo\"");
    json_string(w, "ModelName", quoted(param_model()).c_str());
    json_string(w, "Serial", quoted(param_serial()).c_str());
    models_geometry geo = models_geometry_get();
    const struct {
        const char *key;
        float value;
    } geometry[] = {{"Lens", geo.lens},
                    {"LensLambda", geo.lens_lambda},
                    {"Ccdw", geo.ccdw},
                    {"DigitalZoomFactor", vx_param_get_dzoom_factor(settings_int(SET_COUNTER_DIGITAL_ZOOM))}};
    for (const auto &g : geometry) {
        /* A typed-in lens such as "1e99" must not become "inf", which is no JSON. */
        char text[32];
        snprintf(text, sizeof text, "%g", std::isfinite(g.value) ? g.value : -1.0f);
        json_string(w, g.key, text);
    }
    struct tm local;
    vx_clock_local(vx_clock_time(), &local);
    json_date(w, "Timestamp", &local);
    json_int(w, "UsingCloudHost", strncmp(settings_text(SET_CAM_REMOTE_SERVICE), "yes", 3) == 0 ? 1 : 0);
    json_int(w, "Anonymous", access(cam_path(ANON_LOCK_FILE).c_str(), F_OK) == 0 ? 1 : 0);
    json_string(w, "FirmwareVersion", quoted(settings_text(SET_CAM_FIRMWARE)).c_str());
    const char *codes[PARAM_MAX_ERRORS], *messages[PARAM_MAX_ERRORS];
    int n = param_errors(codes, messages, PARAM_MAX_ERRORS);
    if (n > 0) {
        json_object_open(w, "Errors");
        for (int k = 0; k < n; k++) {
            json_string(w, codes[k], quoted(messages[k]).c_str());
        }
        json_object_close(w);
    }
    json_object_close(w);
}

const char *gen_allparams_page(void *, const char *query, size_t *outlen)
{
    std::vector<std::pair<std::string, std::string>> params;
    if (!vx_param_list(&params))
        VX_LOG("gen_allparams_page(): cannot list the parameters\n");
    /* The page is always whole: its buffer holds every value escaped (at
     * most 6 bytes per byte), every key, and the fixed objects. */
    size_t need = 16384;
    for (const auto &[flat, value] : params)
        need += flat.size() + 6 * value.size() + 64;
    json_writer w;
    if (need > UINT32_MAX || json_init(&w, nullptr, (uint32_t)need, 0, 2) != 0) {
        VX_LOG("gen_allparams_page(): par malloc failed\n");
        return reply("{}", outlen);
    }
    w.options = JSON_RAW_STRINGS;
    const char *var = query ? strstr(query, "&variable=") : nullptr;
    if (var) {
        var += 10;
        size_t n = strcspn(var, "&");
        /* The name goes into a script: only identifier characters are taken. */
        bool identifier = n > 0 && strspn(var, "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_$.") >= n;
        if (n < 31 && identifier) {
            char prefix[48];
            snprintf(prefix, sizeof prefix, "var %.*s = ", (int)n, var);
            json_raw(&w, prefix);
        }
    }
    json_object_open(&w, nullptr);
    write_listing(&w, params);
    write_static(&w);
    json_object_close(&w);
    if (w.overflow) {
        VX_LOG("gen_allparams_page(): page larger than its buffer\n");
        json_free(&w);
        return reply("{}", outlen);
    }
    size_t len = json_length(&w);
    if (outlen)
        *outlen = len;
    const char *body = vx_page_own(w.start, len);
    json_free(&w);
    return body;
}

void web_register_param_pages(void)
{
    web_register_group(WEB_AT_PARAMS, nullptr);
}
