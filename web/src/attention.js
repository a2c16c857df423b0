// Getting the user's attention, as an xterm.js addon: term.loadAddon(new Attention({ doc,
// frame })). The window title follows the title programs set; a bell (BEL) in a hidden tab
// marks that title until the tab is seen again, and in a visible one flashes the terminal's
// frame; OSC 9 (`ESC ] 9 ; text BEL`) in a hidden tab shows a desktop notification where the
// user allows them. The page asks for that permission when a program first sends OSC 9,
// never before.

// What goes in front of the title of a tab that rang while hidden.
export const titleMark = '\u{1F514} ';
// How long the visual bell lasts.
export const flashMs = 150;
// The longest notification text shown.
export const maxNotificationText = 256;

// OSC 9 payloads that are not messages: a number, alone or followed by `;` and arguments, is
// one of the sub-commands some terminals give OSC 9 (9;4 is a progress report).
export const isNotificationText = (text) => text.length > 0 && !/^\d+(;|$)/.test(text);

export class Attention {
  // `doc`: the page's document (visibilityState, title, visibilitychange); `frame`: the
  // element that flashes (its classList gets `bell`); `notifications`: the Notification
  // constructor where the browser has one (its permission and requestPermission); `focus`:
  // brings the page forward when a notification is clicked.
  constructor({ doc, frame, notifications = globalThis.Notification, focus = () => globalThis.focus?.(), timers = globalThis }) {
    this.doc = doc;
    this.frame = frame;
    this.notifications = typeof notifications === 'function' ? notifications : null;
    this.focus = focus;
    this.timers = timers;
    this.baseTitle = doc.title;
    this.title = ''; // what the program set, '' for none
    this.marked = false;
    this.asked = false; // whether this page asked for the permission already
    this.shown = null; // the notification on screen
    this.flashTimer = 0;
    this.disposables = [];
  }

  activate(term) {
    this.disposables.push(term.onTitleChange((title) => this.setTitle(title)));
    this.disposables.push(term.onBell(() => this.bell()));
    this.disposables.push(term.parser.registerOscHandler(9, (text) => {
      this.notify(text);
      return true;
    }));
    const seen = () => { if (!this.hidden()) this.seen(); };
    this.doc.addEventListener('visibilitychange', seen);
    this.disposables.push({ dispose: () => this.doc.removeEventListener('visibilitychange', seen) });
  }

  dispose() {
    for (const d of this.disposables.splice(0)) d.dispose();
    this.timers.clearTimeout(this.flashTimer);
  }

  hidden() {
    return this.doc.visibilityState === 'hidden';
  }

  // The title a program set (OSC 0 or 2); the page's own title where it set none.
  setTitle(title) {
    this.title = title;
    this.showTitle();
  }

  showTitle() {
    this.doc.title = (this.marked ? titleMark : '') + (this.title || this.baseTitle);
  }

  bell() {
    if (this.hidden()) {
      this.mark();
      return;
    }
    // Bells while the frame flashes add nothing: a program that rings on and on costs the
    // output a test of this timer per bell.
    if (this.flashTimer) return;
    this.frame.classList.add('bell');
    this.flashTimer = this.timers.setTimeout(() => {
      this.flashTimer = 0;
      this.frame.classList.remove('bell');
    }, flashMs);
  }

  mark() {
    if (this.marked) return;
    this.marked = true;
    this.showTitle();
  }

  // The tab is seen again: the mark and the notification go.
  seen() {
    if (this.marked) {
      this.marked = false;
      this.showTitle();
    }
    this.shown?.close();
    this.shown = null;
  }

  // OSC 9. Asks for the permission the first time (the user is likelier to answer it while
  // looking at the tab, and is asked once per page whatever the answer); shows the
  // notification only while the tab is hidden, and marks its title as a bell does.
  notify(text) {
    if (!isNotificationText(text)) return;
    const hidden = this.hidden();
    if (hidden) this.mark();
    const N = this.notifications;
    if (!N) return;
    if (N.permission === 'default' && !this.asked) {
      this.asked = true;
      Promise.resolve(N.requestPermission()).then((answer) => {
        if (answer === 'granted' && this.hidden()) this.show(text);
      }, () => {});
      return;
    }
    if (hidden && N.permission === 'granted') this.show(text);
  }

  show(text) {
    const N = this.notifications;
    this.shown?.close();
    try {
      // One notification per page at a time: the last one is closed above.
      const shown = new N(this.title || this.baseTitle, { body: text.slice(0, maxNotificationText) });
      shown.onclick = () => {
        this.focus();
        shown.close();
      };
      this.shown = shown;
    } catch {
      // Where pages may not construct notifications (Chrome on Android wants a service worker).
      this.shown = null;
    }
  }
}
