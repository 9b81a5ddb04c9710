/* mqtt_feed: what the MQTT client receives from the core: its settings,
 * read here once per process, the live region values and operating state it
 * samples, and the queue events as they are raised. */
#pragma once

#include "export/hval_events.h"

struct hmpdata;

/* Reads the settings and the regions and triggers in force and starts the
 * client (reporting/mqtt) on the store's live values. 0, or 1 when it is
 * switched on but cannot start (a status message says why); the service
 * runs on either way. */
int mqtt_feed_start(hmpdata *store);
void mqtt_feed_stop(void);

/* hval_ev_source.raised: hands an event to the client's queue. */
void mqtt_feed_raised(void *sink, const hval_ev_raised *ev);
