/* param_account: the device service account "OrvoAnalytics" that the
 * statistics server uses to reach the camera, created through the camera's
 * account CGI with a random password. */
#include "config/param.h"

#include "common/vx_log.h"
#include "platform/lib/camroot.h"
#include "config/param_internal.h"
#include "config/secrets.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/random.h>

#undef VX_LOG
#define VX_LOG(...) vx_log("param", __VA_ARGS__)

#define SERVICE_ACCOUNT "OrvoAnalytics"
#define PASSWORD_LEN 20

/* No "w" and no "W": 60 letters. */
static const char k_alphabet[] = "abcdefghijklmnopqrstuvxyzABCDEFGHIJKLMNOPQRSTUVXYZ0123456789";

int param_random_password(char *out, size_t len)
{
    const unsigned n = sizeof k_alphabet - 1;
    const unsigned limit = 256 - 256 % n; /* rejects the bytes that would bias the draw */
    size_t k = 0;
    while (k < len) {
        unsigned char bytes[64];
        ssize_t got = getrandom(bytes, sizeof bytes, 0);
        if (got <= 0)
            return 1;
        for (ssize_t b = 0; b < got && k < len; b++)
            if (bytes[b] < limit)
                out[k++] = k_alphabet[bytes[b] % n];
    }
    out[len] = 0;
    return 0;
}

// Returns the shell status of the pipeline, which is grep's status: 0 when the CGI's output
// contains expect.
static int run_cgi(const std::string &query, const char *expect)
{
    std::string cmd = "QUERY_STRING=\"" + query + "\" " + cam_shell_path("/usr/html/orvo-cgi/pwdgrp.cgi") +
                      " | grep \"" + expect + "\"";
    return system(cmd.c_str());
}

int param_setup_service_account(void)
{
    // An existing account is kept only when its name matches and a password is stored.
    if (strcmp(vx_param_get("Environment.SysAccount"), SERVICE_ACCOUNT) == 0 &&
        vx_param_get("Environment.SysPwd")[0]) {
        VX_LOG("Keep old password");
        return 0;
    }
    VX_LOG("Create new password");
    char pwd[PASSWORD_LEN + 1];
    if (param_random_password(pwd, PASSWORD_LEN) != 0)
        return 1;
    // A failed removal is only logged, so a camera without the account still gets the account
    // created.
    int rc = run_cgi("action=remove&user=" SERVICE_ACCOUNT, "Removed");
    VX_LOG("Attempted to delete old user %s", rc == 0 ? "succeeded" : "failed");
    rc = run_cgi(std::string("action=add&user=" SERVICE_ACCOUNT "&pwd=") + pwd +
                     "&grp=users&sgrp=viewer:operator:admin:ptz&comment=",
                 "Created");
    if (rc != 0) {
        VX_LOG("Attempted to create new user %s", "failed");
        return 1;
    }
    VX_LOG("Attempted to create new user %s", "succeeded");
    // Both writes are unsynchronised, so the change flag stays down; the save under the store
    // mutex then writes the secrets to disk.
    vx_param_set_ex("Environment.SysPwd", pwd, 0);
    vx_param_set_ex("Environment.SysAccount", SERVICE_ACCOUNT, 0);
    std::lock_guard<std::mutex> hold(g_param_mutex);
    vx_secret_save();
    return 0;
}
