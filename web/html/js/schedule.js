/* The counting schedule's rules as the camera applies them, for the page to
 * check every field before anything is saved: day windows "H:MM" from 0:00
 * to 24:00 (an overnight window is judged by its own day alone) and holiday
 * dates that exist in the calendar. */

export const TIME = /^([01]?\d|2[0-3]):[0-5]\d$|^24:00$/;

/* "H:MM" as minutes, or null. */
export function minutes(text) {
  const t = text.trim();
  if (!TIME.test(t)) return null;
  const [h, m] = t.split(':').map(Number);
  return h * 60 + m;
}

/* What a day's window means on the camera: a window whose stop lies before
 * its start is judged by that day alone, so it counts the day's early and
 * late hours. */
export function windowNote(start, stop) {
  const a = minutes(start), b = minutes(stop);
  if (a === null || b === null) return { problem: 'Times are H:MM from 0:00 to 24:00.' };
  if (a === b) return { problem: 'Start and stop are the same time: nothing would be counted.' };
  if (a < b) return { note: '' };
  return { note: `Overnight: counts 0:00–${stop.trim()} and ${start.trim()}–24:00 of this day.` };
}

/* Why a typed holiday line is not a usable date, or null. today: "YYYY-MM-DD". */
export function holidayProblem(text, today) {
  const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(text);
  if (!m) return `"${text}" is not a date written YYYY-MM-DD.`;
  const d = new Date(Date.UTC(+m[1], +m[2] - 1, +m[3]));
  if (d.getUTCFullYear() !== +m[1] || d.getUTCMonth() !== +m[2] - 1 || d.getUTCDate() !== +m[3]) return `${text} does not exist in the calendar.`;
  if (today && text < today) return `${text} is already past (the camera forgets past holidays).`;
  return null;
}

