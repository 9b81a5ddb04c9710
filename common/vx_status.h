/* vx_status: the status codes most modules of the service return (image
 * analysis, storage, helpers) and their texts. 0 is success; 2 and 5 are the
 * common failures (out of memory, illegal argument). */
#pragma once

/* The numbers are fixed (callers and logs know them); the gaps are codes of
 * the numbering that nothing in this service returns. */
enum {
    VX_OK = 0,
    VX_FAIL = 1,
    VX_OUT_OF_MEMORY = 2,
    VX_FILE_NOT_FOUND = 3,
    VX_ILLEGAL_ARGUMENT = 5,
    VX_FILE_FORMAT = 6,
    VX_INPUT_IMAGE_TYPE = 10,
    VX_TEMPLATE_IMAGE_TYPE = 12,
    VX_FILE_WRITE_FAILED = 18,
    VX_TOO_DEEP_RECURSION = 23,
};

/* Text of a status code; "Failed" style, never null ("" for a number that
 * is not one of the codes above). */
const char *vx_status_text(int code);
