// The key bar's keys as the bytes the terminal sends for them, the same bytes xterm.js sends
// for those keys on a keyboard that has them, and its sticky modifiers: a tap on Ctrl or Alt
// arms it for the next key (from the bar or typed), a second tap soon after locks it until
// it is tapped again.

// Keys with a final letter: CSI (or SS3 in application cursor mode) and the letter, or with
// modifiers CSI 1 ; M and the letter.
const letterKeys = { up: 'A', down: 'B', right: 'C', left: 'D', home: 'H', end: 'F' };
// Keys of the form CSI N ~.
const tildeKeys = { pgup: 5, pgdn: 6 };

// The modifier parameter of xterm's key sequences: 1 plus Alt 2 plus Ctrl 4.
const parameter = ({ ctrl, alt }) => 1 + (alt ? 2 : 0) + (ctrl ? 4 : 0);

// Ctrl with a character that has no letter: what terminals send for these keys.
const ctrlSymbols = {
  ' ': '\x00', '@': '\x00', 2: '\x00', '[': '\x1b', 3: '\x1b', '\\': '\x1c', 4: '\x1c', ']': '\x1d', 5: '\x1d',
  '^': '\x1e', 6: '\x1e', _: '\x1f', 7: '\x1f', '/': '\x1f', 8: '\x7f', '?': '\x7f', '\x7f': '\b',
};

// One character (a code point) with Ctrl and Alt: Ctrl makes a letter its control byte (an
// upper-case one too: soft keyboards capitalise), Alt puts ESC in front. A character Ctrl
// has no byte for goes as it is.
export function modifiedChar(char, { ctrl = false, alt = false } = {}) {
  let out = char;
  if (ctrl) {
    if (/^[a-z]$/i.test(char)) out = String.fromCharCode(char.toUpperCase().charCodeAt(0) - 64);
    else if (char in ctrlSymbols) out = ctrlSymbols[char];
  }
  return alt ? `\x1b${out}` : out;
}

// The bytes of a key of the bar: a name above ('up', 'pgdn', ...), 'esc', 'tab', or a
// character. `appCursor`: the terminal is in application cursor mode
// (term.modes.applicationCursorKeysMode), where the arrows, Home and End send SS3.
export function keyBytes(key, mods = {}, appCursor = false) {
  const { ctrl = false, alt = false } = mods;
  if (key in letterKeys) {
    if (ctrl || alt) return `\x1b[1;${parameter(mods)}${letterKeys[key]}`;
    return `${appCursor ? '\x1bO' : '\x1b['}${letterKeys[key]}`;
  }
  if (key in tildeKeys) {
    // As xterm.js: Alt alone leaves Page Up and Down as they are.
    return ctrl ? `\x1b[${tildeKeys[key]};${parameter(mods)}~` : `\x1b[${tildeKeys[key]}~`;
  }
  if (key === 'esc') return alt ? '\x1b\x1b' : '\x1b';
  if (key === 'tab') return alt ? '\x1b\t' : '\t';
  return modifiedChar(key, mods);
}

// What a key typed elsewhere (the soft or a real keyboard) sends with the bar's modifiers:
// one character, or the sequence of one of the keys above, which is sent again with them.
// Returns null for anything else (a paste, a mouse report), which goes as it is.
export function modifiedInput(data, mods) {
  if ([...data].length === 1) return modifiedChar(data, mods);
  const seq = /^\x1b(?:\[|O)([ABCDHF])$/.exec(data);
  if (seq) return keyBytes(Object.keys(letterKeys).find((k) => letterKeys[k] === seq[1]), mods);
  const tilde = /^\x1b\[([56])~$/.exec(data);
  if (tilde) return keyBytes(tilde[1] === '5' ? 'pgup' : 'pgdn', mods);
  return null;
}

export const modifierNames = ['ctrl', 'alt'];
// A second tap within this long of the first locks the modifier.
export const doubleTapMs = 400;

// The sticky modifiers: each 'off', 'armed' (for the next key) or 'locked'.
export class Modifiers {
  constructor(onChange = () => {}) {
    this.state = { ctrl: 'off', alt: 'off' };
    this.armedAt = { ctrl: 0, alt: 0 };
    this.onChange = onChange;
  }

  // A tap on the modifier's key at time `now` (ms).
  tap(name, now) {
    const was = this.state[name];
    if (was === 'off') {
      this.state[name] = 'armed';
      this.armedAt[name] = now;
    } else if (was === 'armed' && now - this.armedAt[name] <= doubleTapMs) {
      this.state[name] = 'locked';
    } else {
      this.state[name] = 'off';
    }
    this.onChange(this.state);
  }

  // Which modifiers the next key goes with.
  get active() {
    return { ctrl: this.state.ctrl !== 'off', alt: this.state.alt !== 'off' };
  }

  get any() {
    return this.state.ctrl !== 'off' || this.state.alt !== 'off';
  }

  // A key went with the modifiers: the armed ones are spent, the locked ones stay.
  spend() {
    let changed = false;
    for (const name of modifierNames) {
      if (this.state[name] === 'armed') {
        this.state[name] = 'off';
        changed = true;
      }
    }
    if (changed) this.onChange(this.state);
  }

  // The bytes of a key of the bar, with the modifiers, which it spends.
  key(key, appCursor) {
    const bytes = keyBytes(key, this.active, appCursor);
    this.spend();
    return bytes;
  }

  // Input typed elsewhere: with the modifiers where it is one key (and then they are spent),
  // else as it is.
  typed(data) {
    if (!this.any) return data;
    const out = modifiedInput(data, this.active);
    if (out === null) return data;
    this.spend();
    return out;
  }
}
