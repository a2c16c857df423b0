// wsconsole.v2 through a Worker that holds the WebSocket (?transport=worker). In Chromium,
// taking a message off the socket costs the thread that owns it a good part of what
// xterm.js's parsing costs, so on the page's main thread the two take turns; in a worker the
// main thread is left to the terminal. The worker hands the messages over in batches: one as
// soon as the page has taken the last, holding what came meanwhile, so a page busy parsing
// pays one task for many messages. The price is a hop between threads each way, which
// lengthens a keystroke's echo (measured with bench/page_echo.mjs: web/README.md, "Receiving
// in a worker"), so the page keeps the socket itself unless asked. The worker's script is the text of `receiver`, made into a blob URL, so a page
// opened from disk has it too.
import { openWebSocket } from './websocket.js';

function receiver() {
  let socket = null;
  let opened = false;
  let queue = [];
  let handedOver = false; // a batch the page has not taken yet
  const buffers = (messages) => messages.filter((m) => m instanceof ArrayBuffer);
  const handOver = () => {
    if (handedOver || queue.length === 0) return;
    handedOver = true;
    const batch = queue;
    queue = [];
    self.postMessage({ messages: batch }, buffers(batch));
  };
  self.onmessage = ({ data }) => {
    if (data.open) {
      socket = new WebSocket(data.open, data.protocols);
      socket.binaryType = 'arraybuffer';
      socket.onopen = () => {
        opened = true;
        self.postMessage({ opened: socket.protocol });
      };
      socket.onmessage = (event) => {
        queue.push(event.data);
        handOver();
      };
      socket.onclose = (event) => {
        const batch = queue;
        queue = [];
        self.postMessage({ messages: batch, closed: opened ? event.code : null, reason: event.reason }, buffers(batch));
      };
    } else if (data.taken) {
      handedOver = false;
      handOver();
    } else if ('send' in data) {
      if (socket.readyState === WebSocket.OPEN) socket.send(data.send);
    } else if (data.close) {
      socket.close();
    } else if (data.abort) {
      if (socket.readyState === WebSocket.CONNECTING) socket.close();
    }
  };
}

let receiverUrl = null;

// The same link as openWebSocket's (the shape of a transport: stream.js), with the socket in
// a worker. Where the browser will not start one, the page uses the socket itself.
export function openWorker(url, protocols, events) {
  let worker;
  try {
    receiverUrl ??= URL.createObjectURL(new Blob([`(${receiver})()`], { type: 'text/javascript' }));
    worker = new Worker(receiverUrl);
  } catch {
    return openWebSocket(url, protocols, events);
  }
  let output = null;
  let over = false;
  const closed = (code, reason) => {
    if (over) return;
    over = true;
    worker.terminate();
    events.closed(code, reason);
  };
  worker.onmessage = ({ data }) => {
    if (over) return;
    if ('opened' in data) {
      output = events.opened(data.opened);
      return;
    }
    for (const message of data.messages) output.message(message);
    if ('closed' in data) closed(data.closed, data.reason);
    else worker.postMessage({ taken: true });
  };
  // A worker that failed has lost its connection with it.
  worker.onerror = () => closed(output ? 1006 : null, '');
  worker.postMessage({ open: url, protocols });
  return {
    send: (data) => { if (!over) worker.postMessage({ send: data }); },
    close: () => { if (!over) worker.postMessage({ close: true }); },
    abort: () => { if (!over) worker.postMessage({ abort: true }); },
  };
}
