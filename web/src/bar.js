// The bar on top of the page: the session's state and what it says, the protocol and the
// link's round trip while connected, and the Reconnect button once the session is over.
// While the page reconnects the screen is dimmed, never written to: it stays as it was.
import { formatRtt } from './rtt.js';

export class Bar {
  constructor({ status, button, screen, link = null }) {
    this.status = status;
    this.button = button;
    this.screen = screen;
    this.link = link;
  }

  // The protocol and the smoothed round trip (ms, null before the first), e.g.
  // `wsconsole.v2 · 1.4 ms`; nothing while the page is not connected.
  showLink(protocol, srtt) {
    if (!this.link) return;
    const text = protocol && this.status.dataset.state === 'connected'
      ? [protocol, formatRtt(srtt)].filter(Boolean).join(' \u00b7 ') : '';
    if (this.link.textContent !== text) this.link.textContent = text;
  }

  show(state, text) {
    this.status.dataset.state = state;
    this.status.textContent = text;
    this.button.hidden = state !== 'disconnected';
    this.screen.classList.toggle('reconnecting', state === 'reconnecting');
  }

  onReconnect(handler) {
    this.button.addEventListener('click', handler);
  }
}
