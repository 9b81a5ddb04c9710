/* configure: the settings the modules below the core receive as arguments,
 * read here once per process. */
#include "core/configure.h"

#include "analysis/roi.h"
#include "common/vx_version.h"
#include "config/device.h"
#include "config/settings.h"
#include "core/mqtt_feed.h"
#include "export/hval_events.h"

#include <cstdio>
#include <string>

// Stored as the store's cleared callback, so clearing the data ends in a restart through the
// change flag.
static void restart_after_clear(void)
{
    settings_request_restart();
}

void configure_store(hmpdata *store)
{
    hmpdata_settings *cfg = &store->cfg;
    // snprintf with "%s" cuts the name to the field's size and always terminates it.
    snprintf(cfg->name, sizeof cfg->name, "%s", settings_text(SET_COUNTER_NAME));
    snprintf(cfg->serial, sizeof cfg->serial, "%s", param_serial());
    cfg->heat_opacity = settings_int(SET_INTERFACE_HEAT_OPACITY);
    cfg->background_opacity = settings_int(SET_INTERFACE_BACKGROUND_OPACITY);
    cfg->cleared = restart_after_clear;
}

int configure_regions(hmpdata *store)
{
    // Each value is copied into a std::string at once, because settings_text's buffer is per
    // thread and valid only until the next read; three raw pointers would not all survive the
    // three reads.
    std::string regions = settings_text(SET_COUNTER_ROI), heat = settings_text(SET_COUNTER_HEAT_LIMITS),
                people = settings_text(SET_COUNTER_PEOPLE_LIMITS);
    roi_texts texts = {regions.c_str(), heat.c_str(), people.c_str()};
    return roi_parse(&texts, store->rois);
}

void configure_mask(hmpdata *store, int height)
{
    // Without a mask buffer the mask setting is not read at all.
    if (store->mask)
        roi_exclusion_apply(store->mask, height, settings_text(SET_COUNTER_MASK));
}

// Adapters for the events' untyped context. c is the hmpdata passed as src's first field, and r a
// region index below ROI_COUNT.
static int store_heat(void *c, int r)
{
    return hmpdata_region_heat((const hmpdata *)c, r);
}

static const roi_region *store_region(void *c, int r)
{
    return &((hmpdata *)c)->rois[r];
}

int configure_events(hmpdata *store)
{
    // Copied for the same reason as in configure_regions. src points into these strings, which
    // live only until this function returns.
    std::string limits = settings_text(SET_COUNTER_HEAT_LIMITS), triggers = settings_text(SET_COUNTER_EVENTS);
    hval_ev_source src = {store, store_heat, store_region, limits.c_str(), triggers.c_str(),
                          settings_int(SET_COUNTER_EVENTS_ENABLED) != 0, mqtt_feed_raised, nullptr};
    return hval_ev_init(&src);
}

void configure_repair_regions(void)
{
    std::string repaired;
    // Writes back, with sync 1, only when roi_clean produced a repaired text. The write raises the
    // change flag, which the loop turns into a restart.
    if (roi_clean(settings_text(SET_COUNTER_ROI), &repaired))
        settings_set(SET_COUNTER_ROI, repaired.c_str(), 1);
}

void configure_mqtt(mqtt_config *cfg)
{
    cfg->enabled = settings_int(SET_MQTT_ENABLED) != 0;
    cfg->url = settings_text(SET_MQTT_URL);
    cfg->user = settings_text(SET_MQTT_USER);
    cfg->pass = settings_text(SET_MQTT_PASS);
    cfg->topic = settings_text(SET_MQTT_TOPIC);
    cfg->discovery = settings_int(SET_MQTT_DISCOVERY) != 0;
    cfg->id.serial = param_serial();
    cfg->id.device_name = settings_text(SET_COUNTER_NAME);
    cfg->id.model = param_model();
    cfg->id.firmware = vx_version();
}
