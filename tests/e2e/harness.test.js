// The harness itself: how it reads the shell's output.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const {PassThrough} = require('node:stream');
const h = require('./lib/harness');

test('output lines come whole however the reads split them, inside a character too', async () => {
  const text = Buffer.from('[sidecar] 第一行\n[export] 季度报告.xlsx 已保存\nlast', 'utf8');
  // Every split point: after each byte, so that each of the three bytes of a Chinese character
  // ends a read once.
  for (let cut = 1; cut < text.length; cut++) {
    const stream = new PassThrough();
    const lines = [];
    h.readLines(stream, (l) => lines.push(l));
    const ended = new Promise((r) => stream.on('end', r));
    stream.write(text.subarray(0, cut));
    stream.end(text.subarray(cut));
    await ended;
    assert.deepEqual(lines, ['[sidecar] 第一行', '[export] 季度报告.xlsx 已保存', 'last'], `split at ${cut}`);
  }
});
