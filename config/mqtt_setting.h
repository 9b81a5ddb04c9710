/* mqtt_setting: the parsers of the broker settings (address and topic
 * prefix). The settings table's validators and the MQTT client read them
 * with these same functions, so a value the page accepts is one the client
 * can use. */
#pragma once

#include <cstddef>

enum { MQTT_HOST_LEN = 256, MQTT_PREFIX_LEN = 128 };

/* A broker address "mqtt://host:port" or "mqtts://host:port" (the port is
 * required; an IPv6 host goes in brackets). */
struct mqtt_address {
    char host[MQTT_HOST_LEN]; /* without brackets */
    int port;                 /* 1..65535 */
    bool tls;                 /* mqtts */
};

/* True with *out filled when text is such an address. */
bool mqtt_parse_url(const char *text, mqtt_address *out);

/* The topic prefix as the client uses it: blanks around it and slashes at
 * its end removed. True with out filled when what is left is a usable
 * prefix: not empty, no wildcard ('#', '+'), no control characters, shorter
 * than MQTT_PREFIX_LEN. An empty text is not a prefix here: the caller puts
 * in its default first. */
bool mqtt_clean_prefix(const char *text, char *out, size_t size);

/* Validators of the settings table: the empty text stands for "not set"
 * (no broker, or the default prefix). */
bool check_mqtt_url(const char *value);
bool check_mqtt_prefix(const char *value);
