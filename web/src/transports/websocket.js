// A connection over the plain WebSocket, which delivers every message as soon as it arrives.
// Under the plain protocol the page cannot make the server wait, so a flood piles up in the
// page; under wsconsole.v2 the window bounds it. (The shape of a transport: stream.js.)
export function openWebSocket(url, protocols, events) {
  const socket = new WebSocket(url, protocols);
  socket.binaryType = 'arraybuffer';
  let output = null;
  socket.onopen = () => { output = events.opened(socket.protocol); };
  socket.onmessage = (event) => output.message(event.data);
  socket.onclose = (event) => events.closed(output ? event.code : null, event.reason);
  return {
    send: (data) => { if (socket.readyState === WebSocket.OPEN) socket.send(data); },
    close: () => socket.close(),
    // Gives up a connection still being opened; one that is open is left alone (a close
    // frame would end its session).
    abort: () => { if (socket.readyState === WebSocket.CONNECTING) socket.close(); },
  };
}
