/* vx_status: texts of the status codes. */
#include "common/vx_status.h"

static const char *const k_status_texts[24] = {
    "OK",
    "Failed",
    "Out of memory",
    "File not found",
    "Unable to create file",
    "Illegal argument",
    "File format error",
    "Bad device",
    "Busy",
    "No input image",
    "Input image type",
    "No template image",
    "Template image type",
    "No faces found",
    "Unsupported option",
    "End of file",
    "Cannot connect to host",
    "Socket",
    "File write failed",
    "Http error",
    "No red eyes found",
    "No objects found",
    "Http authorization failed",
    "Too deep recursion",
};

const char *vx_status_text(int code)
{
    if (code < 0 || code > 23)
        return "";
    return k_status_texts[code];
}
