/* parameter: the camera's parameter library.
 *
 * A handle opened for an application ("viru") reads and writes the camera's
 * one parameter store, shared by every process of the camera (the service,
 * confclient, ...). Two kinds of names are accepted:
 *
 *   - the application's own parameters by their flat name ("Counter0Roi"),
 *     stored as "root.<application>.<name>" ("root.viru.Counter0Roi");
 *   - the camera's parameters by their full name ("root.Brand.ProdNbr").
 *
 * Every call may be made from any thread. Calls that can fail take an error
 * record and fill it on failure (message and code, quoted as "%s (%d)"); the
 * record may be null when the caller does not want the details.
 *
 * Change callbacks run on the handle's own watcher thread, which notices every
 * commit to the store (inotify, with a 200 ms poll as fallback) and compares
 * the values; a callback fires once per changed value of its parameter,
 * whichever process made the change, and never for a write that left the
 * value as it was. */
#pragma once

#include <glib.h>

enum ov_parameter_error_code {
    OV_PARAMETER_ERROR_NONE = 0,
    OV_PARAMETER_ERROR_INVALID_ARGUMENT = 1, /* bad handle, name or value */
    OV_PARAMETER_ERROR_NOT_FOUND = 2,        /* no such parameter */
    OV_PARAMETER_ERROR_IO = 3,               /* the store could not be read or written */
    OV_PARAMETER_ERROR_INTERNAL = 4,         /* out of memory, no thread */
    OV_PARAMETER_ERROR_DENIED = 5            /* a camera parameter the application may not write */
};

/* Filled by a failing call; left as it was by a successful one. */
struct ov_parameter_error {
    int code;           /* ov_parameter_error_code */
    char message[256];  /* always terminated */
};

typedef struct ov_parameter ov_parameter;

/* Called on the watcher thread with the name as registered and the new
 * value; both valid during the call only. */
typedef void (*ov_parameter_callback)(const char *name, const char *value, void *user_data);

/* Opens the store for application app_name (letters, digits, "_", "-");
 * null on failure. */
ov_parameter *ov_parameter_new(const char *app_name, ov_parameter_error *error);

/* Every parameter of the application group, by flat name, sorted. The names
 * belong to the handle and stay valid until ov_parameter_free; free the list
 * itself with g_list_free. An empty group gives true and an empty (null)
 * list. */
bool ov_parameter_list(ov_parameter *handle, GList **names, ov_parameter_error *error);

/* Committed value of one parameter, to be released with g_free; null on
 * failure (OV_PARAMETER_ERROR_NOT_FOUND when it does not exist). */
char *ov_parameter_get(ov_parameter *handle, const char *name, ov_parameter_error *error);

/* Writes one parameter (created when missing). With sync the value is
 * committed before the call returns; without, it waits, invisible to reads,
 * until the next sync of the store ("confclient sync"). A value may hold any
 * text up to 65536 bytes. An application writes its own group only, plus the
 * camera's time settings ("root.Time.*", for a configuration restore) and
 * the sensor capture mode; any other camera parameter is refused
 * (OV_PARAMETER_ERROR_DENIED). */
bool ov_parameter_set(ov_parameter *handle, const char *name, const char *value, bool sync,
                      ov_parameter_error *error);

/* Writes count parameters in one step: one rewrite of the store, all or
 * nothing (a name that may not be written refuses the whole set). When
 * changed is given, changed[k] tells whether pair k gave a new value; a
 * name given twice takes its last value. */
bool ov_parameter_set_many(ov_parameter *handle, const char *const *names, const char *const *values, size_t count,
                           bool sync, bool *changed, ov_parameter_error *error);

/* Calls callback for every later change of name (which need not exist yet).
 * A name may carry several callbacks. */
bool ov_parameter_register_callback(ov_parameter *handle, const char *name, ov_parameter_callback callback,
                                    void *user_data, ov_parameter_error *error);

/* Stops the watcher thread (waiting for a running callback) and frees the
 * handle. Null is ignored. Must not be called from a callback. */
void ov_parameter_free(ov_parameter *handle);
