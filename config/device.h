/* device: camera properties read once from the camera and cached for the
 * process (serial number, hardware id, model, web server port, manufacturer,
 * firmware version), and the sensor's capture mode. */
#pragma once

/* Cached camera properties; "" on failure. */
const char *param_serial(void);
const char *param_hardware_id(void);
const char *param_model(void);
const char *param_boa_port(void);
const char *param_manufacturer(void);

/* Camera firmware version, -1 for absent components. */
struct param_firmware {
    int major, minor, micro, build;
};
param_firmware param_firmware_version(void);
/* Parses a version text ("9.80.1.2"); leaves *fw unchanged for an empty one. */
void param_parse_firmware(const char *text, param_firmware *fw);

/* Sensor capture mode; set writes (with sync) only on a difference. */
const char *param_get_capture_mode(void);
int param_set_capture_mode(const char *mode);
