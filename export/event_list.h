/* event_list: the queue events of one day for the web interface, from what
 * the service already records.
 *
 * Every trigger the service fires ("QueueEvent/TriggerN", see
 * hval_events.h) is a line of the camera's event log "/var/log/events.log"
 * carrying the camera time it fired at. While a queue stays long the trigger
 * fires again after each wait; "events.json" joins such repeats into one
 * queue event: it started when the region began to hold the trigger's people
 * (the first firing less the trigger's seconds) and lasted until its last
 * firing. Trigger N is described as the running queue events have it
 * (hval_ev_triggers): its region, people and seconds.
 *
 * "events.json&date=YYYYMMDD" (or "today", the default) answers
 *   {"date":"YYYYMMDD","events":[{"trigger":N,"region":"...","people":P,
 *    "seconds":S,"start":"YYYYMMDDhhmmss","end":"YYYYMMDDhhmmss",
 *    "firings":F},...],"more":false}
 * in camera local time, oldest first; at most EVENT_LIST_MAX events
 * ("more" is true when there were more); a date that is not 8 digits answers
 * "illegal argument". */
#pragma once

#include "common/vx_page.h"

#include <cstddef>
#include <ctime>
#include <string>
#include <vector>

#define EVENT_LIST_CONTENT_TYPE "application/json; charset=UTF-8"
enum { EVENT_LIST_MAX = 400 };

/* One queue event: a run of firings of one trigger. */
struct event_run {
    int trigger;  /* 1..10 */
    time_t start; /* first firing less the trigger's seconds */
    time_t end;   /* last firing */
    int firings;
};

/* The firings in the log text (one JSON record a line) as (trigger, camera
 * time) pairs, in log order. Lines that are not trigger firings are skipped. */
struct event_firing {
    int trigger;
    time_t at;
};
std::vector<event_firing> event_list_firings(const std::string &log);

/* Joins the firings between from (inclusive) and to (exclusive) into runs:
 * a firing at most seconds + EVENT_LIST_SLACK after the previous one of the
 * same trigger continues its run. seconds_of(trigger) gives a trigger's wait. */
enum { EVENT_LIST_SLACK = 10 };
std::vector<event_run> event_list_runs(const std::vector<event_firing> &firings, time_t from, time_t to,
                                       const int seconds_of[11]);

const char *event_list_page(void *user, const char *query, size_t *outlen);

