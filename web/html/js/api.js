/* The camera's API as the pages use it: one function per way of asking
 * (read a page, post a write), the access level behind each path, and the
 * plain messages a person sees when a request fails or is refused. */

const PATHS = { viewer: 'api.cgi', operator: 'apioperator.cgi', admin: 'apiadmin.cgi' };
const LEVEL_WORDS = { operator: 'an operator or administrator', admin: 'an administrator' };

export class ApiError extends Error {
  constructor(message, kind) {
    super(message);
    this.kind = kind; /* 'access', 'missing', 'restarting', 'refused', 'failed' */
  }
}

/* Handlers report failures as their body ("illegal argument", "Failed", ...). */
const FAILURE_BODIES = ['illegal argument', 'out of memory', 'Failed', 'Open failed!', 'Stat failed!', 'Mmap failed',
  'need arguments'];

function check(resp, text, name, level) {
  if (resp.status === 401 || resp.status === 403)
    throw new ApiError(`Your account may not do this: "${name}" needs ${LEVEL_WORDS[level] || 'another'} account.`,
      'access');
  if (resp.status === 204)
    throw new ApiError(`The camera does not offer "${name}" (or refused it).`, 'missing');
  if (resp.status === 502 || resp.status === 503 || resp.status === 504)
    throw new ApiError('The service is restarting; try again in a moment.', 'restarting');
  if (!resp.ok) {
    /* A refusal (4xx) or failure (5xx) carries its reason as plain text; a
     * refused write says itself what was not written. */
    const reason = text !== null && (resp.headers.get('Content-Type') || '').startsWith('text/plain') ?
      text.trim().slice(0, 400) : '';
    if (reason && resp.status < 500) throw new ApiError(reason.replace(/^Not written: /, ''), 'refused');
    throw new ApiError(reason ? `The camera could not answer "${name}": ${reason}.` :
      `The camera answered "${name}" with HTTP ${resp.status}.`, 'failed');
  }
  if (text !== null) {
    const t = text.trim();
    if (t.startsWith('Request failed!'))
      throw new ApiError(`The camera refused "${name}".`, 'missing');
    if (FAILURE_BODIES.includes(t))
      throw new ApiError(`The camera could not answer "${name}": ${t}.`, 'failed');
  }
}

export function apiUrl(name, args = '', level = 'viewer') {
  return `${PATHS[level]}?${name}${args}`;
}

/* Query arguments as the pages read them: "&key=value", values percent-encoded
 * ("&" and "=" inside a value would split it on the camera). */
export function args(obj) {
  return Object.entries(obj).map(([k, v]) => `&${k}=${encodeURIComponent(String(v))}`).join('');
}

async function request(url, init) {
  try {
    return await fetch(url, { cache: 'no-store', credentials: 'same-origin', ...init });
  } catch (e) {
    throw new ApiError('The camera does not answer (network error).', 'restarting');
  }
}

export async function getText(name, a = '', level = 'viewer') {
  const resp = await request(apiUrl(name, a, level));
  const text = await resp.text();
  check(resp, text, name, level);
  return text;
}

export async function getJson(name, a = '', level = 'viewer') {
  const text = await getText(name, a, level);
  try {
    return JSON.parse(text);
  } catch (e) {
    throw new ApiError(`The camera's "${name}" is not readable JSON.`, 'failed');
  }
}

export async function getBlob(name, a = '', level = 'viewer') {
  const resp = await request(apiUrl(name, a, level));
  const blob = await resp.blob();
  check(resp, null, name, level);
  return blob;
}

/* A write whose arguments travel in the request body, never in the URL, so
 * that passwords stay out of addresses, histories and server logs. The page
 * is named in the URL; a camera that still reads the whole body as the query
 * answers that with a refusal, and is asked again with the page name leading
 * the body. */
export async function post(name, body, level = 'operator') {
  const init = (b) => ({ method: 'POST', headers: { 'Content-Type': 'application/x-www-form-urlencoded' }, body: b });
  let resp = await request(apiUrl(name, '', level), init(body));
  let text = await resp.text();
  if (resp.status === 204) {
    resp = await request(PATHS[level], init(name + body));
    text = await resp.text();
  }
  check(resp, text, name, level);
  return text;
}

/* Writes parameters with "setparams" (the service restarts to apply them). */
export function setParams(pairs, level = 'operator') {
  const body = Object.entries(pairs).map(([k, v]) => `&${k}=${encodeURIComponent(String(v))}`).join('');
  return post('setparams', body, level);
}

/* Waits for the restart that a saved setting causes: first for the service
 * to stop answering (it may take a few seconds to shut down in order), then
 * for it to answer again; reports the seconds waited. */
export async function waitForService(onTick, timeoutMs = 120000) {
  const start = Date.now();
  const pause = (ms) => new Promise((r) => setTimeout(r, ms));
  const answers = async () => {
    try {
      await getJson('status.json');
      return true;
    } catch (e) {
      if (e.kind === 'access') throw e;
      return false;
    }
  };
  while (Date.now() - start < 15000 && await answers()) await pause(300);
  while (Date.now() - start < timeoutMs) {
    if (await answers()) return true;
    if (onTick) onTick(Math.round((Date.now() - start) / 1000));
    await pause(1000);
  }
  return false;
}

/* The parameters ("params.json"), read once per page visit and shared. */
let paramsCache = null;
export async function params(fresh = false) {
  if (!paramsCache || fresh) paramsCache = getJson('params.json');
  try {
    return await paramsCache;
  } catch (e) {
    paramsCache = null;
    throw e;
  }
}
export function forgetParams() { paramsCache = null; }

/* Saves the parameters that differ from the stored ones and waits for the
 * service to restart with them. A save that changes nothing restarts
 * nothing and says so. Resolves 'unchanged', 'back' or 'late' (saved, but
 * the service has not answered yet). */
export async function saveChanged(pairs, onTick) {
  const current = await params(true);
  const changed = Object.fromEntries(Object.entries(pairs).filter(([k, v]) => {
    const dot = k.indexOf('.');
    const group = current[k.slice(0, dot)];
    return !(group && Object.prototype.hasOwnProperty.call(group, k.slice(dot + 1)) && group[k.slice(dot + 1)] === String(v));
  }));
  if (!Object.keys(changed).length) return 'unchanged';
  /* The camera refuses a save it could not use, whole, and says why. */
  const reply = (await setParams(changed)).trim();
  if (reply !== 'OK') throw new ApiError(reply.replace(/^Not written: /, 'Not saved: '), 'failed');
  const back = await waitForService(onTick);
  forgetParams();
  return back ? 'back' : 'late';
}
