// What the page sends in each protocol, how it reads a wsconsole.v2 server's messages, and how
// it tells the end of a command.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { endDescription, payloadText, plainMessages, readV2, v2Messages } from '../src/codecs.js';

const bytes = (s) => new TextEncoder().encode(s);

describe('codecs', () => {
  test('the messages the page sends, in each protocol', () => {
    for (const [codec, input, binary, resize, keepalive] of [
      [plainMessages, 'ls\r', [0x1b, 0x5b, 0x4d], '_zekresize120,40', ''],
      [v2Messages, 'ils\r', [0x69, 0x1b, 0x5b, 0x4d], 'r120,40', 'k'],
    ]) {
      assert.equal(codec.input('ls\r'), input, codec.name);
      assert.deepEqual([...codec.binaryInput(Uint8Array.of(0x1b, 0x5b, 0x4d))], binary, codec.name);
      assert.equal(codec.resize(120, 40), resize, codec.name);
      assert.equal(codec.keepalive(), keepalive, codec.name);
    }
    // Input that looks like another message is input.
    assert.equal(v2Messages.input('_zekresize80,24'), 'i_zekresize80,24');
    assert.equal(v2Messages.input('a100'), 'ia100');
    assert.equal(v2Messages.acknowledge(65536), 'a65536');
    assert.equal(v2Messages.window(4194304), 'w4194304');
    assert.equal(v2Messages.grace(0), 'g0');
    assert.equal(v2Messages.resume('ab'.repeat(32), 123), `s${'ab'.repeat(32)},123`);
  });

  test('a wsconsole.v2 message read as a type and a payload, whatever it arrived as', () => {
    for (const [value, type, payload] of [
      [bytes('ohello').buffer, 'o', 'hello'],
      [bytes('o'), 'o', ''],
      ['sabc123', 's', 'abc123'],
      [bytes('xexit 3'), 'x', 'exit 3'],
      [bytes('zlater'), 'z', 'later'],
      [new ArrayBuffer(0), '', ''],
      // A payload is bytes: a character may be cut at its edge.
      [Uint8Array.of(0x6f, 0xe2, 0x82), 'o', '\u{fffd}'],
    ]) {
      const got = readV2(value);
      assert.equal(got.type, type);
      assert.ok(got.payload instanceof Uint8Array);
      assert.equal(payloadText(got.payload), payload);
    }
    const cut = readV2(Uint8Array.of(0x6f, 0xe2, 0x82));
    assert.deepEqual([...cut.payload], [0xe2, 0x82]);
  });

  test('how a command ended', () => {
    for (const [payload, said] of [
      ['exit 0', 'exited with status 0'],
      ['exit 255', 'exited with status 255'],
      ['signal 9', 'ended by signal 9 (SIGKILL)'],
      ['signal 2', 'ended by signal 2 (SIGINT)'],
      ['signal 31', 'ended by signal 31 (SIGSYS)'],
      ['signal 40', 'ended by signal 40'],
      ['signal 0', 'ended by signal 0'],
      ['', 'the terminal closed'],
      ['exit', 'the terminal closed'],
      ['exit -1', 'the terminal closed'],
      ['exit 1 ', 'the terminal closed'],
    ]) assert.equal(endDescription(payload), said, JSON.stringify(payload));
  });
});
