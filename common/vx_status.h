/* vx_status: the status codes most modules of the service return (image
 * analysis, storage, helpers) and their texts. 0 is success; 2 and 5 are the
 * common failures (out of memory, illegal argument). */
#pragma once

enum {
    VX_OK = 0,
    VX_FAIL = 1,
    VX_OUT_OF_MEMORY = 2,
    VX_FILE_NOT_FOUND = 3,
    VX_CANT_CREATE_FILE = 4,
    VX_ILLEGAL_ARGUMENT = 5,
    VX_FILE_FORMAT = 6,
    VX_BAD_DEVICE = 7,
    VX_BUSY = 8,
    VX_NO_INPUT_IMAGE = 9,
    VX_INPUT_IMAGE_TYPE = 10,
    VX_NO_TEMPLATE_IMAGE = 11,
    VX_TEMPLATE_IMAGE_TYPE = 12,
    VX_NO_FACES = 13,
    VX_UNSUPPORTED_OPTION = 14,
    VX_END_OF_FILE = 15,
    VX_CANT_CONNECT = 16,
    VX_SOCKET = 17,
    VX_FILE_WRITE_FAILED = 18,
    VX_HTTP_ERROR = 19,
    VX_NO_RED_EYES = 20,
    VX_NO_OBJECTS = 21,
    VX_HTTP_AUTH_FAILED = 22,
    VX_TOO_DEEP_RECURSION = 23,
};

/* Text of a status code; "Failed" style, never null ("" outside 0..23). */
const char *vx_status_text(int code);
