// The host bridge (bw-host.js): inert in a browser; inside the plug-in it gates sends until the
// plug-in has spoken, keeps echoes off for 250 ms, scales the face and asks for window sizes.
import { test, before, after, describe } from 'node:test';
import assert from 'node:assert/strict';
import { launch, openFace, reopen, commands, clearSent, pushState, stateMsg, chooseSize, ORIGIN } from './helpers.mjs';

let browser;
const pool = new Map(); // one hosted page per window size, loaded afresh for each test
before(async () => { browser = await launch(); });
after(async () => {
  for (const o of pool.values()) await o.context.close();
  await browser.close();
});

async function hosted(opts = {}) {
  const key = `${opts.width || 900}x${opts.height || 560}`;
  if (pool.has(key)) return reopen(pool.get(key));
  const o = await openFace(browser, { hosted: true, width: 900, height: 560, ...opts });
  pool.set(key, o);
  return o;
}

describe('outside the plug-in', () => {
  test('is inactive, sends nothing and attach changes nothing', async () => {
    const { page, context, errors } = await openFace(browser, { hosted: false });
    // A channel that turns up after load is never used: activity is decided when the bridge loads.
    const r = await page.evaluate(() => {
      const got = [];
      window.__JUCE__ = { backend: { emitEvent: (id, o) => got.push([id, o]), addEventListener() {} } };
      BWHost.started = true; // even a started bridge sends nothing without the channel it loaded with
      BWHost.set('gain', 3);
      BWHost.saveUi('text');
      BWHost.grab('gain', true);
      BWHost.msg({ type: 'resetMeter' });
      const app = document.getElementById('app');
      BWHost.attach({ app, width: 900, height: 560, onState() {} });
      app.style.zoom = '1.1';
      return {
        active: BWHost.active, kitHost: BWLite.HOST, got,
        hostedClass: document.body.classList.contains('hosted'),
        marked: app.hasAttribute('data-bwhost'),
        css: !!document.getElementById('bwHostCss'),
        zoom: app.style.zoom,
      };
    });
    assert.deepEqual(r, { active: false, kitHost: false, got: [], hostedClass: false, marked: false, css: false, zoom: '1.1' });
    assert.deepEqual(errors, []);
    await context.close();
  });
});

describe('inside the plug-in', () => {
  test('says ready, then asks for the stored size; nothing else before the first state', async () => {
    for (const [stored, zoom] of [[null, 1], ['1.25', 1.25], ['fit', 1], ['0.75', 0.75], ['2', 1]]) {
      const o = await hosted();
      await o.page.evaluate((v) => { if (v === null) localStorage.clear(); else localStorage.setItem('bwwin2.bw-crestel-lite', v); }, stored);
      const { page, errors } = await reopen(o);
      assert.deepEqual(await commands(page), [{ t: 'ready', v: true }, { t: 'zoom', v: zoom }], `stored ${stored}`);
      assert.equal(await page.evaluate(() => document.body.classList.contains('hosted')), true);
      assert.deepEqual(errors, []);
      await page.evaluate(() => localStorage.clear());
    }
  });

  test('set and saveUi wait for the first state message; grab and msg do not', async () => {
    const { page } = await hosted();
    await clearSent(page);
    await page.focus('.liteKnob[data-id="gain"] input');
    await page.keyboard.press('ArrowUp');
    await page.evaluate(() => {
      BWHost.set('ceiling', -3);
      BWHost.saveUi('early');
      BWHost.msg({ type: 'resetMeter', lanes: new Float32Array([0.5, 0.25]), n: 2 });
    });
    assert.deepEqual(await commands(page), [
      { t: 'grab', id: 'gain', v: true },
      { t: 'grab', id: 'gain', v: false },
      { t: 'msg', v: { type: 'resetMeter', lanes: [0.5, 0.25], n: 2 } },
    ]);
    await pushState(page, stateMsg({ full: true }));
    await clearSent(page);
    await page.evaluate(() => { BWHost.set('ceiling', -3); BWHost.saveUi('x'.repeat(9000)); });
    const after = await commands(page);
    assert.deepEqual(after[0], { t: 'set', id: 'ceiling', v: -3 });
    assert.equal(after[1].t, 'ui');
    assert.equal(after[1].v.length, 8000);
  });

  test('malformed state messages are skipped; the stream goes on', async () => {
    const { page, errors } = await hosted();
    for (const bad of [null, [], 'state', 5, true]) {
      await pushState(page, bad);
      assert.equal(await page.evaluate(() => BWHost.started), false, JSON.stringify(bad));
    }
    await pushState(page, { ...stateMsg({ gain: 9 }), sr: 0 });
    assert.deepEqual(await page.evaluate(() => [BWHost.started, BWHost.sr]), [true, 0]);
    await pushState(page, { ...stateMsg({ gain: 9 }), sr: 44100 });
    await pushState(page, { ...stateMsg({ gain: 9 }), sr: 0 });
    assert.equal(await page.evaluate(() => BWHost.sr), 44100);
    assert.equal(await page.textContent('.liteKnob[data-id="gain"] .liteKnobValue'), '+9.0 dB');
    assert.deepEqual(errors, []);
  });

  test('an echo of an older value is kept off for 250 ms', async () => {
    const { page } = await hosted();
    await pushState(page, stateMsg({ gain: 6 }));
    await page.evaluate(() => BWHost.set('gain', 3));
    const fresh = [];
    for (const [wait, label] of [[0, 'at once'], [249, 'at 249 ms'], [2, 'at 251 ms']]) {
      await page.clock.runFor(wait);
      fresh.push([label, await page.evaluate(() => BWHost.fresh('gain'))]);
    }
    assert.deepEqual(fresh, [['at once', false], ['at 249 ms', false], ['at 251 ms', true]]);
    assert.equal(await page.evaluate(() => BWHost.fresh('ceiling')), true, 'an id never sent is fresh');

    // Through the face: a knob moved by the user is not pulled back by the plug-in's echo.
    const value = () => page.textContent('.liteKnob[data-id="gain"] .liteKnobValue');
    await page.focus('.liteKnob[data-id="gain"] input');
    await page.keyboard.press('ArrowUp'); // 6 + 0.02 × 24
    assert.equal(await value(), '+6.5 dB');
    await page.clock.runFor(100);
    await pushState(page, stateMsg({ gain: 0 }));
    assert.equal(await value(), '+6.5 dB', 'within 250 ms the echo is ignored');
    await page.clock.runFor(200);
    await pushState(page, stateMsg({ gain: 0 }));
    assert.equal(await value(), '+0.0 dB', '300 ms later the plug-in wins');
  });
});

describe('scaling to the window', () => {
  const sizes = [
    // viewport, expected face scale, body size
    [1125, 700, 1.25, [1125, 700]],
    [900, 700, 1, [900, 700]],
    [450, 280, 0.5, [450, 280]],
  ];
  for (const [w, h, z, body] of sizes) {
    test(`a ${w} × ${h} window scales the 900 × 560 face by ${z}`, async () => {
      const { page } = await hosted({ width: w, height: h });
      const r = await page.evaluate(() => {
        const app = document.getElementById('app');
        const b = document.body.getBoundingClientRect();
        const a = app.getBoundingClientRect();
        return { transform: app.style.transform, origin: app.style.transformOrigin, body: [b.width, b.height], at: [a.left, a.top], size: [a.width, a.height] };
      });
      assert.equal(r.transform, `scale(${z})`);
      assert.equal(r.origin, '0px 0px');
      assert.deepEqual(r.body, body);
      assert.deepEqual(r.at, [0, 0], 'the scaled face starts at the window corner');
      assert.deepEqual(r.size, [900 * z, 560 * z]);
    });
  }

  test('clip 0.9 shrinks the visible area; 0.2 and 1.5 are ignored', async () => {
    const { page } = await hosted({ width: 1125, height: 700 });
    const look = () => page.evaluate(() => [BWHost.clip, document.body.style.width, document.body.style.height, document.getElementById('app').style.transform]);
    const steps = [
      [0.9, [0.9, '1012.5px', '630px', 'scale(1.125)']],
      [0.2, [0.9, '1012.5px', '630px', 'scale(1.125)']],
      [1.5, [0.9, '1012.5px', '630px', 'scale(1.125)']],
      [1, [1, '1125px', '700px', 'scale(1.25)']],
    ];
    for (const [clip, want] of steps) {
      await pushState(page, stateMsg({ clip }));
      assert.deepEqual(await look(), want, `clip ${clip}`);
    }
  });

  test('the size menu asks for 1.25, then 1 for Fit, then nothing for 100 %', async () => {
    const { page } = await hosted({ width: 1125, height: 700 });
    await clearSent(page);
    const steps = [['1.25', [{ t: 'zoom', v: 1.25 }]], ['fit', [{ t: 'zoom', v: 1 }]], ['1', []]];
    for (const [choice, want] of steps) {
      await chooseSize(page, choice);
      assert.deepEqual(await commands(page, 'zoom'), want, choice);
      await clearSent(page);
    }
    await page.evaluate(() => window.dispatchEvent(new Event('bwwindow')));
    assert.deepEqual(await commands(page, 'zoom'), [], 'the same choice again asks for nothing');
  });

  test('app.style.zoom reads the true scale and ignores writes', async () => {
    const { page } = await hosted({ width: 1125, height: 700 });
    const r = await page.evaluate(() => {
      const app = document.getElementById('app');
      const before = app.style.zoom;
      app.style.zoom = '3';
      const cs = getComputedStyle(app);
      return [before, app.style.zoom, cs.zoom, cs.getPropertyValue('zoom'), cs.width, getComputedStyle(document.body).zoom];
    });
    assert.deepEqual(r, ['1.25', '1.25', '1.25', '1.25', '900px', '1']);
  });
});

describe('bridge callbacks', () => {
  // A small page that loads only the real bridge script.
  const harness = `<!DOCTYPE html><html><head><meta charset="utf-8"></head><body>
<div id="app" style="width:900px;height:560px"></div>
<script src="bw-host.js"></script>
<script>
  window.seen = { ui: [], states: 0 };
  BWHost.attach({ app: document.getElementById('app'), width: 900, height: 560,
    onUi(t) { window.seen.ui.push(t); if (t === 'boom') throw new Error('bad face text'); },
    onState() { window.seen.states++; } });
</script></body></html>`;

  test('errors in onUi are swallowed and the bridge still starts', async () => {
    const { page, context, errors } = await openFace(browser, { hosted: true, url: ORIGIN + 'harness.html', pages: { 'harness.html': harness } });
    await pushState(page, stateMsg({ full: true, ui: 'boom' }));
    await pushState(page, stateMsg());
    await pushState(page, stateMsg({ full: true, ui: '{"a":1}' }));
    const r = await page.evaluate(() => ({ seen: window.seen, started: BWHost.started }));
    assert.deepEqual(r, { seen: { ui: ['boom', '{"a":1}'], states: 2 }, started: true });
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('oneKnob: restores slots from text, takes fresh values, sends only changes', async () => {
    const { page, context } = await openFace(browser, { hosted: true, url: ORIGIN + 'harness.html', pages: { 'harness.html': harness } });
    const r = await page.evaluate(() => {
      const S = { slot: 'A', slots: { A: { amt: 0.5, preset: 0 }, B: { amt: 0.2, preset: 1 } }, bypass: false };
      let painted = 0;
      const k = BWHost.oneKnob({ S, count: 4, paint() { painted++; } });
      const out = {};
      k.onUi('not json');
      k.onUi('[1,2]');
      k.onUi(JSON.stringify({ slot: 'B', slots: { A: { amt: 7, preset: 9.4 }, B: { amt: 'x', preset: -3 } } }));
      out.restored = JSON.parse(JSON.stringify(S));
      BWHost.started = true;
      window.__plugin.sent.length = 0;
      k.onState({ p: { amount: 0.3, character: 2.6, bypass: true } });
      out.taken = JSON.parse(JSON.stringify(S));
      out.painted = painted;
      k.push(); // values just taken from the plug-in are not sent back
      out.afterTake = window.__plugin.sent.length;
      S.slots.B.amt = 0.9;
      k.push();
      k.push();
      out.sent = window.__plugin.sent.map((e) => e.obj);
      return out;
    });
    assert.deepEqual(r.restored, { slot: 'B', slots: { A: { amt: 1, preset: 3 }, B: { amt: 0.2, preset: 0 } }, bypass: false });
    assert.deepEqual(r.taken, { slot: 'B', slots: { A: { amt: 1, preset: 3 }, B: { amt: 0.3, preset: 3 } }, bypass: true });
    assert.equal(r.painted, 1);
    assert.equal(r.afterTake, 0);
    assert.deepEqual(r.sent, [{ t: 'set', id: 'amount', v: 0.9 }]);
    await context.close();
  });
});
