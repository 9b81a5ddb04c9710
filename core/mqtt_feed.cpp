/* mqtt_feed: the MQTT client's settings (core/configure), values and events,
 * from the store and the operating state. */
#include "core/mqtt_feed.h"

#include "core/configure.h"

#include "analysis/roi.h"
#include "common/vx_clock.h"
#include "common/vx_state.h"
#include "config/messages.h"
#include "config/setting_parse.h"
#include "config/settings.h"
#include "reporting/mqtt.h"
#include "reporting/web_client.h"
#include "storage/hmpdata.h"

#include <cstdio>

// Uses the same precedence as the metrics page: disabled, then outside schedule, then night mode,
// otherwise running. The results are string literals, so the pointer stays valid.
static const char *state_text(void)
{
    if (!g_status.enabled.load())
        return "disabled";
    if (!g_status.schenabled.load())
        return "outside schedule";
    if (g_status.nightmode.load())
        return "night mode";
    return "running";
}

// Called by the MQTT client with the store as ctx, as set in mqtt_feed_start. Fills heat and
// people for region indexes 0 to MQTT_REGIONS-1, the operating state, and the current parameter
// errors, turning a null code or text into an empty string.
static void sample(void *ctx, mqtt_sample *out)
{
    hmpdata *store = (hmpdata *)ctx;
    for (int k = 0; k < MQTT_REGIONS; k++) {
        int heat = hmpdata_region_heat(store, k);
        out->heat[k] = heat;
        out->people[k] = hval_ev_people(heat, &store->rois[k]);
    }
    out->state = state_text();
    const char *codes[PARAM_MAX_ERRORS], *texts[PARAM_MAX_ERRORS];
    int n = param_errors(codes, texts, PARAM_MAX_ERRORS);
    for (int k = 0; k < n; k++)
        out->messages.push_back({codes[k] ? codes[k] : "", texts[k] ? texts[k] : ""});
}

/* Region names are the labels of the heat limits, as the events name them;
 * a region without cells is absent. */
static void read_regions(const hmpdata *store, mqtt_region_info *regions)
{
    int values[ROI_COUNT][3];
    char labels[ROI_COUNT][LIMITS_LABEL_LEN];
    // If the heat-limit setting does not parse, every region falls back to a numbered name; index
    // 0 becomes Region 1.
    bool named = parse_limits(settings_text(SET_COUNTER_HEAT_LIMITS), 2, values, labels) == 0;
    for (int k = 0; k < MQTT_REGIONS; k++) {
        regions[k].name = named ? labels[k] : "Region " + std::to_string(k + 1);
        // A region is present only when the global region flag is set and its first cell byte is
        // not zero.
        regions[k].present = g_rois_flag.load() && store->rois[k].cells[0] != '\0';
    }
}

int mqtt_feed_start(hmpdata *store)
{
    mqtt_config cfg;
    configure_mqtt(&cfg);
    read_regions(store, cfg.regions);
    hval_ev_trigger_info running[HVAL_EV_MAX_TRIGGERS];
    // Triggers are copied only while events are switched on; otherwise the list stays empty.
    int n = g_status.events.load() ? hval_ev_triggers(running, HVAL_EV_MAX_TRIGGERS) : 0;
    for (int k = 0; k < n; k++)
        cfg.triggers.push_back({running[k].region, running[k].people, running[k].seconds});
    cfg.ca_bundle = WEB_CLIENT_CA_BUNDLE;
    // The store becomes the ctx that the client passes back to sample.
    cfg.ctx = store;
    cfg.sample = sample;
    return mqtt_start(&cfg);
}

void mqtt_feed_stop(void)
{
    mqtt_stop();
}

void mqtt_feed_raised(void *, const hval_ev_raised *ev)
{
    mqtt_event out = {};
    // An event without a trigger is sent as an empty event. The region becomes 1-based, and the
    // local time is derived from the same ev->now.
    out.kind = ev->trigger ? MQTT_EVENT_TRIGGER : MQTT_EVENT_EMPTY;
    out.region = ev->region + 1;
    out.trigger = ev->trigger;
    out.empty = ev->is_empty != 0;
    snprintf(out.region_name, sizeof out.region_name, "%s", ev->region_name ? ev->region_name : "");
    out.time = ev->now;
    vx_clock_local(ev->now, &out.local);
    mqtt_post_event(&out);
}
