/* event: the camera's event library.
 *
 * An application declares events in the camera's topic tree and then sends
 * new values of them. An event is described by a key-value set: the topic
 * keys (each with a namespace and a string value) name it, and the keys
 * marked as data carry its value. A stateful event has a current value that
 * other programs can ask for at any time; a stateless one only happens.
 *
 * On this camera every declaration and every sent event is appended as one
 * JSON line to "/var/log/events.log", and the current value of every
 * stateful event is kept in "/tmp/event-state.json" (an object whose member
 * names are the event's topic, "namespace:value" of each topic key joined by
 * "/"). Several processes may share both files.
 *
 * Declaration ids belong to the process, not to the handler: an id stays
 * valid until the process ends. Every call may be made from any thread.
 * Calls that can fail return FALSE (or null) and fill a GError in the
 * OV_EVENT_ERROR domain when error is not null. */
#pragma once

#include <glib.h>

#define OV_EVENT_ERROR (ov_event_error_quark())
GQuark ov_event_error_quark(void);

enum ov_event_error_code {
    OV_EVENT_ERROR_INVALID_ARGUMENT = 1, /* missing handler, set, key or value; bad type */
    OV_EVENT_ERROR_NOT_FOUND = 2,        /* unknown declaration or key */
    OV_EVENT_ERROR_IO = 3                /* the event log or the state file could not be written */
};

/* Types of the values in a key-value set. */
enum ov_event_value_type {
    OV_EVENT_TYPE_INT = 1,    /* value points to an int */
    OV_EVENT_TYPE_BOOL = 2,   /* value points to a gboolean (int), any non-zero is true */
    OV_EVENT_TYPE_DOUBLE = 3, /* value points to a double */
    OV_EVENT_TYPE_STRING = 4  /* value is the zero-terminated text itself */
};

typedef struct ov_event_handler ov_event_handler;
typedef struct ov_event_key_value_set ov_event_key_value_set;
typedef struct ov_event ov_event;

/* Called once a declaration is complete (on this camera: within
 * ov_event_handler_declare itself). */
typedef void (*ov_event_declaration_callback)(guint declaration, gpointer user_data);

ov_event_handler *ov_event_handler_new(void);
/* Null is ignored. Declarations made through the handler stay valid. */
void ov_event_handler_free(ov_event_handler *handler);

ov_event_key_value_set *ov_event_key_value_set_new(void);
void ov_event_key_value_set_free(ov_event_key_value_set *set);

/* Adds key (in name_space, null for none) with a copy of the value; a key
 * already in the set gets the new value and type. */
gboolean ov_event_key_value_set_add_key_value(ov_event_key_value_set *set, const char *key, const char *name_space,
                                              gconstpointer value, enum ov_event_value_type type, GError **error);

/* Adds several keys: after error come groups of (const char *key,
 * const char *name_space, gconstpointer value, int type), ended by a null key.
 * Stops at the first key that cannot be added. */
gboolean ov_event_key_value_set_add_key_values(ov_event_key_value_set *set, GError **error, ...);

/* Marks a key of the set as carrying the event's data rather than naming it. */
gboolean ov_event_key_value_set_mark_as_data(ov_event_key_value_set *set, const char *key, const char *name_space,
                                             GError **error);

/* Declares the event the set describes: topic keys with string values, data
 * keys with their default values. The id goes to *declaration; callback (may
 * be null) is called once the declaration is complete. A stateful event
 * starts with its default values as its state. */
gboolean ov_event_handler_declare(ov_event_handler *handler, ov_event_key_value_set *set, gboolean stateless,
                                  guint *declaration, ov_event_declaration_callback callback, gpointer user_data,
                                  GError **error);

/* An event carrying a copy of the set's keys (data keys of a declaration);
 * time_stamp null means the time of sending. Null when set is null. */
ov_event *ov_event_new(ov_event_key_value_set *set, GDateTime *time_stamp);
void ov_event_free(ov_event *event);

/* Sends a new value of a declared event. Every key of the event must be a
 * data key of the declaration with the declared type. */
gboolean ov_event_handler_send_event(ov_event_handler *handler, guint declaration, ov_event *event, GError **error);
