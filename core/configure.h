/* configure: what the core reads from the settings once at start-up and
 * hands down to the modules below it, which never read a setting
 * themselves. */
#pragma once

#include "reporting/mqtt.h"
#include "storage/hmpdata.h"

/* The store's page settings (name, serial number, opacities, the restart
 * after a clear). */
void configure_store(hmpdata *store);

/* The queue regions and their limits into store->rois; roi_parse's result. */
int configure_regions(hmpdata *store);

/* The exclusion mask into store->mask (height rows of the analysis frame). */
void configure_mask(hmpdata *store, int height);

/* Starts the queue events on the store's live values with the stored heat
 * limits and triggers, each event also handed to the MQTT client; 0, or -1
 * when they cannot start. */
int configure_events(hmpdata *store);

/* A region list whose cells cannot be rasterised is stored without its cell
 * lists, once per process; the service then restarts on it. */
void configure_repair_regions(void);

/* The MQTT client's settings and the camera's identity into cfg (the
 * regions, triggers and value source are the feed's). */
void configure_mqtt(mqtt_config *cfg);
