/* sv_client: documents, cipher, plain-socket HTTP and the catch-up loop. */
#include "statsvault/sv_client.h"

#include "common/vx_base64.h"
#include "common/vx_cipher.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <netinet/in.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace
{

// Oldest point svc_catch_up resumes from, counted back from now: a saved time older than now minus
// this is raised to it, and a newer one is used as is.
const uint32_t k_catch_up = 8035200; /* 93 days */
// Seconds covered by one posted document; stepping by 60 from a chunk's start gives 100 minutes,
// e.g. from 0 the chunk ends at 6000.
const uint32_t k_chunk = 6000;       /* 100 minutes */

// Compact JSON array of the numbers with no spaces, e.g. {8,8,8} gives "[8,8,8]" and an empty
// vector gives "[]".
std::string array_of(const std::vector<int> &v)
{
    std::string out = "[";
    for (size_t k = 0; k < v.size(); k++)
        out.append(k ? "," : "").append(std::to_string(v[k]));
    return out + "]";
}

// Same layout as array_of, each element quoted by svc_json_string.
std::string names_of(const std::vector<std::string> &v)
{
    std::string out = "[";
    for (size_t k = 0; k < v.size(); k++)
        out.append(k ? "," : "").append(svc_json_string(v[k]));
    return out + "]";
}

bool starts_with(const std::string &s, const char *prefix)
{
    // rfind starting at position 0 can only match at the very start, so this is a prefix test
    // without scanning the rest of s.
    return s.rfind(prefix, 0) == 0;
}

} // namespace

std::string svc_json_string(const std::string &text)
{
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += (char)c;
        } else if (c < 0x20) {
            char esc[8];
            snprintf(esc, sizeof esc, "\\u%04x", c);
            out += esc;
        } else {
            out += (char)c;
        }
    }
    return out + "\"";
}

// Opens the object and ends with a trailing ",", so callers must append at least one more member
// and the closing "}"; the member order here is fixed.
std::string svc_header_members(const svc_camera &cam, bool with_folder)
{
    std::string out = "{\"protocol\":1,";
    if (with_folder)
        out += "\"folder_identifier\":" + svc_json_string(cam.folder) +
               ",\"folder_password\":" + svc_json_string(cam.password) + ",";
    out += "\"reporter_name\":" + svc_json_string(cam.name) + ",\"device_mac\":" + svc_json_string(cam.mac) +
           ",\"timezone\":" + svc_json_string(cam.timezone) + ",\"utc_offset\":" + std::to_string(cam.utc_offset) +
           ",\"product\":\"Vozod2\",";
    return out;
}

std::string svc_header_document(const svc_camera &cam)
{
    return svc_header_members(cam, true) + "\"queue_areas\":" + names_of(cam.areas) + "}";
}

// The earliest and latest time stamps over all areas become utc_time_start and utc_time_end; the
// schedule members are the same constant text for every camera.
std::string svc_report_document(const svc_camera &cam, const svc_series &data, bool with_folder)
{
    uint32_t first = UINT32_MAX, last = 0;
    std::string series = "[";
    for (size_t a = 0; a < data.size(); a++) {
        // One nested array per area, in area order; an area without samples gives "[]", e.g.
        // {{{T0,1}},{}} gives [[[T0,1]],[]].
        series += a ? ",[" : "[";
        for (size_t k = 0; k < data[a].size(); k++) {
            uint32_t t = data[a][k].first;
            first = t < first ? t : first;
            last = t > last ? t : last;
            series.append(k ? ",[" : "[").append(std::to_string(t)).append(",");
            series.append(std::to_string(data[a][k].second)).append("]");
        }
        series += "]";
    }
    series += "]";
    // With no samples at all first would stay at UINT32_MAX, so it is set to 0 and both start and
    // end are written as 0.
    if (first == UINT32_MAX)
        first = 0;
    return svc_header_members(cam, with_folder) +
           "\"day_enabled\":[0,1,1,1,1,1,1],\"day_open\":[\"09:00\",\"08:00\",\"08:00\",\"08:00\",\"08:00\","
           "\"08:00\",\"09:00\"],\"day_close\":[\"14:00\",\"20:00\",\"20:00\",\"20:00\",\"20:00\",\"20:00\","
           "\"18:00\"],\"queue_areas\":" +
           names_of(cam.areas) + ",\"queue_upper_limit\":" + array_of(cam.upper) +
           ",\"queue_lower_limit\":" + array_of(cam.lower) +
           ",\"data_struct\":[\"cnttime\",\"people_in_queue\"],\"utc_time_start\":" + std::to_string(first) +
           ",\"utc_time_end\":" + std::to_string(last) + ",\"data\":" + series + "}";
}

// The key is applied into a buffer of the same length as the text, then that buffer is
// base64-encoded and the result cut to the length the encoder reports.
std::string svc_encipher(const unsigned char key[21], const std::string &text)
{
    std::string bytes(text.size(), '\0');
    vx_cipher_apply_key(key, (const unsigned char *)text.data(), text.size(), (unsigned char *)bytes.data(),
                        bytes.size());
    std::string out(vx_base64_encoded_len(bytes.size()) + 1, '\0');
    size_t len = 0;
    vx_base64_encode((const unsigned char *)bytes.data(), bytes.size(), out.data(), out.size(), &len);
    out.resize(len);
    return out;
}

void svc_key(unsigned char key[21])
{
    // The whole key file is read as text, parsed into its stored form and then turned into the
    // 21-byte key.
    std::ifstream in(std::string(VIRU_SOURCE_DIR) + "/data/cipher.key");
    std::stringstream ss;
    ss << in.rdbuf();
    std::string text = ss.str();
    unsigned char stored[VX_CIPHER_STORED_LEN] = {};
    vx_cipher_parse_key(text.data(), text.size(), stored);
    vx_cipher_key_from_stored(stored, key);
}

// Any failure to create, connect or parse leaves the reply at status -1; the 20-second timeouts in
// both directions keep a stalled server from hanging the test.
svc_reply svc_raw(uint16_t port, const std::string &bytes, bool end_after_send)
{
    svc_reply reply;
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return reply;
    timeval tv{20, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, (sockaddr *)&addr, sizeof addr) != 0) {
        close(fd);
        return reply;
    }
    size_t sent = 0;
    while (sent < bytes.size()) {
        // MSG_NOSIGNAL makes a peer that closed early give an error instead of SIGPIPE; partial
        // sends are continued, and on an error sending stops but the reply is still read.
        ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            break;
        sent += (size_t)n;
    }
    if (end_after_send)
        shutdown(fd, SHUT_WR);
    std::string in;
    char buf[65536];
    ssize_t n;
    // Reads until the server closes or recv fails or times out, which is why svc_request always
    // sends "Connection: close".
    while ((n = recv(fd, buf, sizeof buf, 0)) > 0)
        in.append(buf, (size_t)n);
    close(fd);
    int status = 0;
    // A reply counts only with a blank line ending the headers and a status line of the form
    // "HTTP/1.x NNN"; the body is everything after the blank line, taken as is.
    size_t split = in.find("\r\n\r\n");
    if (split == std::string::npos || sscanf(in.c_str(), "HTTP/1.%*d %d", &status) != 1)
        return reply;
    reply.status = status;
    reply.body = in.substr(split + 4);
    return reply;
}

svc_reply svc_request(uint16_t port, const char *method, const std::string &target, const std::string &body,
                      const std::string &login)
{
    // Connection: close lets svc_raw take end of stream as end of reply.
    std::string req = std::string(method) + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
    if (!login.empty()) {
        std::string b64(vx_base64_encoded_len(login.size()) + 1, '\0');
        size_t len = 0;
        vx_base64_encode((const unsigned char *)login.data(), login.size(), b64.data(), b64.size(), &len);
        req += "Authorization: Basic " + b64.substr(0, len) + "\r\n";
    }
    // Only non-GET requests get Content-Type and a Content-Length equal to the body's byte size;
    // the body is appended after the blank line either way.
    if (strcmp(method, "GET") != 0)
        req += "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " + std::to_string(body.size()) +
               "\r\n";
    return svc_raw(port, req + "\r\n" + body);
}

int svc_catch_up(uint16_t port, const unsigned char key[21], const svc_camera &cam, const svc_source &source,
                 uint32_t now, uint32_t to, svc_progress *progress)
{
    // Only failure is reset; documents keeps counting across passes.
    progress->failure.clear();
    svc_reply r = svc_request(port, "POST", "/api/?method=version.get", svc_encipher(key, ""));
    // Requires status 200 and a body naming a product that starts with "StatsVault".
    if (r.status != 200 || r.body.find("\"product\":\"StatsVault") == std::string::npos) {
        progress->failure = "version.get: " + r.body;
        return 1;
    }
    r = svc_request(port, "POST", "/api/?method=queue.getLastSavedDataTime&encrypted=true",
                    svc_encipher(key, svc_header_document(cam)));
    // The reply must be bare decimal digits; JSON, an empty body or any other character fails the
    // pass before stoul runs.
    if (r.status != 200 || r.body.empty() || r.body.find_first_not_of("0123456789") != std::string::npos) {
        progress->failure = "queue.getLastSavedDataTime: " + r.body;
        return 1;
    }
    uint32_t from = (uint32_t)std::stoul(r.body);
    if (from < now - k_catch_up)
        from = now - k_catch_up;
    progress->from = from;
    while (from < to) {
        svc_series data(cam.areas.size());
        // end is the smaller of from plus one chunk and to, e.g. from 1000 and to 4000 gives a
        // single chunk ending at 4000.
        uint32_t end = from + k_chunk < to ? from + k_chunk : to;
        bool any = false;
        // Each t is rounded down to its minute's start before the source is asked, so an unaligned
        // from still yields minute times; a negative count means no sample and is left out.
        for (uint32_t t = from; t < end; t += 60)
            for (size_t a = 0; a < cam.areas.size(); a++) {
                int people = source(a, t - t % 60);
                if (people >= 0) {
                    data[a].push_back({t - t % 60, people});
                    any = true;
                }
            }
        // A chunk without any sample is not posted, but from still advances past it.
        if (any) {
            r = svc_request(port, "POST", "/api/?method=queue.add&encrypted=true",
                            svc_encipher(key, svc_report_document(cam, data)));
            // Success is any body beginning with "ok"; the status is only used to tell a missing
            // reply apart in the failure text.
            if (!starts_with(r.body, "ok")) {
                progress->failure = "queue.add: " + (r.status < 0 ? std::string("no reply") : r.body);
                return 1;
            }
            progress->documents++;
        }
        from = end;
    }
    return 0;
}
