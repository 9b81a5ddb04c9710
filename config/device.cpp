/* device: camera properties read once and cached (serial number,
 * hardware id, model, web server port), the firmware version and the sensor
 * capture mode. */
#include "config/device.h"

#include "config/param.h"

#include "common/vx_log.h"
#include "config/param_internal.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#undef VX_LOG
// The file's log lines carry the module name "param": vx_log_module turns the path "param" into
// that name instead of the base name of this source file.
#define VX_LOG(...) vx_log("param", __VA_ARGS__)

// One camera property: the parameter path it is read from, the log text for an empty read, the
// flag that allows a single read, and the text kept for the rest of the process.
struct cached_property {
    const char *name;
    const char *failure;
    std::once_flag once;
    std::string value;
};

static cached_property g_serial = {"root.Properties.System.SerialNumber", "param_get serial failed\n", {}, {}};
static cached_property g_hwid = {"root.Properties.System.HardwareID", "param_get hardware id failed\n", {}, {}};
static cached_property g_model = {"root.Brand.ProdNbr", "param_get model failed\n", {}, {}};
static cached_property g_port = {"root.System.BoaPort", "param_get boa port failed", {}, {}};

static const char *cached(cached_property *p)
{
    // Only the first caller of each property reads the parameter; concurrent callers wait for it.
    // An empty result is logged once and never read again, so the property stays "" for the
    // process.
    std::call_once(p->once, [p] {
        p->value = vx_param_get(p->name);
        if (p->value.empty())
            VX_LOG("%s", p->failure);
    });
    // The pointer stays valid because value is not written again after the single read.
    return p->value.c_str();
}

const char *param_serial(void)
{
    return cached(&g_serial);
}

const char *param_hardware_id(void)
{
    return cached(&g_hwid);
}

const char *param_model(void)
{
    return cached(&g_model);
}

const char *param_boa_port(void)
{
    return cached(&g_port);
}

const char *param_manufacturer(void)
{
    return "Orvo";
}

void param_device_cleanup(void)
{
    /* The cached texts live as long as the process; nothing to release. */
}

void param_parse_firmware(const char *text, param_firmware *fw)
{
    // Leading dots are skipped; an empty or all-dot text is logged and leaves *fw unchanged.
    while (*text == '.')
        text++;
    if (!*text) {
        VX_LOG("Invalid version format!");
        return;
    }
    int parts[4] = {-1, -1, -1, -1};
    for (int k = 0; k < 4 && *text; k++) {
        parts[k] = atoi(text);
        while (*text && *text != '.')
            text++;
        while (*text == '.')
            text++;
    }
    *fw = {parts[0], parts[1], parts[2], parts[3]};
}

param_firmware param_firmware_version(void)
{
    static std::mutex lock;
    static param_firmware fw = {-1, -1, -1, -1};
    std::lock_guard<std::mutex> hold(lock);
    // major still -1 means no version was parsed yet, so an empty firmware text is read again on
    // the next call.
    if (fw.major == -1)
        param_parse_firmware(vx_param_get("root.Properties.Firmware.Version"), &fw);
    return fw;
}

const char *param_get_capture_mode(void)
{
    // Mode texts longer than 9 characters are cut.
    static thread_local char mode[10];
    strncpy(mode, vx_param_get("root.ImageSource.I0.Sensor.CaptureMode"), sizeof mode - 1);
    mode[sizeof mode - 1] = 0;
    return mode;
}

int param_set_capture_mode(const char *mode)
{
    // An equal mode writes nothing and returns 0; otherwise the write passes 1 as the third
    // argument and only PARAM_FAILED gives 1.
    if (strcmp(param_get_capture_mode(), mode) == 0)
        return 0;
    return vx_param_set_ex("root.ImageSource.I0.Sensor.CaptureMode", mode, 1) == PARAM_FAILED ? 1 : 0;
}
