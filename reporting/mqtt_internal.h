/* mqtt_internal: what the client and its connection check share. */
#pragma once

#include "reporting/mqtt.h"

struct mosquitto;

enum { MQTT_CONNECT_TIMEOUT_S = 10 };

/* A new connection object with credentials, TLS (verified against the CA
 * bundle) and the "offline" last will; its callbacks get obj. Null when it
 * cannot be made (logged). */
struct mosquitto *mqtt_connection_new(const mqtt_config *cfg, const mqtt_address *addr, void *obj);

/* The configuration mqtt_start kept (never null). */
const mqtt_config *mqtt_running_config(void);
