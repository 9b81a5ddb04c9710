/* tz: a camera's time zone as its header carries it: a POSIX TZ text such as
 * "CET-1CEST,M3.5.0,M10.5.0/3" (standard name, hours west of UTC, summer-time
 * name and the month.week.day rules it starts and ends), with the camera's
 * standard offset as the fallback for texts this reader does not know.
 * window.svTz.offset(tz, fallbackEast, utcSeconds) gives seconds east of UTC. */
(function () {
  'use strict';

  /* "[+-]hh[:mm[:ss]]" to seconds; null when malformed. */
  function hms(text) {
    const m = /^([+-]?)(\d{1,2})(?::(\d{2}))?(?::(\d{2}))?$/.exec(text);
    if (!m) return null;
    const v = Number(m[2]) * 3600 + Number(m[3] || 0) * 60 + Number(m[4] || 0);
    return m[1] === '-' ? -v : v;
  }

  function parse(tz) {
    const m = /^(<[^>]+>|[A-Za-z]{3,})([+-]?[\d:]+)(?:(<[^>]+>|[A-Za-z]{3,})([+-]?[\d:]+)?(?:,(M[\d.]+(?:\/[+-]?[\d:]+)?),(M[\d.]+(?:\/[+-]?[\d:]+)?))?)?$/.exec(tz || '');
    if (!m) return null;
    const std = hms(m[2]);
    if (std === null) return null;
    const zone = { std: -std, dst: null };
    if (m[3]) {
      const dst = m[4] ? hms(m[4]) : std - 3600;
      if (dst === null || !m[5]) return zone; /* summer time without rules: left out */
      zone.dst = -dst;
      zone.rules = [m[5], m[6]].map((r) => {
        const [date, time] = r.slice(1).split('/');
        const [month, week, day] = date.split('.').map(Number);
        return { month, week, day, time: time === undefined ? 7200 : hms(time) };
      });
    }
    return zone;
  }

  /* Seconds since the epoch of the rule's local wall time in year y, for a
   * wall clock at offset east. */
  function transition(rule, y, east) {
    const first = Date.UTC(y, rule.month - 1, 1) / 1000;
    const firstDay = new Date(first * 1000).getUTCDay();
    let date = 1 + ((rule.day - firstDay + 7) % 7) + (rule.week - 1) * 7;
    const days = new Date(Date.UTC(y, rule.month, 0)).getUTCDate();
    while (date > days) date -= 7; /* week 5: the last such day */
    return Date.UTC(y, rule.month - 1, date) / 1000 + rule.time - east;
  }

  function offset(tz, fallbackEast, t) {
    const zone = parse(tz);
    if (!zone) return fallbackEast || 0;
    if (zone.dst === null) return zone.std;
    const y = new Date((t + zone.std) * 1000).getUTCFullYear();
    const start = transition(zone.rules[0], y, zone.std), end = transition(zone.rules[1], y, zone.dst);
    const summer = start < end ? t >= start && t < end : !(t >= end && t < start);
    return summer ? zone.dst : zone.std;
  }

  window.svTz = { offset, parse };
})();
