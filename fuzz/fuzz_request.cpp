/* fuzz_request: the outbound request record with any text in its fields.
 * The address is pinned to a closed loopback port (nothing leaves the
 * machine, no name is looked up) and the proxy, when there is one, too; the
 * path, logins, passwords and body are the input's. Whatever they hold, the
 * request's description keeps its lines (no field forges one) and says
 * nothing of a password but whether it is set. */
#include "fuzz/fuzz_support.h"
#include "platform/lib/camroot.h"
#include "reporting/web_client.h"

#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

static void fuzz_setup(void) {}

/* Sends the request and returns its description ("" when it was refused
 * before sending). */
static std::string send_and_describe(const web_request *r)
{
    unlink(cam_path(WEB_CLIENT_LATEST).c_str());
    size_t len = 0;
    const char *reply = web_client_send(r, &len);
    if (!reply || strlen(reply) != len)
        __builtin_trap();
    std::ifstream in(cam_path(WEB_CLIENT_LATEST));
    std::stringstream text;
    text << in.rdbuf();
    /* Without the request's number, which counts every request. */
    std::string d = text.str();
    size_t colon = d.find(": ");
    return d.rfind("request ", 0) == 0 && colon != std::string::npos ? d.substr(colon + 2) : d;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    const uint8_t flags = data[0];
    /* Fields separated by NUL bytes: path, user, password, body, proxy user,
     * proxy password. */
    std::vector<std::string> f(6);
    size_t k = 0;
    for (size_t i = 1; i < size; i++) {
        if (data[i] == 0 && k + 1 < f.size())
            k++;
        else
            f[k] += (char)data[i];
    }
    const std::string url = std::string(flags & 1 ? "https" : "http") + "://127.0.0.1:1/" + f[0];
    const bool proxy = flags & 2, body = flags & 4;
    web_request r = {};
    r.url = url.c_str();
    r.user = f[1].c_str();
    r.pass = f[2].c_str();
    r.body = body ? f[3].data() : nullptr;
    r.body_len = f[3].size();
    r.proxy = proxy ? "127.0.0.1" : nullptr;
    r.proxy_port = 1;
    r.proxy_user = f[4].c_str();
    r.proxy_pass = f[5].c_str();
    r.insecure = flags & 8;
    r.timeout = 2;

    const std::string d = send_and_describe(&r);
    if (d.empty())
        return 0; /* refused before sending (an incomplete proxy login) */
    /* request, user, [proxy], insecure, [data] */
    size_t lines = 0;
    for (char c : d)
        lines += c == '\n';
    if (lines != 3u + (proxy ? 1u : 0u) + (body ? 1u : 0u))
        __builtin_trap();
    /* The description tells nothing of the passwords but whether they are
     * set: other passwords of the same emptiness describe the same. */
    const std::string other = "x", other_proxy = "y";
    web_request again = r;
    again.pass = *r.pass ? other.c_str() : "";
    again.proxy_pass = *r.proxy_pass ? other_proxy.c_str() : "";
    if (send_and_describe(&again) != d)
        __builtin_trap();
    return 0;
}
