/* sv_api: the statistics server's requests and replies, apart from HTTP
 * itself (sv_http.h carries them), so every reply can be tested directly.
 *
 * Camera methods, "/api/?method=NAME" (POST; version.get also GET):
 *   version.get                              {"product":"StatsVault","product_version":"1.5.0"}
 *   queue.getLastSavedDataTime&encrypted=true  decimal time up to which the camera's data is held
 *   queue.add&encrypted=true                 "ok" once the document is stored
 *   camera.ping&encrypted=true               {"contact":{"input":..,"credentials":..,"camera-exist":..}}
 * "encrypted=true" bodies are base64 of the enciphered text; without it the
 * body is the plain text. Push endpoint "/push/": base64 documents, the
 * folder named by HTTP Basic login, "ok". Read side "/read/cameras",
 * "/read/minutes", "/read/daily" (GET, HTTP Basic login of the folder), JSON
 * or with "format=csv" CSV. The dashboard's files under "/dashboard/".
 *
 * Uploads are limited to a camera's document (SV_DOC_MAX_BYTES, as base64
 * text when enciphered), checked before anything is read or any password
 * checked. Log lines are capped: past a burst they are counted and the count
 * logged later, so a flood of bad requests cannot fill the disk.
 *
 * A rejected request stores nothing and gets a 4xx status with a text that
 * begins with "error: " (never "ok", never a number, so a camera cannot take
 * it for success); a database failure gets 500. docs/statsvault.md lists
 * every request and reply. */
#pragma once

#include "common/vx_cipher.h"

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

struct sv_store;

struct sv_api {
    sv_store *store;
    unsigned char key[VX_CIPHER_KEY_LEN];
    int64_t (*now)(void); /* the server's clock; time() when null */
    bool quiet;           /* no log lines (tests, benchmark) */
    FILE *log;            /* where log lines go; stderr when null */
    size_t read_cap;      /* bytes of one read reply (SV_READ_CAP when 0) */
    const char *dashboard_dir; /* the dashboard's files; none served when null */
    const char *uplot_dir;     /* the charting library's files (uPlot's dist) */
    const char *metrics_token; /* the scraper's token for "/metrics"; no such page when null */
};

/* A read reply stops near this many bytes and names where the next page
 * starts, so no range of any camera makes a reply of unbounded size. */
#define SV_READ_CAP (4u << 20)

struct sv_request {
    std::string method; /* "GET", "POST", ... */
    std::string path;   /* without the query */
    std::map<std::string, std::string> args; /* query arguments, decoded */
    std::string authorization;               /* the Authorization header, "" when absent */
    std::string client;                      /* the client's address, "" when unknown */
    std::string body;
};

struct sv_response {
    int status = 200;
    std::string type = "text/plain; charset=utf-8";
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
};

/* The server's product and version, as version.get tells them. */
#define SV_PRODUCT "StatsVault"
#define SV_PRODUCT_VERSION "1.5.0"

void sv_api_handle(const sv_api *api, const sv_request &req, sv_response *resp);

/* Reads the 17 stored bytes from a key file (the camera's format) and
 * assembles the key; 0, or 1 with *why set. */
int sv_api_load_key(sv_api *api, const std::string &path, std::string *why);
