/* vx_status: texts of the status codes. */
#include "common/vx_status.h"

const char *vx_status_text(int code)
{
    // Each code of the enum has fixed text. A number in the gaps, such as 4 or 7, or any other
    // value, reaches the default and gets "", never null.
    switch (code) {
    case VX_OK:
        return "OK";
    case VX_FAIL:
        return "Failed";
    case VX_OUT_OF_MEMORY:
        return "Out of memory";
    case VX_FILE_NOT_FOUND:
        return "File not found";
    case VX_ILLEGAL_ARGUMENT:
        return "Illegal argument";
    case VX_FILE_FORMAT:
        return "File format error";
    case VX_INPUT_IMAGE_TYPE:
        return "Input image type";
    case VX_TEMPLATE_IMAGE_TYPE:
        return "Template image type";
    case VX_FILE_WRITE_FAILED:
        return "File write failed";
    case VX_TOO_DEEP_RECURSION:
        return "Too deep recursion";
    default:
        return "";
    }
}
