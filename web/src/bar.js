// The bar on top of the page: the session's state and what it says, and the Reconnect button
// once the session is over. While the page reconnects the screen is dimmed, never written
// to: it stays as it was.
export class Bar {
  constructor({ status, button, screen }) {
    this.status = status;
    this.button = button;
    this.screen = screen;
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
