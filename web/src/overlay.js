// The overlay of predicted keys, as an xterm.js addon: a layer over the terminal's screen
// (whichever renderer draws it), cells in the terminal's font and size on its cell grid,
// drawing what the prediction engine (predict.js) shows and its cursor. It is redrawn when
// the engine changes and when the terminal renders (which it does after it resizes or
// scrolls); it never touches the terminal's buffer or its rows.
const defaults = { background: '#000000', foreground: '#ffffff', cursor: '#ffffff', cursorAccent: '#000000' };

export class PredictionOverlay {
  constructor(engine) {
    this.engine = engine;
    this.term = null;
    this.layer = null;
    // The cells' elements, reused: a background under each cell, and its character over all
    // the backgrounds, unclipped (a glyph may reach into the next cell, as the terminal's do).
    this.spans = [];
    this.used = 0;
    this.drawn = false;
    this.cursorAt = '';
    this.disposables = [];
  }

  activate(term) {
    this.term = term;
    const screen = term.element?.querySelector('.xterm-screen');
    if (!screen) return;
    this.screen = screen;
    const doc = screen.ownerDocument;
    this.layer = doc.createElement('div');
    this.layer.className = 'predict-overlay';
    this.layer.setAttribute('aria-hidden', 'true');
    // Out of the page's layout and paint while it draws nothing.
    this.layer.hidden = true;
    // The backgrounds go before `backs`, the characters before `cover`.
    this.backs = doc.createComment('characters');
    this.cover = doc.createElement('span');
    this.cursor = doc.createElement('span');
    this.cursor.className = 'predict-cursor';
    this.layer.append(this.backs, this.cover, this.cursor);
    screen.append(this.layer);
    // The terminal renders after it resizes or scrolls, once a frame at most: redrawn then.
    // (xterm.js's scroll event fires for every line output moves up, far too often to follow.)
    this.disposables.push(term.onRender(() => this.draw()));
  }

  dispose() {
    for (const d of this.disposables.splice(0)) d.dispose();
    this.layer?.remove();
  }

  // The colors and font the terminal draws its default cells with, and its cell's size.
  look() {
    const { options, cols, rows } = this.term;
    const theme = options.theme ?? {};
    return {
      cellWidth: parseFloat(this.screen.style.width) / cols,
      cellHeight: parseFloat(this.screen.style.height) / rows,
      font: `${options.fontWeight ?? 'normal'} ${options.fontSize}px ${options.fontFamily}`,
      background: theme.background ?? defaults.background,
      foreground: theme.foreground ?? defaults.foreground,
      cursor: theme.cursor ?? defaults.cursor,
      cursorAccent: theme.cursorAccent ?? defaults.cursorAccent,
    };
  }

  place(span, x, y, width, look) {
    const s = span.style;
    s.left = `${x * look.cellWidth}px`;
    s.top = `${y * look.cellHeight}px`;
    s.width = `${width * look.cellWidth}px`;
    s.height = s.lineHeight = `${look.cellHeight}px`;
  }

  draw() {
    if (!this.layer) return;
    const { cells, cursor } = this.engine.view();
    if (!cells.length && !cursor) {
      if (this.drawn) this.clear();
      return;
    }
    const look = this.look();
    if (!Number.isFinite(look.cellWidth) || !Number.isFinite(look.cellHeight)) return;
    this.layer.hidden = false;
    this.layer.style.font = look.font;
    this.layer.style.setProperty('--predict-background', look.background);
    this.layer.style.setProperty('--predict-foreground', look.foreground);
    this.drawn = true;
    this.used = 0;
    for (const c of cells) {
      const { back, text } = this.span();
      this.place(back, c.x, c.y, c.width, look);
      back.style.background = look.background;
      this.place(text, c.x, c.y, c.width, look);
      text.textContent = c.text || ' ';
      text.style.color = look.foreground;
      text.style.textDecoration = c.underline ? 'underline' : 'none';
    }
    for (let i = this.used; i < this.spans.length; i++) this.spans[i].back.hidden = this.spans[i].text.hidden = true;
    this.drawCursor(cursor, cells, look);
  }

  // The predicted cursor, and over the terminal's own cursor (when it is elsewhere) the cell
  // as it is without it.
  drawCursor(cursor, cells, look) {
    this.cover.hidden = this.cursor.hidden = !cursor;
    if (!cursor) {
      this.cursorAt = '';
      return;
    }
    const { buffer } = this.term;
    const b = buffer.active;
    const real = { x: Math.min(b.cursorX, this.term.cols - 1), y: b.cursorY + b.baseY - b.viewportY };
    const covered = cells.some((c) => c.y === real.y && c.x <= real.x && real.x < c.x + c.width);
    this.cover.hidden = covered || real.y < 0 || real.y >= this.term.rows;
    if (!this.cover.hidden) {
      const cell = b.getLine(real.y + b.viewportY)?.getCell(real.x);
      this.place(this.cover, real.x, real.y, Math.max(1, cell?.getWidth() ?? 1), look);
      this.cover.textContent = cell?.getChars() || ' ';
      this.cover.style.background = look.background;
      this.cover.style.color = look.foreground;
    }
    const over = cells.find((c) => c.y === cursor.y && c.x === cursor.x);
    const line = b.getLine(cursor.y + b.viewportY)?.getCell(cursor.x);
    this.place(this.cursor, cursor.x, cursor.y, 1, look);
    // The terminal's cursor starts at the first whole device pixel of its cell.
    const ratio = this.layer.ownerDocument.defaultView?.devicePixelRatio || 1;
    const left = cursor.x * look.cellWidth;
    const snapped = Math.ceil(left * ratio - 0.01) / ratio;
    this.cursor.style.left = `${snapped}px`;
    this.cursor.style.width = `${look.cellWidth - (snapped - left)}px`;
    this.cursor.textContent = over ? over.text : (line?.getChars() || ' ');
    this.cursor.style.background = look.cursor;
    this.cursor.style.color = look.cursorAccent;
    // Solid while keys come, then blinking as the terminal's own does.
    const at = `${cursor.x},${cursor.y}`;
    if (at !== this.cursorAt) {
      this.cursorAt = at;
      this.cursor.classList.remove('blink');
      if (this.term.options.cursorBlink) {
        void this.cursor.offsetWidth;
        this.cursor.classList.add('blink');
      }
    }
  }

  span() {
    let span = this.spans[this.used];
    if (!span) {
      const doc = this.layer.ownerDocument;
      span = { back: doc.createElement('span'), text: doc.createElement('span') };
      span.text.className = 'predict-text';
      this.spans.push(span);
      this.layer.insertBefore(span.back, this.backs);
      this.layer.insertBefore(span.text, this.cover);
    }
    span.back.hidden = span.text.hidden = false;
    this.used += 1;
    return span;
  }

  clear() {
    for (const span of this.spans) span.back.hidden = span.text.hidden = true;
    this.cover.hidden = this.cursor.hidden = true;
    this.cursorAt = '';
    this.drawn = false;
    this.layer.hidden = true;
  }
}
