/* param_pages: the parameter pages: the listing of every application
 * parameter ("params.json"), the bulk writes ("setparams",
 * "nosyncsetparams"), the factory defaults and the status messages
 * ("errors.json"); and the reload from the package's defaults file. */
#include "web/param_pages.h"

#include "config/device.h"
#include "config/messages.h"
#include "config/models.h"
#include "config/param.h"
#include "web/web.h"

#include "common/vx_log.h"
#include "common/vx_version.h"
#include "platform/lib/camroot.h"
#include "common/json_writer.h"
#include "config/param_internal.h"
#include "config/secrets.h"
#include "maintenance/anonymize.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <unistd.h>

#define PARAM_RESPONSE_SIZE 8192
#define PARAM_LINE_SIZE 4800
#define PARAM_VALUE_SIZE 9600

/* One response buffer for "errors.json" and "params.json"; pages run one at
 * a time on the API thread. */
static char g_response[PARAM_RESPONSE_SIZE];

static const char *reply(const char *text, size_t *outlen)
{
    if (outlen)
        *outlen = strlen(text);
    return text;
}

/* Splits the query at "&" and writes each name=value pair without sync.
 * Returns how many writes succeeded. */
static int write_pairs(const char *query)
{
    std::string q(query);
    int written = 0;
    size_t start = 0;
    while (start <= q.size()) {
        size_t amp = q.find('&', start);
        std::string token = q.substr(start, amp == std::string::npos ? std::string::npos : amp - start);
        start = amp == std::string::npos ? q.size() + 1 : amp + 1;
        if (token.empty())
            continue;
        size_t lead = token.find_first_not_of('=');
        if (lead == std::string::npos) { /* only "=": nothing to write, counts as done */
            written++;
            continue;
        }
        token = token.substr(lead);
        size_t eq = token.find('=');
        std::string name = token.substr(0, eq);
        std::string value = eq == std::string::npos ? "" : token.substr(eq + 1);
        if (value.find("****") != std::string::npos) {
            VX_LOG("Neglecting param %s=%s", name.c_str(), value.c_str());
            continue;
        }
        if (vx_param_set_ex(name.c_str(), value.c_str(), 0) == PARAM_OK)
            written++;
    }
    return written;
}

static const char *bulk_write(const char *query, size_t *outlen, bool sync)
{
    if (!query || !*query)
        return reply("need arguments", outlen);
    int written = write_pairs(query);
    if (sync && written > 0)
        vx_param_set_ex("sync", "1", 1);
    return reply("OK\n", outlen);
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
    size_t len = 0;
    auto add = [&len](int r) {
        if (r > 0)
            len += (size_t)r;
        if (len > PARAM_RESPONSE_SIZE - 1)
            len = PARAM_RESPONSE_SIZE - 1;
    };
    add(snprintf(g_response, PARAM_RESPONSE_SIZE, "{\"timestamp\":\"%d\",\"errors\":{", (int)time(nullptr)));
    for (int k = 0; k < n; k++)
        add(snprintf(g_response + len, PARAM_RESPONSE_SIZE - len, "%s\"%s\":\"%s\"", k ? "," : "", codes[k],
                     messages[k]));
    add(snprintf(g_response + len, PARAM_RESPONSE_SIZE - len, "}}\n"));
    if (outlen)
        *outlen = len;
    return g_response;
}

void param_factory_defaults(void)
{
    FILE *f = fopen(cam_path(PARAM_DEFAULTS_FILE).c_str(), "r");
    if (f) {
        char line[200];
        while (fgets(line, sizeof line, f)) {
            size_t len = strlen(line);
            if (len == sizeof line - 1 && line[len - 1] != '\n') {
                /* Longer than a defaults line may be: the rest must not be
                 * read as lines of their own. */
                int c;
                while ((c = fgetc(f)) != EOF && c != '\n') {
                }
                VX_LOG("could not determine value");
                continue;
            }
            while (len && strchr("\r\n \t", line[len - 1]))
                line[--len] = 0;
            if (!len)
                continue;
            char *type = strstr(line, "type =");
            if (!type)
                type = strstr(line, "type=");
            if (type)
                *type = 0;
            char *zero = strchr(line, '0');
            if (!zero) {
                VX_LOG("could not determine group");
                continue;
            }
            *zero = '.';
            size_t name_len = strcspn(line, " =");
            char *q1 = strchr(line + name_len, '"');
            char *q2 = q1 ? strchr(q1 + 1, '"') : nullptr;
            if (!q2) {
                VX_LOG("could not determine value");
                continue;
            }
            std::string name(line, name_len), value(q1 + 1, q2);
            vx_param_set_ex(name.c_str(), value.c_str(), 0);
        }
        fclose(f);
    }
    std::lock_guard<std::mutex> hold(g_param_mutex);
    vx_secret_save();
    param_raise_changed();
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

/* Value of a listing line as the page writes it (raw, with its own quotes). */
static void page_value(const char *raw, char *out, size_t size)
{
    std::string v(raw);
    bool quoted = v.size() >= 2 && v.front() == '"' && v.back() == '"';
    if (quoted)
        v = v.substr(1, v.size() - 2);
    if (v.find('"') != std::string::npos) {
        std::string e;
        for (char c : v) {
            if (c == '"' || c == '/')
                e += '\\';
            e += c;
        }
        v = e;
    }
    if (quoted)
        v = "\"" + v + "\"";
    snprintf(out, size, "%s", v.c_str());
}

static void write_listing(json_writer *w, char *line, char *value)
{
    FILE *p = popen("confclient --nocgi getgroup viru | sed -e 's/.*\\.\\(.*\\)=\\(.*\\)/\\1=\\2/'", "r");
    if (!p) {
        VX_LOG("gen_allparams_page(): popen\n");
        return;
    }
    std::string group;
    bool seen_env = false, seen_web = false, seen_post = false;
    while (fgets(line, PARAM_LINE_SIZE, p)) {
        size_t len = strlen(line);
        if (len == PARAM_LINE_SIZE - 1 && line[len - 1] != '\n') {
            int c = fgetc(p);
            if (c != EOF && c != '\n') {
                /* Longer than a listing line may be: neither this line nor
                 * its rest (which would pass for lines of their own) is
                 * listed. */
                while ((c = fgetc(p)) != EOF && c != '\n') {
                }
                VX_LOG("gen_allparams_page(): incorrect parameter format\n");
                continue;
            }
        }
        while (len && strchr("\r\n ", line[len - 1]))
            line[--len] = 0;
        char *zero = strchr(line, '0'), *eq = strchr(line, '=');
        if (!zero || !eq || eq < zero) {
            VX_LOG("gen_allparams_page(): incorrect parameter format\n");
            continue;
        }
        std::string g(line, zero), member(zero + 1, eq);
        if (g == "Build")
            continue;
        if (g != group) {
            if (!group.empty())
                json_object_close(w);
            json_object_open(w, g.c_str());
            group = g;
        }
        if (g == "Environment" && !seen_env) {
            seen_env = true;
            masked_secret(w, "SysPwd", "Environment.SysPwd");
        } else if (g == "WebReportUpload" && !seen_web) {
            seen_web = true;
            masked_secret(w, "Pass", "WebReportUpload.Pass");
            masked_secret(w, "ProxyPass", "WebReportUpload.ProxyPass");
        } else if (g == "Httppost" && !seen_post) {
            seen_post = true;
            masked_secret(w, "Pass", "Httppost.Pass");
        }
        /* The secrets were written masked above: their listing line (empty,
         * as the platform never holds them) would repeat the member, and a
         * JSON reader keeps the last one. */
        if ((g == "Environment" && member == "SysPwd") || (g == "WebReportUpload" && member == "Pass") ||
            (g == "WebReportUpload" && member == "ProxyPass") || (g == "Httppost" && member == "Pass"))
            continue;
        page_value(eq + 1, value, PARAM_VALUE_SIZE);
        json_string(w, member.c_str(), value);
    }
    if (!group.empty())
        json_object_close(w);
    pclose(p);
}

static void write_static(json_writer *w)
{
    char text[64];
    json_object_open(w, "Build");
    json_string(w, "Name", "\"" VX_PRODUCT_NAME "\"");
    json_string(w, "Version", "\"" VX_PRODUCT_VERSION "\"");
    json_string(w, "Build", "\"\"");
    json_string(w, "BuildDate", "\"" VX_BUILD_DATE "\"");
    json_object_close(w);

    json_object_open(w, "Static");
    json_int(w, "Width", models_frame_width());
    json_int(w, "Height", models_frame_height());
    json_int(w, "Overlapping", atoi(vx_param_get("Counter.Overlapping")));
    json_string(w, "Manufacturer", "\"Orvo\"");
    snprintf(text, sizeof text, "\"%s\"", param_model());
    json_string(w, "ModelName", text);
    snprintf(text, sizeof text, "\"%s\"", param_serial());
    json_string(w, "Serial", text);
    models_geometry geo = models_geometry_get();
    const struct {
        const char *key;
        float value;
    } geometry[] = {{"Lens", geo.lens},
                    {"LensLambda", geo.lens_lambda},
                    {"Ccdw", geo.ccdw},
                    {"DigitalZoomFactor", vx_param_get_dzoom_factor(atoi(vx_param_get("Counter.DigitalZoom")))}};
    for (const auto &g : geometry) {
        /* A typed-in lens such as "1e99" must not become "inf", which is no JSON. */
        snprintf(text, sizeof text, "%g", std::isfinite(g.value) ? g.value : -1.0f);
        json_string(w, g.key, text);
    }
    time_t now = time(nullptr);
    struct tm local;
    localtime_r(&now, &local);
    json_date(w, "Timestamp", &local);
    json_int(w, "UsingCloudHost", strncmp(vx_param_get("root.RemoteService.Enabled"), "yes", 3) == 0 ? 1 : 0);
    json_int(w, "Anonymous", access(cam_path(ANON_LOCK_FILE).c_str(), F_OK) == 0 ? 1 : 0);
    snprintf(text, sizeof text, "\"%.60s\"", vx_param_get("root.Properties.Firmware.Version"));
    json_string(w, "FirmwareVersion", text);
    const char *codes[PARAM_MAX_ERRORS], *messages[PARAM_MAX_ERRORS];
    int n = param_errors(codes, messages, PARAM_MAX_ERRORS);
    if (n > 0) {
        json_object_open(w, "Errors");
        for (int k = 0; k < n; k++) {
            std::string m = std::string("\"") + messages[k] + "\"";
            json_string(w, codes[k], m.c_str());
        }
        json_object_close(w);
    }
    json_object_close(w);
}

const char *gen_allparams_page(void *, const char *query, size_t *outlen)
{
    json_writer w;
    json_init(&w, g_response, PARAM_RESPONSE_SIZE, 0, 2);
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
    char *line = (char *)malloc(PARAM_LINE_SIZE);
    char *value = (char *)malloc(PARAM_VALUE_SIZE);
    if (!line || !value) {
        free(line);
        free(value);
        VX_LOG("gen_allparams_page(): par malloc failed\n");
        return reply("{}", outlen);
    }
    json_object_open(&w, nullptr);
    write_listing(&w, line, value);
    write_static(&w);
    json_object_close(&w);
    free(line);
    free(value);
    if (outlen)
        *outlen = json_length(&w);
    return g_response;
}

void web_register_param_pages(void)
{
    web_register_api("params.json", gen_allparams_page, nullptr, "text/plain; charset=UTF-8", WEB_VIEWER);
    web_register_api("setparams", param_setparams_page, nullptr, "text/plain", WEB_OPERATOR);
    web_register_api("nosyncsetparams", param_nosyncsetparams_page, nullptr, "text/plain", WEB_OPERATOR);
    web_register_api("factory-defaults", param_factory_defaults_page, nullptr, "text/plain", WEB_OPERATOR);
    web_register_api("errors.json", param_errors_page, nullptr, "text/plain; charset=UTF-8", WEB_VIEWER);
}
