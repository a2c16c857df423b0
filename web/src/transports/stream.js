// A connection over WebSocketStream (the plain protocol's): the page reads a message only
// when the terminal has room for it, so TCP's flow control carries the terminal's pace back
// to the server.
//
// Every transport has this shape: open(url, protocols, events) starts a connection and
// returns its link { send(data), close(), abort() }. events.opened(protocol) is called once
// it is open and returns where its messages go ({ message(value), room() optional });
// events.closed(code, reason) once it is over, with code null when it never opened.
export function openStream(url, protocols, events) {
  const socket = new WebSocketStream(url, { protocols });
  const link = { send: () => {}, close: () => socket.close() };
  (async () => {
    let reader;
    let output;
    try {
      const { readable, writable, protocol } = await socket.opened;
      const writer = writable.getWriter();
      link.send = (data) => { writer.write(data).catch(() => {}); };
      reader = readable.getReader();
      output = events.opened(protocol);
    } catch {
      events.closed(null);
      return;
    }
    try {
      for (;;) {
        if (output.room) await output.room();
        const { value, done } = await reader.read();
        if (done) break;
        output.message(value);
      }
    } catch {
      // The connection failed; `closed` says how.
    }
    const { closeCode, reason } = await socket.closed.catch((e) => ({ closeCode: e.closeCode ?? 1006, reason: '' }));
    events.closed(closeCode, reason);
  })();
  return link;
}
