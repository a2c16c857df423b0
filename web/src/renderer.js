// Which renderer draws the terminal: xterm.js's WebGL addon where the browser has WebGL 2 on
// real graphics hardware, its DOM renderer elsewhere. A GL that runs in software draws the
// terminal's glyphs on the CPU, several times slower than the DOM does (web/README.md has the
// figures), so the WebGL renderer is only worth it on hardware. ?renderer= forces either.

// What the names of software GL implementations contain, as browsers report them in the
// unmasked renderer string (case is ignored).
export const softwareRenderers = [
  'swiftshader', 'llvmpipe', 'softpipe', 'software', 'microsoft basic render',
];

// The software GL that `name` (the unmasked renderer string) names, or null for hardware.
export function softwareGl(name) {
  const lower = name.toLowerCase();
  const hit = softwareRenderers.find((s) => lower.includes(s));
  if (!hit) return null;
  // The implementation's own spelling, as the string has it.
  const at = lower.indexOf(hit);
  return name.slice(at, at + hit.length);
}

// The renderer to use and why: `forced` is ?renderer= ('dom', 'webgl' or null); `gl` what the
// browser has: { webgl2, name } with `name` the unmasked renderer string, null where the
// browser does not say. Returns { renderer: 'dom' | 'webgl', why }.
export function chooseRenderer(forced, gl) {
  if (forced === 'dom' || forced === 'webgl') return { renderer: forced, why: 'asked for' };
  if (!gl.webgl2) return { renderer: 'dom', why: 'no WebGL 2' };
  if (!gl.name) return { renderer: 'dom', why: 'GL renderer unknown' };
  const software = softwareGl(gl.name);
  if (software) return { renderer: 'dom', why: `software GL: ${software}` };
  return { renderer: 'webgl', why: `hardware GL: ${gl.name}` };
}

// What the browser's WebGL 2 is: { webgl2, name }. `makeCanvas` makes a canvas (the page's
// document.createElement('canvas')). The context it opens to ask is given back at once.
export function probeGl(makeCanvas) {
  let gl = null;
  try {
    gl = makeCanvas().getContext('webgl2');
  } catch {
    gl = null;
  }
  if (!gl) return { webgl2: false, name: null };
  let name = null;
  try {
    const info = gl.getExtension('WEBGL_debug_renderer_info');
    name = info ? gl.getParameter(info.UNMASKED_RENDERER_WEBGL) : null;
    // Browsers that retired the extension report the unmasked name as RENDERER.
    if (!name) {
      const plain = gl.getParameter(gl.RENDERER);
      if (plain && plain !== 'WebKit WebGL') name = plain;
    }
  } catch {
    name = null;
  }
  gl.getExtension('WEBGL_lose_context')?.loseContext();
  return { webgl2: true, name: typeof name === 'string' && name ? name : null };
}

// What window.wsconsole.renderer says: the renderer, and why in parentheses.
export const describeRenderer = ({ renderer, why }) => `${renderer} (${why})`;
