// The limiter face (index.html, crestel-lite.js): meters and readouts from the engine's meter
// objects, the time rules, the scene's rod and canvas sharpness, and a clean console.
import { test, before, after, describe } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { pathToFileURL } from 'node:url';
import { launch, openFace, reopen, flow, pushState, stateMsg, meter, nextFrame, text, commands, chooseSize, sizeShown, STAGE, MINUS, DASH } from './helpers.mjs';

let browser;
before(async () => { browser = await launch(); });
after(async () => { await browser.close(); });

const hosted = (opts = {}) => openFace(browser, { hosted: true, width: 900, height: 560, ...opts });

const readings = (page) => page.evaluate(() => {
  const t = (id) => document.getElementById(id).textContent;
  const bar = (id) => document.querySelector(`#${id} i`).style.height;
  return { nIn: t('nIn'), nOut: t('nOut'), nGr: t('nGr'), rTp: t('rTp'), rLu: t('rLu'), bIn: bar('mIn'), bOut: bar('mOut'), bGr: bar('mGr') };
});

describe('the page', () => {
  test('title, scripts in order, and the chassis named for assistive tech', async () => {
    const { page, context, errors } = await openFace(browser, { clock: false });
    const r = await page.evaluate(() => ({
      title: document.title,
      scripts: [...document.scripts].map((s) => s.getAttribute('src')),
      css: [...document.querySelectorAll('link[rel=stylesheet]')].map((l) => l.getAttribute('href')),
      app: document.getElementById('app').className,
      scene: document.querySelector('.liteScene').getAttribute('aria-label'),
      knobs: [...document.querySelectorAll('.liteKnob input')].map((k) => [k.type, k.getAttribute('aria-label'), k.getAttribute('aria-valuetext')]),
      groups: [...document.querySelectorAll('.litePlate [role=group]')].map((g) => g.getAttribute('aria-label')),
      win: document.getElementById('winSize').getAttribute('aria-label'),
      power: [document.getElementById('litePower').title, document.getElementById('litePower').textContent, document.getElementById('litePower').getAttribute('aria-label')],
      name: document.querySelector('.liteName').textContent,
      get: document.querySelector('.liteGet').title,
      live: document.querySelector('.readout').getAttribute('aria-live'),
      grad: document.getElementById('copperCap').getAttribute('r'),
    }));
    assert.deepEqual(r, {
      title: 'Velmora Crestel Lite \u2014 Brasswick',
      scripts: ['velmora.js', 'bw-host.js', 'bw-window.js', 'velmora-audio.js', 'velmora-worklet.js', 'bw-lite.js', 'crestel-dsp.js', 'crestel-lite.js'],
      css: ['bw-lite.css', 'crestel-lite.css'],
      app: 'lite crestelLite win',
      scene: 'Thunder peaks: the ceiling is a copper rod across the peaks; the storm of the signal climbs to it and is held',
      knobs: [['range', 'Gain', '+6.0 dB'], ['range', 'Ceiling', `${MINUS}1.0 dB`]],
      groups: ['In level', 'True peak', 'Loudness', 'Held', 'Out level'],
      win: 'Window size',
      power: ['Crestel on, or bypassed', 'On', 'Limiter on/off'],
      name: 'CrestelLimiter \u00b7 Lite',
      get: 'Velmora Crestel: five styles, lookahead, release and stereo link, BS.1770 loudness metering',
      live: 'off',
      grad: '88%',
    });
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('no script writes markup from text', () => {
    for (const f of ['velmora.js', 'bw-host.js', 'bw-window.js', 'bw-lite.js', 'crestel-lite.js']) {
      const src = readFileSync(join(STAGE, f), 'utf8');
      for (const sink of ['innerHTML', 'outerHTML', 'insertAdjacentHTML', 'document.write', 'eval(', 'new Function']) {
        assert.ok(!src.includes(sink), `${f} uses ${sink}`);
      }
    }
  });

  test('opens from disk, runs silent, with its fonts', async () => {
    const { page, context, errors } = await openFace(browser, { clock: false, url: pathToFileURL(join(STAGE, 'index.html')).href });
    await page.evaluate(() => document.fonts.ready);
    const r = await page.evaluate(() => ({
      active: BWHost.active,
      fonts: ['400 12px Montserrat', '500 12px Montserrat', '600 12px Montserrat', '400 34px Italiana'].map((f) => document.fonts.check(f, 'Crestel \u2212')),
      loaded: [...document.fonts].filter((f) => f.status === 'loaded').map((f) => f.family + ' ' + f.weight).sort(),
    }));
    assert.equal(r.active, false);
    assert.deepEqual(r.fonts, [true, true, true, true]);
    assert.deepEqual(r.loaded, ['Italiana 400', 'Montserrat 400', 'Montserrat 500', 'Montserrat 600']);
    await page.waitForTimeout(300);
    assert.deepEqual(errors, []);
    await context.close();
  });
});

describe('meters', () => {
  // One hosted page for the group, loaded afresh for each test.
  let shared;
  before(async () => { shared = await hosted(); });
  after(async () => { await shared.context.close(); });
  const hosted1 = () => reopen(shared);
  test('gr 3 with clip 1.5 holds 4.5 dB: a 37.5 % Held bar, and the rod glows', async () => {
    const { page } = await hosted1();
    await pushState(page, stateMsg({ x: meter({ inDb: -6, outDb: -1, lvlDb: 0, gr: 3, clip: 1.5, tpDb: -1, lufsS: -9 }) }));
    await nextFrame(page);
    const r = await readings(page);
    assert.equal(r.nGr, `${MINUS}4.5`);
    assert.equal(r.bGr, '37.5%');
    const px = await page.evaluate(() => document.querySelector('#mGr i').getBoundingClientRect().height);
    assert.ok(Math.abs(px - 0.375 * 92) < 0.01, `bar ${px} px`);
    assert.equal(r.nIn, `${MINUS}6.0`);
    assert.equal(r.nOut, `${MINUS}1.0`);
    assert.equal(r.rTp, `${MINUS}1.0`);
    assert.equal(r.rLu, `${MINUS}9.0`);

    // The rod's copper heat: with reduction in the recent storm the air just above the rod's right
    // part turns warm; the same levels without reduction leave it cool.
    const warmth = () => page.evaluate(() => {
      const c = document.getElementById('scene'), g = c.getContext('2d');
      const H = c.clientHeight, W = c.clientWidth;
      const rodY = Math.round(18 + (3 - -1) / 43 * (H - 18)) + 0.5;
      const d = g.getImageData(W - 26 - 120, Math.round(rodY - 3), 70, 1).data;
      let s = 0;
      for (let i = 0; i < d.length; i += 4) s += d[i] - d[i + 2];
      return s / (d.length / 4);
    });
    const levels = { inDb: -6, outDb: -1, lvlDb: 4, tpDb: -1, lufsS: -9 };
    await flow(page, 1200, meter({ ...levels, gr: 0 }));
    const cold = await warmth();
    await flow(page, 1200, meter({ ...levels, gr: 4 }));
    const hot = await warmth();
    assert.ok(hot > cold + 25, `red minus blue above the rod: ${cold.toFixed(1)} → ${hot.toFixed(1)}`);
  });

  test('"live" false empties the meters within 500 ms', async () => {
    const { page } = await hosted1();
    await flow(page, 1000, meter({ inDb: 2, outDb: -1, lvlDb: 8, gr: 9, tpDb: -0.5, lufsS: -8 }));
    const full = await readings(page);
    assert.notEqual(full.nIn, DASH);
    assert.notEqual(full.nGr, '0.0');
    await flow(page, 500, meter({ live: false, inDb: 2, outDb: -1, lvlDb: 8, gr: 9, tpDb: -0.5, lufsS: -8 }));
    const r = await readings(page);
    assert.deepEqual({ ...r, rTp: undefined }, { nIn: DASH, nOut: DASH, nGr: '0.0', rTp: undefined, rLu: DASH, bIn: '0%', bOut: '0%', bGr: '0%' });
  });

  test('a plug-in gone quiet empties the meters soon after 500 ms', async () => {
    const { page } = await hosted1();
    await flow(page, 600, meter({ inDb: 0, outDb: -1, lvlDb: 6, gr: 7, lufsS: -8 }));
    await page.clock.runFor(450);
    assert.notEqual((await readings(page)).nIn, DASH, 'still live 450 ms after the last object');
    await page.clock.runFor(550);
    const r = await readings(page);
    assert.deepEqual([r.nIn, r.nOut, r.nGr, r.rLu], [DASH, DASH, '0.0', DASH]);
  });

  test('the true peak is held 1.5 s unless a higher one comes', async () => {
    const { page } = await hosted1();
    const m = (tp) => meter({ inDb: -10, outDb: -3, lvlDb: -4, tpDb: tp, lufsS: -12 });
    await pushState(page, stateMsg({ x: m(-0.3) }));
    await nextFrame(page);
    assert.equal(await text(page, 'rTp'), `${MINUS}0.3`);
    await flow(page, 1320, m(-6)); // about 1.35 s after the peak
    assert.equal(await text(page, 'rTp'), `${MINUS}0.3`);
    await flow(page, 300, m(-6));
    assert.equal(await text(page, 'rTp'), `${MINUS}6.0`, 'a lower one replaces it after 1.5 s');
    // In motion the plate and the scene take turns: the readout moves at the next frame that is not the scene's.
    await pushState(page, stateMsg({ x: m(0.4) }));
    await nextFrame(page);
    await nextFrame(page);
    assert.equal(await text(page, 'rTp'), '0.4', 'a higher one replaces it at once');
  });

  test('readout and meter texts', async () => {
    const { page } = await hosted1();
    const cases = [
      // meter fields, expected readings
      [{ lufsS: -75, tpDb: -70, inDb: -61, outDb: -59.94 }, { rLu: DASH, rTp: DASH, nIn: DASH, nOut: `${MINUS}59.9` }],
      [{ lufsS: -69.9, tpDb: -59.9, inDb: 0.04, outDb: -0.04 }, { rLu: `${MINUS}69.9`, rTp: `${MINUS}59.9`, nIn: '0.0', nOut: '0.0' }],
      [{ lufsS: -14.25, tpDb: 1.26, inDb: 3, outDb: -12.5 }, { rLu: `${MINUS}14.3`, rTp: '1.3', nIn: '3.0', nOut: `${MINUS}12.5` }],
    ];
    for (const [fields, want] of cases) {
      await page.clock.runFor(3000); // let holds and falls settle
      await pushState(page, stateMsg({ x: meter({ live: false }) }));
      await page.clock.runFor(600);
      await pushState(page, stateMsg({ x: meter(fields) }));
      await nextFrame(page);
      const r = await readings(page);
      assert.deepEqual({ rLu: r.rLu, rTp: r.rTp, nIn: r.nIn, nOut: r.nOut }, want, JSON.stringify(fields));
    }
  });

  test('objects that are not meter reports, and non-numbers, show nothing', async () => {
    const { page, errors } = await hosted1();
    const odd = [
      { type: 'scope', live: true, inPk: 1, outPk: 1 },
      { type: 'meter', live: true, inPk: '0.5', outPk: null, gr: '6', clip: NaN, tpk: {}, lufsS: 'loud' },
      'meter', null, [1, 2],
    ];
    for (const x of odd) {
      await pushState(page, { ...stateMsg(), x });
      await page.clock.runFor(20); // a frame when one was asked for; most of these ask for none
    }
    const r = await readings(page);
    assert.deepEqual(r, { nIn: DASH, nOut: DASH, nGr: '0.0', rTp: DASH, rLu: DASH, bIn: '0%', bOut: '0%', bGr: '0%' });
    assert.deepEqual(errors, []);
  });

  test('every negative number is printed with the true minus sign', async () => {
    const { page } = await hosted1();
    await flow(page, 300, Array.from({ length: 9 }, (_, i) => meter({ inDb: -7 - i, outDb: -3.3, lvlDb: 2, gr: 2.2, tpDb: -1.7, lufsS: -11.1 })));
    const all = await page.evaluate(() => ['nIn', 'nOut', 'nGr', 'rTp', 'rLu'].map((id) => document.getElementById(id).textContent)
      .concat([...document.querySelectorAll('.liteKnobValue')].map((e) => e.textContent)));
    for (const s of all) assert.ok(!s.includes('-'), `"${s}" has a hyphen`);
    assert.equal(all.filter((s) => s.startsWith(MINUS)).length, 6, all.join(' | '));
  });
});

describe('scene', () => {
  // Looks for the rod's copper in one pixel column of the canvas; returns the rows that hold it.
  const rodRows = (page) => page.evaluate(() => {
    const c = document.getElementById('scene'), g = c.getContext('2d');
    const x = Math.round(c.width * 0.5);
    const d = g.getImageData(x, 0, 1, c.height).data, rows = [];
    for (let y = 0; y < c.height; y++) {
      const [r, gg, b] = [d[y * 4], d[y * 4 + 1], d[y * 4 + 2]];
      if (r > 150 && r - b > 70 && gg > 90) rows.push(y);
    }
    return rows;
  });

  test('moving the Ceiling knob moves the rod at once, with no sound', async () => {
    const { page, context } = await openFace(browser, { width: 1000, height: 700 });
    await nextFrame(page);
    const H = await page.evaluate(() => document.getElementById('scene').clientHeight);
    const rodY = (c) => Math.round(18 + (3 - c) / 43 * (H - 18)) + 0.5;
    const before = await rodRows(page);
    assert.ok(before.includes(Math.floor(rodY(-1))), `rod rows ${before} for −1 dB at ${rodY(-1)}`);
    await page.focus('.liteKnob[data-id="ceiling"] input');
    for (let i = 0; i < 10; i++) await page.keyboard.press('ArrowDown'); // −1 − 10 × 0.24
    await nextFrame(page);
    const after = await rodRows(page);
    assert.ok(after.includes(Math.floor(rodY(-3.4))), `rod rows ${after} for −3.4 dB at ${rodY(-3.4)}`);
    assert.ok(!after.includes(Math.floor(rodY(-1))), 'the old rod is gone');
    await context.close();
  });

  // The canvas clears the scene's rounded corners itself (its box does not clip it), and the
  // chassis's haze, laid in pieces around the scene and the plate, still shows beside them.
  test('the chassis shows past the scene\'s rounded corners, and the haze beside the scene and plate, at scales 1 and 2', async () => {
    const steady = meter({ inDb: -4, outDb: -1.2, lvlDb: 3, gr: 4, tpDb: -1.1, lufsS: -9 });
    for (const scale of [1, 2]) {
      const { page, context } = await hosted({ scale });
      await pushState(page, stateMsg({ full: true }));
      await flow(page, 1000, steady);
      const alpha = await page.evaluate(() => {
        const c = document.getElementById('scene'), g = c.getContext('2d');
        const a = (x, y) => g.getImageData(x, y, 1, 1).data[3];
        const r = c.width / c.clientWidth, w = c.width, h = c.height;
        // each corner's outermost pixel, then one 5 design px inside the arc, then the middle
        return [a(0, 0), a(w - 1, 0), a(0, h - 1), a(w - 1, h - 1), a(Math.round(5 * r), Math.round(5 * r)), a(w >> 1, h >> 1)];
      });
      assert.deepEqual(alpha, [0, 0, 0, 0, 255, 255], `scale ${scale}: canvas alpha at the corners, inside, middle`);
      // The face's own pixels: a scene corner against the chassis just left of the scene, and the
      // haze against the chassis's plain colour (#07060c) where the first haze is at its faintest.
      const png = await page.locator('#app').screenshot();
      const px = await page.evaluate(async ({ b64, pts }) => {
        const img = await createImageBitmap(await (await fetch('data:image/png;base64,' + b64)).blob());
        const c = new OffscreenCanvas(img.width, img.height), g = c.getContext('2d');
        g.drawImage(img, 0, 0);
        return pts.map(([x, y]) => Array.from(g.getImageData(x, y, 1, 1).data.slice(0, 3)));
      }, { b64: png.toString('base64'), pts: [[20, 62], [19, 62], [879, 363], [880, 363], [10, 100], [890, 100], [450, 545]].map(([x, y]) => [x * scale, y * scale]) });
      const [corner, beside, corner2, beside2, ...haze] = px;
      const near = (a, b) => a.every((v, i) => Math.abs(v - b[i]) <= 2);
      assert.ok(near(corner, beside), `scale ${scale}: top left corner ${corner} against the chassis ${beside}`);
      assert.ok(near(corner2, beside2), `scale ${scale}: bottom right corner ${corner2} against the chassis ${beside2}`);
      haze.forEach((p, i) => assert.ok(p[2] >= 12 + 3, `scale ${scale}: haze ${i} ${p} over the plain chassis (7,6,12)`));
      await context.close();
    }
  });

  const sharp = [
    // label, options, menu choice, expected canvas size
    ['browser 100 %', { width: 1000, height: 700 }, null, [860, 302]],
    ['browser 150 %', { width: 1400, height: 900 }, '1.5', [1290, 453]],
    ['browser 150 % on a 2x screen (held to 2.5)', { width: 1400, height: 900, scale: 2 }, '1.5', [2150, 755]],
    ['hosted 125 %', { width: 1125, height: 700, hosted: true }, null, [1075, 378]],
    ['hosted 150 %', { width: 1350, height: 840, hosted: true }, null, [1290, 453]],
    ['hosted 50 % on a 2x screen', { width: 450, height: 280, hosted: true, scale: 2 }, null, [860, 302]],
  ];
  // One context per kind of page and screen; the window is resized and the page reloaded per case.
  const groups = [...new Set(sharp.map(([, o]) => `${!!o.hosted}/${o.scale || 1}`))];
  for (const g of groups) {
    const cases = sharp.filter(([, o]) => `${!!o.hosted}/${o.scale || 1}` === g);
    test(`canvas is sharp: ${cases.map((c) => c[0]).join('; ')}`, async () => {
      const { hosted: h, scale } = cases[0][1];
      const { page, context } = await openFace(browser, { clock: false, hosted: h, scale });
      for (const [label, opts, choice, size] of cases) {
        await page.evaluate(() => localStorage.clear());
        await page.setViewportSize({ width: opts.width, height: opts.height });
        await page.reload({ waitUntil: 'domcontentloaded' });
        if (choice) await chooseSize(page, choice);
        const r = await page.evaluate(() => { const c = document.getElementById('scene'); return [c.width, c.height, c.clientWidth, c.clientHeight]; });
        assert.deepEqual(r, [...size, 860, 302], label);
      }
      await context.close();
    });
  }
});

describe('frames', () => {
  // Frames run while something moves and stop at rest; an input that may change the picture asks for one more.
  const storm = meter({ inDb: 0, outDb: -1, lvlDb: 6, gr: 7, tpDb: -0.8, lufsS: -8 });
  const quiet = stateMsg({ x: meter({ live: false }) });
  // Counts the frames that drew into the scene canvas (every drawn scene begins with the sky).
  const countDraws = (page) => page.evaluate(() => {
    window.__draws = 0;
    let last = -1;
    const draw = CanvasRenderingContext2D.prototype.drawImage;
    CanvasRenderingContext2D.prototype.drawImage = function (...a) {
      if (this.canvas.id === 'scene' && last !== window.__frames) { last = window.__frames; window.__draws++; }
      return draw.apply(this, a);
    };
  });
  const counts = (page) => page.evaluate(() => ({ frames: window.__frames, draws: window.__draws }));
  // The sky above the rod's labels (ceiling −1 dB), where the storm's glow and cloud tops show.
  const sky = (page) => page.evaluate(() => {
    const c = document.getElementById('scene'), H = c.clientHeight;
    const rodY = Math.round(18 + (3 - -1) / 43 * (H - 18)) + 0.5;
    const rows = Math.floor((rodY - 20) * c.height / H);
    return Array.from(c.getContext('2d').getImageData(0, 0, c.width, rows).data);
  });
  // Plays a storm, stops it, and lets the face come to rest (the history takes about 5 s to empty).
  const playThenRest = async (page) => {
    await flow(page, 1000, storm);
    await flow(page, 300, meter({ live: false }));
    await page.clock.runFor(8000);
  };

  let shared;
  before(async () => { shared = await hosted(); });
  after(async () => { await shared.context.close(); });

  test('frames keep running while the storm clears, then stop, and the sky is clear as on a fresh page', async () => {
    const { page } = await reopen(shared);
    await pushState(page, quiet);
    await page.clock.runFor(2000);
    const fresh = await sky(page);

    await reopen(shared);
    await flow(page, 1000, storm);
    await flow(page, 300, meter({ live: false }));
    const clearing = [];
    for (let i = 0; i < 4; i++) {
      const f0 = (await counts(page)).frames;
      await page.clock.runFor(1000);
      clearing.push((await counts(page)).frames - f0);
    }
    // Inside the plug-in frames in motion come 20 times a second (the full animation mode).
    assert.ok(clearing.every((n) => n >= 17 && n <= 21), `frames per second while the storm clears: ${clearing}`);
    await page.clock.runFor(4000);
    const f0 = (await counts(page)).frames;
    await page.clock.runFor(2000);
    assert.equal((await counts(page)).frames - f0, 0, 'no frame at rest');
    assert.deepEqual(await readings(page), { nIn: DASH, nOut: DASH, nGr: '0.0', rTp: DASH, rLu: DASH, bIn: '0%', bOut: '0%', bGr: '0%' });
    const rest = await sky(page);
    assert.equal(rest.length, fresh.length);
    assert.ok(rest.every((v, i) => v === fresh[i]), 'the sky at rest differs from a fresh page\'s');
  });

  test('at rest a message without news runs no frame; any other input one frame, drawn only when the picture changes', async () => {
    const { page } = await reopen(shared);
    await playThenRest(page);
    await countDraws(page);
    const cases = [
      // what, action, frames, redrawn
      ['a state message with nothing new', () => pushState(page, quiet), 0, false],
      ['the plug-in bypassed', () => pushState(page, stateMsg({ bypass: true, x: meter({ live: false }) })), 1, true],
      ['the same again', () => pushState(page, stateMsg({ bypass: true, x: meter({ live: false }) })), 0, false],
      ['the ceiling from the plug-in', () => pushState(page, stateMsg({ bypass: true, ceiling: -4, x: meter({ live: false }) })), 1, true],
      ['a knob moved by key', async () => { await page.focus('.liteKnob[data-id="gain"] input'); await page.keyboard.press('ArrowUp'); }, 1, false],
      ['the power button', () => page.click('#litePower'), 1, true],
      ['a live report of silence', () => pushState(page, stateMsg({ bypass: false, ceiling: -4, x: meter() })), 1, false],
      ['the sound stopped', () => pushState(page, stateMsg({ bypass: false, ceiling: -4, x: meter({ live: false }) })), 1, false],
    ];
    for (const [what, act, frames, redrawn] of cases) {
      const c0 = await counts(page);
      await act();
      await page.clock.runFor(500);
      const c1 = await counts(page);
      assert.equal(c1.frames - c0.frames, frames, `${what}: frames`);
      assert.equal(c1.draws > c0.draws, redrawn, `${what}: drawn`);
    }
  });

  test('a meter object at rest starts the frames again, and the meters move', async () => {
    const { page } = await reopen(shared);
    await playThenRest(page);
    const f0 = (await counts(page)).frames;
    await flow(page, 500, storm);
    assert.ok((await counts(page)).frames - f0 > 6);
    const r = await readings(page);
    assert.notEqual(r.nIn, DASH);
    assert.notEqual(r.bGr, '0%');
  });

  test('while meters stream, a frame comes at most every 1/20 s, the scene on every second one, and input draws at the next display frame', async () => {
    const { page } = await reopen(shared);
    await countDraws(page);
    const msg = stateMsg({ x: storm });
    await page.evaluate((m) => { window.__stream = setInterval(() => window.__plugin.emit('bwState', m), 33); }, msg);
    await page.clock.runFor(1000);
    const c0 = await counts(page);
    await page.clock.runFor(2000);
    const c1 = await counts(page);
    const perSecond = (c1.frames - c0.frames) / 2;
    assert.ok(perSecond >= 17 && perSecond <= 21, `frames a second while meters stream: ${perSecond}`);
    const scenes = c1.draws - c0.draws;
    assert.ok(Math.abs(2 * scenes - (c1.frames - c0.frames)) <= 2, `scenes ${scenes} in ${c1.frames - c0.frames} frames`);

    // Right after a frame, the next paced one is three display frames (3 × 16 ms here) away.
    const cases = [
      // what, action, frames within one display frame
      ['another meter object', () => pushState(page, msg), 0],
      ['nothing', async () => {}, 0],
      ['the Ceiling knob moved by key', async () => { await page.focus('.liteKnob[data-id="ceiling"] input'); await page.keyboard.press('ArrowDown'); }, 1],
      ['the power button', () => page.click('#litePower'), 1],
    ];
    for (const [what, act, frames] of cases) {
      await nextFrame(page);
      const f0 = (await counts(page)).frames;
      await act();
      await page.clock.runFor(17);
      assert.equal((await counts(page)).frames - f0, frames, `${what}: frames within 17 ms of a frame`);
    }
    await page.evaluate(() => clearInterval(window.__stream));
  });

  test('a new window scale at rest draws the scene again, sharp and whole', async () => {
    const { page } = await reopen(shared);
    await playThenRest(page);
    await page.setViewportSize({ width: 1350, height: 840 });
    await page.evaluate(() => window.dispatchEvent(new Event('resize')));
    await page.clock.runFor(100);
    const r = await page.evaluate(() => {
      const c = document.getElementById('scene');
      const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
      // Nothing left blank but the four rounded corners (12 design px), which the scene clears.
      const k = Math.ceil(12 * c.width / c.clientWidth);
      const corner = (x, y) => (x < k || x >= c.width - k) && (y < k || y >= c.height - k);
      let blank = 0;
      for (let i = 3; i < d.length; i += 4) {
        const p = (i - 3) / 4;
        if (d[i] === 0 && !corner(p % c.width, Math.floor(p / c.width))) blank++;
      }
      return { size: [c.width, c.height], blank };
    });
    assert.deepEqual(r, { size: [1290, 453], blank: 0 });
    await page.setViewportSize({ width: 900, height: 560 });
  });
});

describe('animation modes', () => {
  // Storm figures that keep the meters moving: a swell and its fall, over and over.
  const swell = Array.from({ length: 24 }, (_, i) => {
    const d = -1.5 * (i < 12 ? i : 24 - i);
    return meter({ inDb: d - 2, outDb: Math.min(d, -1), lvlDb: d + 5, gr: Math.max(0, d + 6), tpDb: Math.min(d, -1) + 0.1, lufsS: -8 + d / 2 });
  });
  const steady = meter({ inDb: -4, outDb: -1.2, lvlDb: 3, gr: 4, tpDb: -1.1, lufsS: -9 });
  const item = (page) => page.evaluate(() => {
    const o = document.querySelector('#winSize-list [data-value="light"]');
    return o ? [o.textContent, o.getAttribute('aria-checked')] : null;
  });
  const ON = ['\u2713 Light animation', 'true'];
  const OFF = ['Light animation', 'false'];
  // Sorts every frame by what it changed: the scene canvas, the plate (meters, numbers, readouts), or both.
  const watch = (page) => page.evaluate(() => {
    const w = window.__watch = { both: 0, scene: 0, plate: 0, frames: 0 };
    let drew = false;
    const draw = CanvasRenderingContext2D.prototype.drawImage;
    CanvasRenderingContext2D.prototype.drawImage = function (...a) {
      if (this.canvas.id === 'scene') drew = true;
      return draw.apply(this, a);
    };
    const plate = () => ['mIn', 'mOut', 'mGr'].map((id) => document.querySelector(`#${id} i`).style.height)
      .concat(['nIn', 'nOut', 'nGr', 'rTp', 'rLu'].map((id) => document.getElementById(id).textContent)).join('|');
    const raf = window.requestAnimationFrame.bind(window);
    window.requestAnimationFrame = (fn) => raf((t) => {
      drew = false;
      const p0 = plate();
      fn(t);
      const changed = plate() !== p0;
      w.frames++;
      if (drew && changed) w.both++;
      else if (drew) w.scene++;
      else if (changed) w.plate++;
    });
  });
  const pixels = (page) => page.evaluate(() => {
    const c = document.getElementById('scene');
    return Array.from(c.getContext('2d').getImageData(0, 0, c.width, c.height).data);
  });

  test('in motion inside the plug-in a frame changes the scene or the plate, never both; Light draws the scene far less often', async () => {
    for (const [mode, ms, fps, scenes] of [['full', 50, [17, 21], [8, 11]], ['light', 100, [9, 11], [2, 3]]]) {
      const o = await hosted();
      const { page } = o;
      await pushState(page, stateMsg({ full: true, ui: JSON.stringify({ motion: mode }) }));
      await flow(page, 1000, swell);
      assert.deepEqual((await commands(page, 'pace')).map((c) => c.v), [ms], mode);
      await watch(page);
      await flow(page, 3000, swell);
      const w = await page.evaluate(() => window.__watch);
      assert.equal(w.both, 0, `${mode}: frames that changed both ${JSON.stringify(w)}`);
      assert.ok(w.frames / 3 >= fps[0] && w.frames / 3 <= fps[1], `${mode}: frames a second ${JSON.stringify(w)}`);
      assert.ok(w.scene / 3 >= scenes[0] && w.scene / 3 <= scenes[1], `${mode}: scenes a second ${JSON.stringify(w)}`);
      assert.ok(w.plate >= w.frames - w.scene - 2, `${mode}: the plate moves between the scenes ${JSON.stringify(w)}`);
      await o.context.close();
    }
  });

  test('a still frame is the same in both modes', async () => {
    const shot = {};
    for (const mode of ['full', 'light']) {
      const o = await hosted();
      await pushState(o.page, stateMsg({ full: true, ui: JSON.stringify({ motion: mode }) }));
      await flow(o.page, 7000, steady);   // longer than the storm's history: every column the same
      // The scene drawn now, as at any frame that draws it (a font arriving asks for that).
      await o.page.evaluate(() => document.fonts.dispatchEvent(new Event('loadingdone')));
      await o.page.clock.runFor(20);
      shot[mode] = { r: await readings(o.page), px: await pixels(o.page) };
      await o.context.close();
    }
    assert.deepEqual(shot.light.r, shot.full.r);
    assert.equal(shot.light.px.length, shot.full.px.length);
    let off = 0, worst = 0;
    shot.full.px.forEach((v, i) => { const d = Math.abs(v - shot.light.px[i]); worst = Math.max(worst, d); if (d > 2) off++; });
    // The scene's own clock starts at the first frame in motion, which the pace may put one frame
    // later: the puffs sway a twentieth of a pixel apart, which shows at a few edges.
    assert.ok(off / shot.full.px.length < 0.001 && worst <= 40, `values off by more than 2: ${off}, worst ${worst}`);
  });

  test('chosen in the size menu, kept in the face text, restored from it; the size shown stays', async () => {
    const o = await hosted();
    const { page } = o;
    assert.deepEqual(await item(page), OFF);
    await pushState(page, stateMsg({ full: true }));
    await pushState(page, stateMsg());
    await chooseSize(page, 'light');
    assert.equal(await sizeShown(page), '1', 'the size menu still shows the size');
    assert.deepEqual(await item(page), ON);
    await chooseSize(page, 'light');
    assert.deepEqual(await item(page), OFF);
    assert.deepEqual((await commands(page, 'ui')).map((c) => JSON.parse(c.v)), [{ motion: 'light' }, { motion: 'full' }]);
    assert.deepEqual((await commands(page, 'pace')).map((c) => c.v), [50, 100, 50]);
    assert.deepEqual(await commands(page, 'zoom'), [{ t: 'zoom', v: 1 }], 'the mode asks for no new size');

    // Face texts: the choice; an old state with no text, or a text that is not the face's, opens in the full mode.
    for (const [ui, want] of [['{"motion":"light"}', ON], ['', OFF], ['{"motion":"full"}', OFF], ['not json', OFF], ['{"motion":7}', OFF], ['[1]', OFF]]) {
      await reopen(o);
      await pushState(page, stateMsg({ full: true, ui }));
      assert.deepEqual(await item(page), want, ui);
    }
    assert.deepEqual(o.errors, []);
    await o.context.close();
  });

  test('a system asking for reduced motion gets Light unless the full mode was chosen; a browser keeps the choice', async () => {
    const r = await hosted({ reducedMotion: 'reduce' });
    assert.deepEqual(await item(r.page), ON);
    await pushState(r.page, stateMsg({ full: true, ui: '{"motion":"full"}' }));
    assert.deepEqual(await item(r.page), OFF);
    await r.context.close();

    const b = await openFace(browser, { reducedMotion: 'reduce' });
    assert.deepEqual(await item(b.page), ON);
    await chooseSize(b.page, 'light');
    assert.deepEqual(await item(b.page), OFF);
    assert.equal(await b.page.evaluate(() => localStorage.getItem('crestel-lite.motion')), 'full');
    await b.page.reload({ waitUntil: 'domcontentloaded' });
    assert.deepEqual(await item(b.page), OFF, 'the choice survives a reload');
    assert.deepEqual(b.errors, []);
    await b.context.close();
  });
});

describe('running', () => {
  // Meter data from a fixed seed, 30 messages a second, in real time.
  const stream = () => {
    let s = 12345;
    const rnd = () => ((s = (Math.imul(1664525, s) + 1013904223) >>> 0) / 4294967296);
    const lin = (db) => Math.pow(10, db / 20);
    window.__feed = setInterval(() => {
      const lvl = -8 + 12 * rnd();
      const gr = Math.max(0, lvl - 1);
      window.__plugin.emit('bwState', {
        p: { gain: 6, ceiling: -1, bypass: false },
        x: { type: 'meter', live: true, inPk: lin(lvl - 6), outPk: lin(Math.min(lvl, -1)), inLvl: lin(lvl), gr, clip: rnd() < 0.1 ? 0.5 : 0,
          tpk: lin(Math.min(lvl, -1) + 0.2), lufsS: -14 + 4 * rnd(), latency: 0, span: 1600 },
        peak: lin(Math.min(lvl, -1)), rms: 0.2, clip: 1, bpm: 120, playing: true, ppq: 0, hasPos: true,
      });
    }, 33);
  };

  test('a few seconds of meter data, hosted and in a browser, without a console error', async () => {
    const h = await hosted({ clock: false });
    await h.page.evaluate(stream);
    const b = await openFace(browser, { clock: false });
    await h.page.waitForTimeout(3000);
    const r = await h.page.evaluate(() => ({ frames: window.__frames, rTp: document.getElementById('rTp').textContent }));
    assert.ok(r.frames > 20, `frames ${r.frames}`);
    assert.notEqual(r.rTp, '\u2014');
    assert.ok((await commands(h.page, 'ready')).length === 1);
    assert.deepEqual(h.errors, []);
    assert.deepEqual(b.errors, []);
    await h.context.close();
    await b.context.close();
  });
});

describe('browser preview hook-up', () => {
  // Stand-ins for the preview scripts: they record what the face hands them.
  const pages = {
    'velmora-audio.js': `Velmora.preview = function (o) {
      window.__pv = { o: o, posted: [] };
      var a = { node: {}, playing: false, post: function (m) { window.__pv.posted.push(JSON.parse(JSON.stringify(m))); } };
      window.__pv.a = a;
      setTimeout(function () { o.onReady(a); }, 0);
      return a;
    };`,
    'velmora-worklet.js': 'function velmoraWorkletBase() { return { base: 1 }; }',
    'crestel-dsp.js': 'function velmoraCrestelMath() { return { m: 2 }; }\nfunction velmoraCrestelWorklet(B, M) { return B.base + M.m; }',
  };

  test('the face builds its foot, hands over the engine code and posts the Lite settings', async () => {
    const { page, context, errors } = await openFace(browser, { pages });
    await page.clock.runFor(20);
    const r = await page.evaluate(() => {
      const o = window.__pv.o;
      return {
        code: o.code, name: o.name,
        els: Object.keys(o.els).map((k) => [k, o.els[k].id]),
        sources: [...document.querySelectorAll('#source option')].map((x) => [x.value, x.textContent]),
        play: [document.getElementById('play').className, document.getElementById('play').textContent],
        status: document.getElementById('status').textContent,
        monitor: [document.getElementById('monitor').min, document.getElementById('monitor').max, document.getElementById('monitor').value],
        posted: window.__pv.posted,
      };
    });
    assert.equal(r.code, 'const B=(function velmoraWorkletBase() { return { base: 1 }; })();const M=(function velmoraCrestelMath() { return { m: 2 }; })();(function velmoraCrestelWorklet(B, M) { return B.base + M.m; })(B,M);');
    assert.equal(r.name, 'velmora-crestel');
    assert.deepEqual(r.els, [['source', 'source'], ['play', 'play'], ['monitor', 'monitor'], ['status', 'status'], ['file', 'audioFile']]);
    assert.deepEqual(r.sources, [['loop', 'Drum loop'], ['pink', 'Pink noise'], ['file', 'Audio file\u2026']]);
    assert.deepEqual(r.play, ['liteBtn', 'Play']);
    assert.equal(r.status, 'Press Play');
    assert.deepEqual(r.monitor, ['-60', '0', '-12']);
    const lite = { style: 'transparent', look: 1.5, attack: 100, release: 150, link: 100, out: 0, auto: true, tp: true, match: false, mix: 100 };
    assert.deepEqual(r.posted, [{ type: 'state', state: { ...lite, gain: 6, ceiling: -1, bypass: false } }]);

    await page.click('#litePower');
    assert.deepEqual((await page.evaluate(() => window.__pv.posted)).pop(), { type: 'state', state: { ...lite, gain: 6, ceiling: -1, bypass: true } });

    // Meter messages from the preview drive the meters while it plays; faults go to the status line.
    await page.evaluate(() => {
      window.__pv.a.playing = true;
      window.__pv.o.onMessage({ type: 'meter', inPk: 0.5, outPk: 0.89, inLvl: 1.2, gr: 2, clip: 0, tpk: 0.9, lufsS: -10, latency: 0 });
      window.__pv.o.onMessage({ type: 'fault', message: 'render <b>threw</b>' });
    });
    await nextFrame(page);
    assert.equal(await text(page, 'nGr'), `${MINUS}2.0`);
    assert.equal(await text(page, 'rLu'), `${MINUS}10.0`);
    assert.equal(await text(page, 'status'), 'Audio engine recovered: render <b>threw</b>');
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('inside the plug-in the preview is never started', async () => {
    const { page, context } = await openFace(browser, { hosted: true, pages });
    await page.clock.runFor(20);
    assert.equal(await page.evaluate(() => window.__pv === undefined && !document.getElementById('play')), true);
    await context.close();
  });
});
