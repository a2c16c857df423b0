// The messages of the two protocols: what the page sends in each, in that protocol's own
// words, and how it reads what a wsconsole.v2 server sends (docs/protocol.md).

// The protocol the page offers. A server that does not select it (one from before it, or
// ?protocol=1, which offers nothing) speaks the plain protocol.
export const v2Token = 'wsconsole.v2';

// Plain protocol: a message that starts with these bytes sets the window size; COLS,ROWS
// follow.
export const resizePrefix = '_zekresize';

// The close code of a connection whose session another connection has taken over.
export const takenOverCode = 4001;

export const plainMessages = {
  name: 'plain',
  input: (text) => text,
  binaryInput: (bytes) => bytes,
  resize: (cols, rows) => `${resizePrefix}${cols},${rows}`,
  keepalive: () => '',
};

export const v2Messages = {
  name: v2Token,
  input: (text) => `i${text}`,
  binaryInput: (bytes) => {
    const message = new Uint8Array(bytes.length + 1);
    message[0] = 0x69; // 'i'
    message.set(bytes, 1);
    return message;
  },
  resize: (cols, rows) => `r${cols},${rows}`,
  keepalive: () => 'k',
  // The output parsed so far, in payload bytes.
  acknowledge: (count) => `a${count}`,
  window: (bytes) => `w${bytes}`,
  grace: (seconds) => `g${seconds}`,
  // The first message of a connection that takes up a session: who it is and how much of
  // its output the page has parsed.
  resume: (identity, count) => `s${identity},${count}`,
  // The echo hints the page wants of those the server offered.
  hints: (letters) => `h${letters}`,
};

// The hints the page asks for: the echo acknowledgements and the terminal's mode.
export const wantedHints = 'et';

const encoder = new TextEncoder();
const decoder = new TextDecoder('utf-8');

// One message from a wsconsole.v2 server, binary (as the server sends them) or text (read
// alike): its type ('o' output, 's' the session's identity, 'x' the end, 'h' the hints it
// offers, 'e' an echo acknowledgement, 't' the terminal's mode; '' for an empty message) and
// its payload. Types the page does not know are for clients of later versions.
export function readV2(value) {
  const bytes = typeof value === 'string' ? encoder.encode(value)
    : value instanceof ArrayBuffer ? new Uint8Array(value) : value;
  return { type: bytes.length ? String.fromCharCode(bytes[0]) : '', payload: bytes.subarray(1) };
}

export const payloadText = (payload) => decoder.decode(payload);

// Linux's signal numbers, for the end message.
const signalNames = [null, 'SIGHUP', 'SIGINT', 'SIGQUIT', 'SIGILL', 'SIGTRAP', 'SIGABRT', 'SIGBUS',
  'SIGFPE', 'SIGKILL', 'SIGUSR1', 'SIGSEGV', 'SIGUSR2', 'SIGPIPE', 'SIGALRM', 'SIGTERM',
  'SIGSTKFLT', 'SIGCHLD', 'SIGCONT', 'SIGSTOP', 'SIGTSTP', 'SIGTTIN', 'SIGTTOU', 'SIGURG',
  'SIGXCPU', 'SIGXFSZ', 'SIGVTALRM', 'SIGPROF', 'SIGWINCH', 'SIGIO', 'SIGPWR', 'SIGSYS'];

// How the command ended, from the end message's payload: "exit N", "signal N", or empty when
// the server knows only that the terminal closed.
export function endDescription(payload) {
  const exit = /^exit (\d+)$/.exec(payload);
  if (exit) return `exited with status ${exit[1]}`;
  const signal = /^signal (\d+)$/.exec(payload);
  if (signal) {
    const name = signalNames[Number(signal[1])];
    return `ended by signal ${signal[1]}${name ? ` (${name})` : ''}`;
  }
  return 'the terminal closed';
}
