// The browser preview: the limiter worklet built as the face builds it, run in an
// OfflineAudioContext on the drum loop (true peak under the ceiling, meter message pacing,
// faults), the drum loop's recipe, parity with the plug-in's renderer, and the page playing.
import { test, before, after, describe } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, writeFileSync, existsSync, mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { createHash } from 'node:crypto';
import { execFileSync } from 'node:child_process';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import vm from 'node:vm';
import { launch, openFace, ROOT, ARTIFACTS, ORIGIN, PAGE, DASH } from './helpers.mjs';

const RATE = 48000;
const CEILING = -1;
const GAIN = 12;
const PRE = 12000;   // silence before the loop, so the settings are in before the sound

const LITE = { style: 'transparent', look: 1.5, attack: 100, release: 150, link: 100, out: 0,
  auto: true, tp: true, match: false, mix: 100, gain: GAIN, ceiling: CEILING, bypass: false };

const RENDER = process.env.CRESTEL_RENDER || join(ROOT, 'build', 'tools', 'render', 'crestel-render');

/** The drum loop as the page makes it, from velmora-audio.js run in a bare scope. */
function drums(rate) {
  const scope = { Velmora: {} };
  vm.createContext(scope);
  vm.runInContext(readFileSync(join(ROOT, 'Shared', 'web', 'velmora-audio.js'), 'utf8'), scope);
  return scope.Velmora.sounds.drums(rate);
}

const hash = (chans) => createHash('sha256').update(Buffer.from(chans[0].buffer)).update(Buffer.from(chans[1].buffer)).digest('hex');

// The recipe, written out again from its description: two bars at 104 bpm from a
// deterministic noise source (kicks, snares, hats, bass, pans), scaled to a peak of 0.7.
function recipe(rate) {
  const beat = 60 / 104, len = Math.round(8 * beat * rate);
  const L = new Float64Array(len), R = new Float64Array(len);
  let s = 7;
  const noise = () => { s = (s * 1103515245 + 12345) & 0x7fffffff; return s / (2 ** 30 - 1) - 1; };
  const add = (b, dur, pan, fn) => {
    const at = Math.round(b * beat * rate);
    for (let i = 0; i < Math.round(dur * rate); i++) {
      const v = fn(i / rate), j = (at + i) % len;
      L[j] += Math.min(1, 1 - pan) * v;
      R[j] += Math.min(1, 1 + pan) * v;
    }
  };
  const TWO_PI = 2 * Math.PI;
  for (const b of [0, 1.5, 2, 4, 5.5, 6, 6.75]) {
    add(b, 0.6, 0, (t) => {
      const body = Math.sin(TWO_PI * (45 * t + 3.6 * (1 - Math.exp(-t / 0.03)))) * Math.exp(-t / 0.2) * 0.95;
      return t < 0.004 ? body + 0.3 * noise() : body;
    });
  }
  const snare = (lv) => (t) => lv * (0.5 * noise() * Math.exp(-t / 0.085) + 0.4 * Math.sin(TWO_PI * 190 * t) * Math.exp(-t / 0.05));
  for (const b of [1, 3, 5, 7]) add(b, 0.4, 0.1, snare(1));
  add(7.5, 0.3, -0.1, snare(0.5));
  for (let h = 0; h < 16; h++) {
    const off = h % 2 === 1, lv = off ? 0.2 : 0.11;
    let prev = noise();
    add(h / 2, 0.15, off ? 0.35 : -0.35, (t) => { const c = noise(), d = c - prev; prev = c; return d * lv * Math.exp(-t / 0.028); });
  }
  [55, 55, 65.41, 49].forEach((f, k) => {
    const dur = 2 * beat - 0.02;
    add(2 * k, dur, 0, (t) => (Math.sin(TWO_PI * f * t) + 0.3 * Math.sin(2 * TWO_PI * f * t) + 0.12 * Math.sin(3 * TWO_PI * f * t)) * 0.3 *
      Math.min(1, t / 0.006, (dur - t) / 0.02) * (0.45 + 0.55 * Math.exp(-t / 0.25)));
  });
  let pk = 0;
  for (let i = 0; i < len; i++) pk = Math.max(pk, Math.abs(L[i]), Math.abs(R[i]));
  return [Float32Array.from(L, (v) => v * 0.7 / pk), Float32Array.from(R, (v) => v * 0.7 / pk)];
}

/** Highest magnitude of the wave between the samples, 16 points per sample, from a
    Kaiser-windowed sinc of 64 taps either side. */
function truePeak(x) {
  const OS = 16, HALF = 64, beta = 8;
  const i0 = (v) => { let s = 1, t = 1; for (let k = 1; k < 40; k++) { t *= (v / (2 * k)) ** 2; s += t; } return s; };
  const taps = [];
  for (let ph = 1; ph < OS; ph++) {
    const f = ph / OS, h = new Float64Array(2 * HALF);
    for (let k = 0; k < 2 * HALF; k++) {
      const d = k - HALF + 1 - f, r = d / HALF;
      h[k] = (Math.sin(Math.PI * d) / (Math.PI * d)) * i0(beta * Math.sqrt(Math.max(0, 1 - r * r))) / i0(beta);
    }
    taps.push(h);
  }
  let pk = 0;
  for (let i = 0; i < x.length; i++) pk = Math.max(pk, Math.abs(x[i]));
  for (let i = HALF - 1; i + HALF < x.length; i++) {
    // Only stretches near the top can hold the highest point between samples.
    if (Math.max(Math.abs(x[i]), Math.abs(x[i + 1])) < 0.5 * pk) continue;
    for (const h of taps) {
      let s = 0;
      for (let k = 0; k < 2 * HALF; k++) s += h[k] * x[i - HALF + 1 + k];
      pk = Math.max(pk, Math.abs(s));
    }
  }
  return pk;
}

const dB = (v) => 20 * Math.log10(v);

let browser;
before(async () => { browser = await launch(); });
after(async () => { await browser.close(); });

/**
 * Renders the input [left, right] through the worklet module made exactly as the face makes it
 * (optionally with `extra` source appended) in an OfflineAudioContext; the settings are in
 * before the first block. Returns the output, every message and the render's wall time.
 */
async function offline(input, { extra = '', keep = false, name = 'velmora-crestel', state = LITE, posts = [] } = {}) {
  const { page, context, errors } = await openFace(browser, { clock: false });
  const r = await page.evaluate(async ({ L, R, extra, keep, name, state, posts, rate }) => {
    // An offline context may render the whole input before a port message reaches the audio
    // thread, and a processor without settings sends no meters: every processor the module
    // registers here takes the settings given with its node first, as if posted before any block.
    const given = 'const register=registerProcessor;globalThis.registerProcessor=(n,K)=>register(n,class extends K{' +
      'constructor(o){super(o);const s=o&&o.processorOptions&&o.processorOptions.state;' +
      "if(s)this.port.onmessage({data:{type:'state',state:s}});}});";
    // As the face joins it; `keep` holds on to the processor's pieces as C for a test's subclass.
    const code = given + 'const B=(' + String(window.velmoraWorkletBase) + ')();const M=(' + String(window.velmoraCrestelMath) +
      ')();' + (keep ? 'const C=' : '') + '(' + String(window.velmoraCrestelWorklet) + ')(B,M);' + extra;
    const n = L.length;
    const ctx = new OfflineAudioContext({ numberOfChannels: 2, length: n, sampleRate: rate });
    await ctx.audioWorklet.addModule('data:application/javascript;charset=utf-8,' + encodeURIComponent(code));
    const node = new AudioWorkletNode(ctx, name, { numberOfInputs: 1, numberOfOutputs: 1, outputChannelCount: [2], channelCount: 2,
      channelCountMode: 'explicit', processorOptions: { state } });
    const msgs = [];
    node.port.onmessage = (e) => msgs.push(e.data);
    for (const m of posts) node.port.postMessage(m);
    const buf = ctx.createBuffer(2, n, rate);
    buf.copyToChannel(Float32Array.from(L), 0);
    buf.copyToChannel(Float32Array.from(R), 1);
    const src = ctx.createBufferSource();
    src.buffer = buf;
    src.connect(node);
    node.connect(ctx.destination);
    src.start(0);
    const t0 = performance.now();
    const out = await ctx.startRendering();
    const wallMs = performance.now() - t0;
    // Messages from the audio thread still on their way: wait until meters have come and nothing
    // more has arrived for a while (a loaded machine delivers them late), at most 15 s.
    const until = performance.now() + 15000;
    for (let last = -1, quiet = 0; quiet < 3 && performance.now() < until;) {
      await new Promise((f) => setTimeout(f, 150));
      quiet = msgs.length === last && msgs.some((m) => m.type === 'meter') ? quiet + 1 : 0;
      last = msgs.length;
    }
    const enc = (a) => { const u = new Uint8Array(a.buffer); let s = ''; for (let i = 0; i < u.length; i += 8192) s += String.fromCharCode.apply(null, u.subarray(i, i + 8192)); return btoa(s); };
    return { L: enc(out.getChannelData(0)), R: enc(out.getChannelData(1)), msgs, wallMs };
  }, { L: Array.from(input[0]), R: Array.from(input[1]), extra, keep, name, state, posts, rate: RATE });
  await context.close();
  const dec = (s) => { const b = Buffer.from(s, 'base64'); return new Float32Array(b.buffer, b.byteOffset, b.length / 4); };
  return { out: [dec(r.L), dec(r.R)], msgs: r.msgs, wallMs: r.wallMs, errors };
}

/** The loop twice after PRE samples of silence. */
function program() {
  const [l, r] = drums(RATE);
  const n = PRE + 2 * l.length, L = new Float32Array(n), R = new Float32Array(n);
  for (let k = 0; k < 2; k++) { L.set(l, PRE + k * l.length); R.set(r, PRE + k * l.length); }
  return [L, R];
}

function writeWav(file, [L, R]) {
  const n = L.length, b = Buffer.alloc(44 + n * 8);
  b.write('RIFF', 0); b.writeUInt32LE(36 + n * 8, 4); b.write('WAVE', 8); b.write('fmt ', 12);
  b.writeUInt32LE(16, 16); b.writeUInt16LE(3, 20); b.writeUInt16LE(2, 22); b.writeUInt32LE(RATE, 24);
  b.writeUInt32LE(RATE * 8, 28); b.writeUInt16LE(8, 32); b.writeUInt16LE(32, 34); b.write('data', 36); b.writeUInt32LE(n * 8, 40);
  for (let i = 0; i < n; i++) { b.writeFloatLE(L[i], 44 + 8 * i); b.writeFloatLE(R[i], 48 + 8 * i); }
  writeFileSync(file, b);
}

/** The float samples of a WAV file (32-bit float or 16/24-bit integer), per channel. */
function readWav(file) {
  const b = readFileSync(file);
  let p = 12, fmt = null;
  while (p + 8 <= b.length) {
    const id = b.toString('ascii', p, p + 4), size = b.readUInt32LE(p + 4);
    if (id === 'fmt ') fmt = { tag: b.readUInt16LE(p + 8), ch: b.readUInt16LE(p + 10), bits: b.readUInt16LE(p + 22) };
    if (id === 'data') {
      const bytes = fmt.bits / 8, frames = Math.floor(size / (bytes * fmt.ch));
      const out = Array.from({ length: fmt.ch }, () => new Float32Array(frames));
      for (let i = 0; i < frames; i++) {
        for (let c = 0; c < fmt.ch; c++) {
          const o = p + 8 + (i * fmt.ch + c) * bytes;
          out[c][i] = fmt.tag === 3 ? b.readFloatLE(o) : fmt.bits === 16 ? b.readInt16LE(o) / 32768 : b.readIntLE(o, 3) / 8388608;
        }
      }
      return out;
    }
    p += 8 + size + (size & 1);
  }
  throw new Error('no data chunk in ' + file);
}

describe('the drum loop', () => {
  test('is the same on every run and follows its recipe', () => {
    const a = drums(RATE), b = drums(RATE);
    assert.equal(a[0].length, Math.round(8 * 60 / 104 * RATE));
    assert.equal(hash(a), hash(b));
    // Recorded once from the recipe; a change of the loop shows here first.
    assert.equal(hash(a), '76ce2ad3cdbe970d15b13721e0ed703eb07987b1f0c2e2f9c10e40de4ae66bc0');
    let pk = 0;
    for (const ch of a) for (const v of ch) pk = Math.max(pk, Math.abs(v));
    assert.equal(pk, Math.fround(0.7));
    const want = recipe(RATE);
    for (let c = 0; c < 2; c++) {
      let d = 0;
      for (let i = 0; i < want[c].length; i++) d = Math.max(d, Math.abs(want[c][i] - a[c][i]));
      assert.ok(d <= 1e-7, `channel ${c} differs from the recipe by ${d}`);
    }
  });
});

describe('the limiter worklet in an OfflineAudioContext', () => {
  let run;
  const input = program();
  before(async () => { run = await offline(input); });

  test('the drum loop driven 12 dB into -1 dB comes out under the ceiling', (t) => {
    assert.deepEqual(run.errors, []);
    const tp = Math.max(truePeak(run.out[0]), truePeak(run.out[1]));
    t.diagnostic(`true peak ${dB(tp).toFixed(3)} dBTP (16x windowed sinc)`);
    assert.ok(dB(tp) <= CEILING + 0.01, `true peak ${dB(tp)} dBTP`);
    // It is the limiter holding it, not silence: the loop peaks near the ceiling.
    let pk = 0;
    for (const ch of run.out) for (const v of ch) pk = Math.max(pk, Math.abs(v));
    assert.ok(dB(pk) > CEILING - 1, `sample peak ${dB(pk)} dB`);
  });

  test('meter messages come at most once per 512 samples once the settings are in', (t) => {
    const meters = run.msgs.filter((m) => m.type === 'meter');
    const n = input[0].length;
    assert.ok(meters.length >= Math.floor((n - PRE) / 512) - 1, `${meters.length} messages`);
    // The context renders whole quanta of 128, so the last one may run past the end.
    assert.ok(meters.length <= Math.floor(Math.ceil(n / 128) * 128 / 512));
    for (const m of meters) {
      assert.ok(m.span >= 512 && m.span < 512 + 128, `span ${m.span}`);
      for (const k of ['inPk', 'outPk', 'latency', 'load', 'overruns', 'gr', 'clip', 'inLvl', 'tpk', 'lufsM', 'lufsS', 'lufsI', 'safety']) {
        assert.equal(typeof m[k], 'number', k);
      }
    }
    const total = meters.reduce((s, m) => s + m.span, 0);
    assert.ok(n - total < PRE, `the settings came ${n - total} samples late`);
    const last = meters[meters.length - 1];
    assert.equal(last.latency, 72 + 98);
    assert.ok(Math.max(...meters.map((m) => m.gr)) > 6, 'the limiter holds the driven loop down');
    assert.ok(last.lufsI > -20 && last.lufsI < -5, `integrated ${last.lufsI}`);
    const quanta = Math.ceil(n / 128), q = run.wallMs / quanta;
    t.diagnostic(`render ${run.wallMs.toFixed(0)} ms for ${quanta} quanta: ${(q * 1000).toFixed(1)} us per quantum; ` +
      `processor load ${(100 * last.load).toFixed(1)} % = ${(last.load * 128 / RATE * 1e6).toFixed(1)} us per quantum`);
  });

  test('agrees with the plug-in renderer on the same input', (t) => {
    if (!existsSync(RENDER)) {
      t.skip(`crestel-render not built (${RENDER}); set CRESTEL_RENDER to run this check`);
      return;
    }
    const dir = mkdtempSync(join(tmpdir(), 'crestel-parity-'));
    try {
      writeWav(join(dir, 'in.wav'), input);
      const json = JSON.parse(execFileSync(RENDER, ['--gain', String(GAIN), '--ceiling', String(CEILING), '--json', join(dir, 'in.wav'), join(dir, 'out.wav')]).toString());
      const ref = readWav(join(dir, 'out.wav'));
      // The renderer lines its output up with the input; the worklet's is late by its delay.
      const lat = json.latency_samples;
      assert.equal(lat, 72 + 98);
      assert.equal(ref[0].length, input[0].length);
      let d = 0;
      for (let c = 0; c < 2; c++) for (let i = 0; i + lat < input[0].length; i++) d = Math.max(d, Math.abs(ref[c][i] - run.out[c][i + lat]));
      const meters = run.msgs.filter((m) => m.type === 'meter');
      const lu = meters[meters.length - 1].lufsI;
      const refLu = json.output && json.output.lufs_i;
      t.diagnostic(`largest sample difference ${d.toExponential(2)} over ${input[0].length - lat} samples; ` +
        `integrated loudness: worklet ${lu.toFixed(3)}, renderer ${refLu} LUFS`);
      assert.ok(d <= 1e-6, `largest sample difference ${d}`);
      assert.equal(typeof refLu, 'number', 'the renderer reports its integrated loudness');
      assert.ok(Math.abs(lu - refLu) < 0.05, `loudness ${lu} vs ${refLu}`);
    } finally {
      rmSync(dir, { recursive: true, force: true });
    }
  });
});

describe('faults', () => {
  // The limiter made to throw on blocks 400 to 402 and to put out NaN on blocks 600 and 601;
  // it adds its fault count to the meter messages.
  const faulty = `registerProcessor('crestel-faulty', class extends C.CrestelProcessor {
      run(l, r, n) {
        this.blocks = (this.blocks || 0) + 1;
        if (this.blocks >= 400 && this.blocks <= 402) throw new Error('test fault ' + this.blocks);
        super.run(l, r, n);
        if (this.blocks === 600 || this.blocks === 601) l[3] = NaN;
      }
      report() { const r = super.report(); r.faults = this.faults; return r; }
    });`;

  test('are counted, the first three reported, and the sound goes on', async () => {
    const input = program().map((ch) => ch.slice(0, 800 * 128));
    const run = await offline(input, { keep: true, extra: faulty, name: 'crestel-faulty' });
    assert.deepEqual(run.errors, []);
    const faults = run.msgs.filter((m) => m.type === 'fault').map((m) => m.message);
    assert.deepEqual(faults, ['test fault 400', 'test fault 401', 'test fault 402']);
    const meters = run.msgs.filter((m) => m.type === 'meter');
    assert.equal(meters[meters.length - 1].faults, 5);
    // A block that threw passes its input through; the output stays finite and the loop sounds on.
    const at = 399 * 128;
    for (let i = 0; i < 128; i++) assert.equal(run.out[0][at + i], input[0][at + i]);
    let finite = true, late = 0;
    for (const ch of run.out) for (let i = 0; i < ch.length; i++) finite = finite && Number.isFinite(ch[i]);
    for (let i = 700 * 128; i < input[0].length; i++) late = Math.max(late, Math.abs(run.out[0][i]));
    assert.ok(finite);
    assert.ok(dB(late) > -12, `after the faults the output peaks at ${dB(late)} dB`);
  });
});

describe('the page in a plain browser', () => {
  const readings = (page) => page.evaluate(() => {
    const t = (id) => document.getElementById(id).textContent;
    return { nIn: t('nIn'), nOut: t('nOut'), nGr: t('nGr'), rTp: t('rTp'), rLu: t('rLu'), status: t('status'), play: t('play'),
      bOut: document.querySelector('#mOut i').style.height };
  });

  test('"?play" makes sound and moves the meters within a second', async () => {
    const { page, context, errors } = await openFace(browser, { clock: false, url: PAGE + '?play' });
    await page.waitForFunction(() => document.getElementById('play').textContent === 'Stop');
    // The browser holds sound back until a gesture: any click on the page lets it go.
    await page.mouse.click(450, 150);
    await page.waitForTimeout(1200);
    const r = await readings(page);
    mkdirSync(ARTIFACTS, { recursive: true });
    await page.screenshot({ path: join(ARTIFACTS, 'preview-play.png') });
    assert.match(r.status, /^Drum loop · \d+\.\d kHz$/);
    for (const k of ['nIn', 'nOut', 'rTp', 'rLu']) assert.notEqual(r[k], DASH, k);
    assert.notEqual(r.nGr, '0.0');
    assert.ok(parseFloat(r.bOut) > 50, `Out bar ${r.bOut}`);
    // A setting changed while the sound plays reaches the running processor: GAIN down from 6 to
    // 0 dB brings the loop (peaks near -3 dBFS) to the -1 dB ceiling, with almost nothing to take off.
    // The readout falls back between hits, so the largest reading over a second is compared.
    const mostGr = () => page.evaluate(async () => {
      let most = 0;
      for (let i = 0; i < 20; i++) {
        most = Math.max(most, Math.abs(parseFloat(document.getElementById('nGr').textContent.replace('\u2212', '-'))) || 0);
        await new Promise((f) => setTimeout(f, 50));
      }
      return most;
    });
    const before = await mostGr();
    await page.focus('.liteKnob[data-id="gain"] input');
    for (let i = 0; i < 30; i++) await page.keyboard.press('ArrowDown');
    await page.waitForTimeout(1000);
    const after = await mostGr();
    assert.ok(before > 2 && after < 1, `gain reduction before ${before} dB, after GAIN down ${after} dB`);
    await page.click('#play');
    assert.deepEqual([(await readings(page)).play, (await readings(page)).status], ['Play', 'Audio idle']);
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('"rate" runs the preview at 44.1 kHz; an out-of-range rate is ignored', async () => {
    for (const [q, want] of [['rate=44100', /· 44\.1 kHz$/], ['rate=500', /· (44\.1|48\.0) kHz$/]]) {
      const { page, context, errors } = await openFace(browser, { clock: false, url: PAGE + '?' + q });
      await page.click('#play');
      await page.waitForFunction(() => document.getElementById('play').textContent === 'Stop');
      const r = await page.evaluate(() => document.getElementById('status').textContent);
      assert.match(r, want, q);
      assert.deepEqual(errors, []);
      await context.close();
    }
  });

  test('an undecodable file leaves "That file could not be read as audio"', async () => {
    const { page, context, errors } = await openFace(browser, { clock: false });
    await page.setInputFiles('#audioFile', { name: 'noise<b>.wav', mimeType: 'audio/wav', buffer: Buffer.from('not audio at all, just text') });
    await page.waitForFunction(() => document.getElementById('status').textContent === 'That file could not be read as audio');
    assert.equal(await page.evaluate(() => document.getElementById('play').textContent), 'Play');
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('processor faults reach the status line, the first three only', async () => {
    const real = readFileSync(join(ROOT, 'Source', 'face', 'crestel-dsp.js'), 'utf8');
    const line = "registerProcessor('velmora-crestel', CrestelProcessor);";
    assert.ok(real.includes(line));
    const pages = { 'crestel-dsp.js': real.replace(line, `registerProcessor('velmora-crestel', class extends CrestelProcessor {
      run(l, r, n) {
        this.blocks = (this.blocks || 0) + 1;
        if (this.blocks >= 100 && this.blocks <= 104) throw new Error('test fault ' + this.blocks);
        super.run(l, r, n);
      }
    });`) };
    const { page, context, errors } = await openFace(browser, { clock: false, pages });
    await page.click('#play');
    await page.waitForFunction(() => /recovered/.test(document.getElementById('status').textContent));
    await page.waitForTimeout(600);
    assert.equal(await page.evaluate(() => document.getElementById('status').textContent), 'Audio engine recovered: test fault 102');
    assert.notEqual(await page.evaluate(() => document.getElementById('nOut').textContent), DASH);
    assert.deepEqual(errors, []);
    await context.close();
  });
});
