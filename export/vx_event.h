/* vx_event: the service's door to the camera's event system.
 *
 * Owns the one event handler of the process. Events are declared under the
 * topic "tnsorvo:DeviceApplicationHost" / "tnsorvo:<topic word>-<EventName>"
 * (blanks of the event name removed, the letter after each blank
 * upper-cased: "Queue full" -> "QueueFull") with one data property, and new
 * values of them are sent later. Declarations happen on one thread, sends may
 * come from another; trigger sends keep their time value per thread. */
#pragma once

#include <cstddef>

enum VX_EVENT_TYPE {
    VX_EVENT_TYPE_INT = 1,    /* int, 4 bytes */
    VX_EVENT_TYPE_DOUBLE = 2, /* double, 8 bytes */
    VX_EVENT_TYPE_STRING = 3, /* text, length + 1 bytes */
    VX_EVENT_TYPE_BOOL = 4    /* int 0/1, 4 bytes */
};

/* A declared event; made by vx_event_declare, freed by vx_event_free. */
struct vx_event_t {
    unsigned declaration; /* the platform's declaration id */
    void *value;          /* owned copy of the default value */
    char *key;            /* owned copy of the data property's name */
    VX_EVENT_TYPE type;
};

/* Stored size of a value of type (for strings: its length + 1). Any other
 * type is a programming error and stops the process. */
size_t event_value_type_size(VX_EVENT_TYPE type, const void *value);

/* Creates the handler; topic_word is the default topic word (the package
 * name). 0, or 1 on failure. */
int vx_event_init(const char *topic_word);
/* Frees the topic word and the handler. */
void vx_event_cleanup(void);

/* Declares topic_word (null or "": the default) / name with the data
 * property key of the given type and default value. Null on failure. */
vx_event_t *vx_event_declare(const char *topic_word, const char *name, const char *key, VX_EVENT_TYPE type,
                             const void *value, int stateless);
/* A stateless event whose int property "timestamp" defaults to now. */
vx_event_t *vx_event_declare_trigger(const char *topic_word, const char *name);

/* Sends value (null: the stored default). 0 on success, 1 on failure. */
int vx_event_send(vx_event_t *ev, const void *value);
/* Sends the current time (seconds since the epoch) as the value. */
int vx_event_send_trigger(vx_event_t *ev);

/* Frees value, key and object; null is ignored. */
void vx_event_free(vx_event_t *ev);
