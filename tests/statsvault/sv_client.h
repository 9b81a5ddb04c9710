/* sv_client: a camera's side of the statistics server, for tests.
 *
 * Builds report documents exactly as a camera writes them (one compact JSON
 * object, members in the camera's order), enciphers them with the content
 * cipher and base64, posts them over a plain socket to 127.0.0.1, and can
 * catch a camera up the way the camera's statistics reporter does: check the
 * server's product and version, ask how far the server holds the camera's
 * data (at most 93 days back), then post 100-minute chunks that hold data,
 * each acknowledged by a reply beginning with "ok". The raw request helper
 * can also send what no well-behaved client would (cut bodies, bad lengths).
 *
 * Kept apart from the tests that use it so that a real camera's reporter can
 * later be compared against, or driven beside, the same server. */
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

struct svc_camera {
    std::string folder, password;
    std::string name = "Checkout 1";
    std::string mac = "ACCC8E000001";
    std::string timezone = "CET-1CEST,M3.5.0,M10.5.0/3";
    int utc_offset = 3600;
    std::vector<std::string> areas = {"Queue 1", "Queue 2", "Queue 3"};
    std::vector<int> upper = {8, 8, 8}, lower = {3, 3, 3};
};

/* One [time stamp, people count] series per area, in area order. */
using svc_series = std::vector<std::vector<std::pair<uint32_t, int>>>;

/* JSON string literal as a camera's writer makes it. */
std::string svc_json_string(const std::string &text);

/* The header members ("protocol" to "product", the folder members when
 * with_folder) followed by ",": the start of every document. */
std::string svc_header_members(const svc_camera &cam, bool with_folder);
/* The body of a last-saved-time query: header members and "queue_areas". */
std::string svc_header_document(const svc_camera &cam);
/* A whole report document of the given samples. */
std::string svc_report_document(const svc_camera &cam, const svc_series &data, bool with_folder = true);

/* base64 of the enciphered text, as "encrypted=true" bodies are. */
std::string svc_encipher(const unsigned char key[21], const std::string &text);
/* The 21-byte key from the key file of this source tree. */
void svc_key(unsigned char key[21]);

struct svc_reply {
    int status = -1; /* -1: no reply (connection refused, closed, timed out) */
    std::string body;
};

/* Sends bytes as they are and reads the reply until the server closes.
 * With end_after_send the sending side is shut right after the bytes, as a
 * client that dies mid-request would leave it. */
svc_reply svc_raw(uint16_t port, const std::string &bytes, bool end_after_send = false);
/* A POST with a correct Content-Length (or GET when body is null);
 * authorization is "user:password" for a Basic login, or empty. */
svc_reply svc_request(uint16_t port, const char *method, const std::string &target, const std::string &body,
                      const std::string &login = "");

/* People count of area at minute t, or -1 when the camera has no sample. */
using svc_source = std::function<int(size_t area, uint32_t t)>;

struct svc_progress {
    size_t documents = 0; /* acknowledged with "ok" */
    uint32_t from = 0;    /* where the last pass started */
    std::string failure;  /* why the last pass stopped early */
};

/* One reporter pass up to the minute before to, against the server on port.
 * 0 when caught up; 1 at the first failure (no reply, or not "ok"). */
int svc_catch_up(uint16_t port, const unsigned char key[21], const svc_camera &cam, const svc_source &source,
                 uint32_t now, uint32_t to, svc_progress *progress);
