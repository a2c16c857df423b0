// A wsconsole.v2 session that outlives its page: when the page goes away (reloaded, navigated
// away from, frozen or hidden, after which the browser may discard it), it keeps in this
// tab's sessionStorage what the next page of the tab needs to take the session up: the
// identity, the count of output its terminal had parsed, the window, and the screen
// (serialized: it is written back into the new terminal before the session resumes). The
// next page takes the record out (a second load of the same entry finds nothing) and, unless
// a page that is still open says it holds that session, resumes it.
//
// sessionStorage is the tab's own (per tab and origin, gone when the tab closes); the identity
// lets whoever has it take the session over, so it goes nowhere else: never localStorage,
// never the address. Chromium copies sessionStorage into a duplicated tab: that is what the
// claim below is for.

// One record per console URL, so that a tab moving between consoles keeps each its own.
const keyPrefix = 'wsconsole.session ';
export const storedKey = (url) => keyPrefix + url;
// No server keeps a dropped session longer than this (its longest grace period): records
// older than that, of any console, are removed whenever a page takes its own.
export const maxKeptMs = 600 * 1000;
// What is kept of the screen: the rows on it and at most this many of the scrollback...
export const keptScrollback = 1000;
// ...in at most this many UTF-16 code units (a browser allows an origin about 5 million in
// a tab's sessionStorage). Past that, the screen alone; past that or the quota, no screen.
export const maxScreenChars = 1 << 20;

const identityPattern = /^[0-9a-f]{64}$/;
const routePattern = /^[0-9a-f]{16}$/;

// Stores the record of a session. `session`: { url, route, identity, count, window, cols,
// rows }; `serialize(scrollback)` returns the screen with that many rows of scrollback, as
// xterm.js's serialize addon does. Tries the screen with its scrollback, then the screen
// alone, then no screen (the session resumes on a blank terminal), each only while it fits
// and the storage takes it. Returns what was kept: 'scrollback', 'screen', 'session', or null
// when the storage took nothing (full, or turned off).
export function keepSession(storage, session, serialize, now = Date.now()) {
  const key = storedKey(session.url);
  const attempts = [['scrollback', keptScrollback], ['screen', 0], ['session', null]];
  for (const [kept, scrollback] of attempts) {
    let screen = null;
    if (scrollback !== null) {
      screen = serialize(scrollback);
      if (screen.length > maxScreenChars) continue;
    }
    const record = { ...session, screen, at: now };
    try {
      storage.setItem(key, JSON.stringify(record));
      return kept;
    } catch {
      // QuotaExceededError (or storage turned off): try with less.
    }
  }
  try {
    storage.removeItem(key);
  } catch {
    // Nothing to remove from a storage that is turned off.
  }
  return null;
}

// Takes the record of `url` out of storage: returns it, or null when there is none, it does
// not hold what a resume needs, or it is older than `maxAgeMs` (the server has let the session
// go by then). Removed in any case.
export function takeSession(storage, url, maxAgeMs, now = Date.now()) {
  const key = storedKey(url);
  let text = null;
  try {
    text = storage.getItem(key);
    storage.removeItem(key);
  } catch {
    return null;
  }
  forgetStale(storage, now);
  if (!text) return null;
  let r;
  try {
    r = JSON.parse(text);
  } catch {
    return null;
  }
  const whole = r && r.url === url && identityPattern.test(r.identity) && routePattern.test(r.route)
    && Number.isSafeInteger(r.count) && r.count >= 0 && Number.isSafeInteger(r.at)
    && (r.screen === null || typeof r.screen === 'string');
  if (!whole || now - r.at > maxAgeMs || now < r.at) return null;
  return r;
}

// Removes the records of other consoles that no server would still take up.
function forgetStale(storage, now) {
  try {
    const keys = [];
    for (let i = 0; i < storage.length; i++) keys.push(storage.key(i));
    for (const key of keys) {
      if (!key?.startsWith(keyPrefix)) continue;
      let at = null;
      try {
        at = JSON.parse(storage.getItem(key))?.at;
      } catch {
        // Not a record: removed below.
      }
      if (!Number.isSafeInteger(at) || now - at > maxKeptMs || now < at) storage.removeItem(key);
    }
  } catch {
    // A storage that does not list its keys keeps them.
  }
}

// Whether a page that is still open holds a session: over a BroadcastChannel of the origin,
// a page about to take a stored session up asks, by its routing key (which is no secret), and
// every page that holds that session answers. One that gets no answer within `waitMs` takes
// it. A page that has gone away (pagehide) no longer answers: a reload's old page is gone.
export const claimChannel = 'wsconsole.sessions';
export const claimWaitMs = 200;

export class Claims {
  // `open()` returns a BroadcastChannel (or anything with postMessage, onmessage and close);
  // `holds(route)` says whether this page holds that session now.
  constructor({ open = () => new BroadcastChannel(claimChannel), holds, waitMs = claimWaitMs }) {
    this.openChannel = open;
    this.holds = holds;
    this.waitMs = waitMs;
    this.channel = null;
    // The routes this page is asking about: it counts as holding them meanwhile, so that two
    // pages asking at once both leave the session alone rather than both take it.
    this.asking = new Map();
    this.listen();
  }

  // Answers the others (again, after `pause`).
  listen() {
    if (this.channel) return;
    try {
      this.channel = this.openChannel();
    } catch {
      return; // no BroadcastChannel: nobody is asked, nobody answers
    }
    this.channel.onmessage = ({ data }) => this.received(data);
  }

  // The page has gone away (or into the back/forward cache): it answers nothing until listen.
  pause() {
    this.channel?.close();
    this.channel = null;
  }

  received(data) {
    if (!data || typeof data.route !== 'string') return;
    if (data.type === 'ask') {
      if (this.holds(data.route) || this.asking.has(data.route)) this.channel?.postMessage({ type: 'held', route: data.route });
    } else if (data.type === 'held') {
      this.asking.get(data.route)?.(true);
    }
  }

  // Resolves to true when a page that is open holds the session of `route`.
  held(route) {
    if (!this.channel) return Promise.resolve(false);
    return new Promise((resolve) => {
      const done = (answer) => {
        clearTimeout(timer);
        if (this.asking.get(route) === done) this.asking.delete(route);
        resolve(answer);
      };
      const timer = setTimeout(() => done(false), this.waitMs);
      this.asking.set(route, done);
      this.channel.postMessage({ type: 'ask', route });
    });
  }
}

// How long a session waits on the server for the next page once its page is unloaded: about
// what a reload takes on a slow link, and no longer, since a tab that is closed unloads its
// page alike.
export const unloadGraceSeconds = 10;

// The page's lifecycle, as far as a kept session goes: `hide(why)` when the page may be gone
// for good (pagehide, freeze, hidden: a hidden page may be discarded without another event),
// `show(restored)` when it is back (visible again, resumed after a freeze, or pageshow;
// `restored` when it comes out of the back/forward cache).
export function watchLifecycle(win, doc, { hide, show }) {
  // 'cached': into the back/forward cache; 'pagehide': unloaded.
  win.addEventListener('pagehide', (event) => hide(event.persisted ? 'cached' : 'pagehide'));
  win.addEventListener('pageshow', (event) => { if (event.persisted) show(true); });
  doc.addEventListener('freeze', () => hide('freeze'));
  doc.addEventListener('resume', () => show(false));
  doc.addEventListener('visibilitychange', () => {
    if (doc.visibilityState === 'hidden') hide('hidden');
    else show(false);
  });
}
