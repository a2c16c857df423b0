// Which renderer the page draws with, from what the browser says of its GL.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { chooseRenderer, describeRenderer, probeGl } from '../src/renderer.js';

const hw = (name) => ({ webgl2: true, name });

describe('the renderer', () => {
  test('WebGL on hardware GL, the DOM on software GL, without WebGL 2 or a name; ?renderer= forces either', () => {
    for (const [forced, gl, want] of [
      [null, hw('ANGLE (NVIDIA, NVIDIA GeForce RTX 3060 (0x00002503) Direct3D11 vs_5_0 ps_5_0, D3D11)'), 'webgl (hardware GL: ANGLE (NVIDIA, NVIDIA GeForce RTX 3060 (0x00002503) Direct3D11 vs_5_0 ps_5_0, D3D11))'],
      [null, hw('ANGLE (Intel, Mesa Intel(R) UHD Graphics 620 (KBL GT2), OpenGL 4.6)'), 'webgl (hardware GL: ANGLE (Intel, Mesa Intel(R) UHD Graphics 620 (KBL GT2), OpenGL 4.6))'],
      [null, hw('Apple M2'), 'webgl (hardware GL: Apple M2)'],
      [null, hw('ANGLE (Google, Vulkan 1.3.0 (SwiftShader Device (Subzero) (0x0000C0DE)), SwiftShader driver)'), 'dom (software GL: SwiftShader)'],
      [null, hw('Google SwiftShader'), 'dom (software GL: SwiftShader)'],
      [null, hw('llvmpipe (LLVM 15.0.6, 256 bits)'), 'dom (software GL: llvmpipe)'],
      [null, hw('ANGLE (Mesa, llvmpipe (LLVM 19.1.7 256 bits), OpenGL 4.5)'), 'dom (software GL: llvmpipe)'],
      [null, hw('softpipe'), 'dom (software GL: softpipe)'],
      [null, hw('ANGLE (Microsoft, Microsoft Basic Render Driver (0x0000008C) Direct3D11 vs_5_0 ps_5_0, D3D11)'), 'dom (software GL: Microsoft Basic Render)'],
      [null, hw('Apple Software Renderer'), 'dom (software GL: Software)'],
      [null, { webgl2: false, name: null }, 'dom (no WebGL 2)'],
      [null, hw(null), 'dom (GL renderer unknown)'],
      ['webgl', hw('Google SwiftShader'), 'webgl (asked for)'],
      ['dom', hw('Apple M2'), 'dom (asked for)'],
    ]) assert.equal(describeRenderer(chooseRenderer(forced, gl)), want, `${forced} ${gl.name}`);
  });

  test('what the browser says of its GL, and the probing context given back', () => {
    const lost = [];
    const canvas = (context) => () => ({ getContext: (kind) => (kind === 'webgl2' ? context : null) });
    const gl = (extensions, params) => ({
      RENDERER: 0x1f01,
      getExtension: (name) => extensions[name] ?? null,
      getParameter: (p) => params[p],
    });
    const loseContext = { loseContext: () => lost.push(true) };
    const info = { UNMASKED_RENDERER_WEBGL: 0x9246 };
    assert.deepEqual(probeGl(canvas(gl({ WEBGL_debug_renderer_info: info, WEBGL_lose_context: loseContext },
      { 0x9246: 'llvmpipe (LLVM 15)', 0x1f01: 'WebKit WebGL' }))), { webgl2: true, name: 'llvmpipe (LLVM 15)' });
    assert.equal(lost.length, 1);
    // Without the extension, a RENDERER that is not the masked one stands in.
    assert.deepEqual(probeGl(canvas(gl({}, { 0x1f01: 'Apple M2' }))), { webgl2: true, name: 'Apple M2' });
    assert.deepEqual(probeGl(canvas(gl({}, { 0x1f01: 'WebKit WebGL' }))), { webgl2: true, name: null });
    assert.deepEqual(probeGl(canvas(null)), { webgl2: false, name: null });
    assert.deepEqual(probeGl(() => { throw new Error('no canvas'); }), { webgl2: false, name: null });
  });
});
