// The Lite face kit (bw-lite.js) and the shared helpers (velmora.js): knob handling, what goes to
// the plug-in and what does not, the power button, waiting(), and the chassis texts.
import { test, before, after, describe } from 'node:test';
import assert from 'node:assert/strict';
import { launch, openFace, reopen, commands, clearSent, pushState, stateMsg, ringPixels, ORIGIN, MINUS } from './helpers.mjs';

let browser, shared;
before(async () => { browser = await launch(); });
after(async () => { if (shared) await shared.context.close(); await browser.close(); });

const knob = (id) => `.liteKnob[data-id="${id}"]`;
const valueText = (page, id) => page.textContent(`${knob(id)} .liteKnobValue`);

/** The hosted face, started by a first state message, with the send log cleared. At 900 × 560 one
    page is shared and loaded afresh for each test. */
async function started(opts = {}) {
  let o;
  if (opts.width && opts.width !== 900) o = await openFace(browser, { hosted: true, height: 560, ...opts });
  else o = shared ? await reopen(shared) : (shared = await openFace(browser, { hosted: true, width: 900, height: 560 }));
  await pushState(o.page, stateMsg({ full: true }));
  await clearSent(o.page);
  return o;
}
const done = async (o) => { if (o !== shared) await o.context.close(); };

async function drag(page, id, dy, shift = false) {
  const box = await page.locator(`${knob(id)} svg`).boundingBox();
  const x = box.x + box.width / 2, y = box.y + box.height / 2;
  await page.mouse.move(x, y);
  await page.mouse.down();
  if (shift) await page.keyboard.down('Shift');
  await page.mouse.move(x, y - dy, { steps: 4 });
  if (shift) await page.keyboard.up('Shift');
  await page.mouse.up();
}

describe('knob drag', () => {
  const cases = [
    // knob, window, drag up (screen px), Shift, value text, value sent last
    ['gain', [900, 560], 90, false, '+18.0 dB', 18],             // half of 180 px: half the range
    ['gain', [900, 560], 45, false, '+12.0 dB', 12],
    ['gain', [900, 560], -45, false, '+0.0 dB', 0],
    ['gain', [900, 560], 2000, false, '+24.0 dB', 24],           // held at the top
    ['gain', [900, 560], 70, true, '+8.4 dB', 8.4],              // Shift: 700 px for the range
    ['gain', [1125, 700], 112.5, false, '+18.0 dB', 18],         // the face at 125 %: design pixels count
    ['ceiling', [900, 560], -2000, false, `${MINUS}12.0 dB`, -12], // held at the bottom
    ['ceiling', [900, 560], 15, false, '0.0 dB', 0],
  ];
  // One page per window size, reloaded for each case.
  const sizes = [...new Set(cases.map((c) => c[1].join('x')))];
  for (const size of sizes) {
    const [w, h] = size.split('x').map(Number);
    test(`drags at ${w} × ${h}`, async () => {
      const o = await started({ width: w, height: h });
      const { page } = o;
      for (const [id, , dy, shift, shown, last] of cases.filter((c) => c[1].join('x') === size)) {
        const label = `${id}: ${dy} px${shift ? ' with Shift' : ''}`;
        await page.reload({ waitUntil: 'domcontentloaded' });
        await pushState(page, stateMsg({ full: true }));
        await clearSent(page);
        await drag(page, id, dy, shift);
        assert.equal(await valueText(page, id), shown, label);
        const cmds = await commands(page);
        assert.deepEqual(cmds[0], { t: 'grab', id, v: true }, label);
        assert.deepEqual(cmds[cmds.length - 1], { t: 'grab', id, v: false }, label);
        const sets = cmds.filter((c) => c.t === 'set');
        assert.ok(sets.length >= 1 && sets.every((c) => c.id === id), label);
        assert.ok(Math.abs(sets[sets.length - 1].v - last) < 1e-9, `${label}: last set ${sets[sets.length - 1].v}`);
      }
      await done(o);
    });
  }
});

test('in a browser at 150 % a drag counts design pixels too', async () => {
  const { page, context } = await openFace(browser, { width: 1400, height: 900, storage: { 'bwwin2.bw-crestel-lite': '1.5' } });
  assert.equal(await page.evaluate(() => getComputedStyle(document.getElementById('app')).zoom), '1.5');
  await drag(page, 'gain', 135);
  assert.equal(await valueText(page, 'gain'), '+18.0 dB');
  await context.close();
});

describe('wheel, keys and double-click', () => {
  test('each move is one bracketed set of the new value', async () => {
    const o = await started();
    const { page } = o;
    const steps = [
      // action, expected gain afterwards
      [['wheel', -100], 6 + 0.24],
      [['wheel', 100], 6],
      [['key', 'ArrowUp'], 6.48],
      [['key', 'ArrowRight'], 6.96],
      [['key', 'ArrowDown'], 6.48],
      [['key', 'ArrowLeft'], 6],
      [['key', 'Shift+ArrowUp'], 6.12],
      [['key', 'Shift+ArrowDown'], 6],
      // as a screen reader sets it: the value on the knob's range, held to the range
      [['range', 12], 12],
      [['range', 100], 24],
      [['range', -5], 0],
      [['range', 6], 6],
      // the range's own keys
      [['key', 'Home'], 0],
      [['key', 'End'], 24],
      [['range', 6], 6],
    ];
    const box = await page.locator(`${knob('gain')} svg`).boundingBox();
    await page.mouse.move(box.x + 37, box.y + 37);
    await page.focus(`${knob('gain')} input`);
    for (const [[kind, arg], want] of steps) {
      await clearSent(page);
      if (kind === 'wheel') await page.mouse.wheel(0, arg);
      else if (kind === 'range') await page.evaluate(([sel, x]) => {
        const r = document.querySelector(sel);
        r.value = String(x);
        r.dispatchEvent(new Event('input', { bubbles: true }));
      }, [`${knob('gain')} input`, arg]);
      else await page.keyboard.press(arg);
      const cmds = await commands(page);
      assert.equal(cmds.length, 3, `${kind} ${arg}: ${JSON.stringify(cmds)}`);
      assert.deepEqual([cmds[0], cmds[2]], [{ t: 'grab', id: 'gain', v: true }, { t: 'grab', id: 'gain', v: false }]);
      assert.equal(cmds[1].t, 'set');
      assert.ok(Math.abs(cmds[1].v - want) < 1e-9, `${kind} ${arg}: ${cmds[1].v} != ${want}`);
    }
    assert.equal(await page.evaluate(() => window.scrollY), 0, 'the wheel does not scroll the page');
    await done(o);
  });

  test('double-click restores +6.0 dB on Gain and −1.0 dB on Ceiling', async () => {
    const o = await started();
    const { page } = o;
    for (const [id, move, text, def] of [['gain', 60, '+6.0 dB', 6], ['ceiling', -60, `${MINUS}1.0 dB`, -1]]) {
      await drag(page, id, move);
      assert.notEqual(await valueText(page, id), text);
      await clearSent(page);
      await page.dblclick(`${knob(id)} svg`);
      assert.equal(await valueText(page, id), text);
      const sets = await commands(page, 'set');
      assert.deepEqual(sets[sets.length - 1], { t: 'set', id, v: def });
    }
    await done(o);
  });

  test('keys at the ends hold the value and send nothing new', async () => {
    const o = await started();
    const { page } = o;
    await drag(page, 'gain', 2000);
    await clearSent(page);
    await page.focus(`${knob('gain')} input`);
    await page.keyboard.press('ArrowUp');
    assert.equal(await valueText(page, 'gain'), '+24.0 dB');
    assert.deepEqual(await commands(page, 'set'), []);
    await done(o);
  });
});

describe('focus ring', () => {
  /** Accent pixels round the knob (the ring's place). */
  const knobRing = async (page, id, scale) => (await ringPixels(page, knob(id), scale)).n;

  for (const scale of [1, 2]) {
    test(`a knob reached with Tab shows its ring, one pressed with the mouse does not, at a pixel ratio of ${scale}`, async () => {
      const { page, context, errors } = await openFace(browser, { hosted: true, width: 900, height: 560, scale });
      await pushState(page, stateMsg({ full: true }));
      assert.equal(await knobRing(page, 'gain', scale), 0, 'a ring before any focus');

      const box = await page.locator(`${knob('gain')} svg`).boundingBox();
      await page.mouse.click(box.x + box.width / 2, box.y + box.height / 2);
      assert.equal(await page.evaluate(() => document.activeElement.getAttribute('aria-label')), 'Gain');
      assert.equal(await knobRing(page, 'gain', scale), 0, 'a ring on a knob pressed with the mouse');

      // Tab on to the Ceiling knob, and back to Gain with Shift.
      await page.keyboard.press('Tab');
      assert.equal(await page.evaluate(() => document.activeElement.getAttribute('aria-label')), 'Ceiling');
      const ring = await knobRing(page, 'ceiling', scale);
      // A 2 px ring around a box of about 90 × 110 px: some 800 pixels at 1, four times that at 2.
      assert.ok(ring > 400 * scale * scale, `ring pixels ${ring}`);
      assert.equal(await knobRing(page, 'gain', scale), 0, 'the knob left keeps a ring');
      await page.keyboard.press('Shift+Tab');
      assert.ok(await knobRing(page, 'gain', scale) > 400 * scale * scale);
      assert.deepEqual(errors, []);
      await context.close();
    });
  }
});

describe('values from the plug-in', () => {
  test('out of range values are shown as they are and never sent back', async () => {
    const o = await started();
    const { page } = o;
    await page.clock.runFor(300);
    await pushState(page, stateMsg({ gain: 30, ceiling: -20 }));
    assert.equal(await valueText(page, 'gain'), '+30.0 dB');
    assert.equal(await valueText(page, 'ceiling'), `${MINUS}20.0 dB`);
    const arcs = await page.evaluate(() => ['gain', 'ceiling'].map((id) => document.querySelector(`.liteKnob[data-id="${id}"] .kArc`).getAttribute('d')));
    // The value arc stops at the end of the track (angle ±2.36 rad at radius 30).
    const end = (a) => `${(Math.sin(a) * 30).toFixed(2)} ${(-Math.cos(a) * 30).toFixed(2)}`;
    assert.ok(arcs[0].endsWith(end(2.36)), arcs[0]);
    assert.equal(arcs[1], '', 'nothing of the arc below the start');
    await page.clock.runFor(100);
    await pushState(page, stateMsg({ gain: 30, ceiling: -20, bypass: true }));
    assert.deepEqual(await commands(page), []);
    assert.equal(await page.textContent('#litePower'), 'Off');
    await done(o);
  });
});

describe('power button', () => {
  test('reads On and Off and sets bypass inside the plug-in', async () => {
    const o = await started();
    const { page } = o;
    // What it reads changes; its accessible name does not (it holds both words it reads), and its state says which.
    const look = () => page.evaluate(() => { const b = document.getElementById('litePower'); return [b.textContent, b.getAttribute('aria-pressed'), b.getAttribute('aria-label')]; });
    assert.deepEqual(await look(), ['On', 'true', 'Limiter on/off']);
    await page.click('#litePower');
    assert.deepEqual(await look(), ['Off', 'false', 'Limiter on/off']);
    await page.click('#litePower');
    assert.deepEqual(await look(), ['On', 'true', 'Limiter on/off']);
    assert.deepEqual(await commands(page, 'set'), [{ t: 'set', id: 'bypass', v: 1 }, { t: 'set', id: 'bypass', v: 0 }]);
    await page.clock.runFor(300);
    await pushState(page, stateMsg({ bypass: true }));
    assert.deepEqual(await look(), ['Off', 'false', 'Limiter on/off'], 'the plug-in bypassed it');
    await done(o);
  });

  test('in a browser it toggles the face only', async () => {
    const { page, context, errors } = await openFace(browser, {});
    await page.click('#litePower');
    assert.equal(await page.textContent('#litePower'), 'Off');
    await page.click('#litePower');
    assert.equal(await page.textContent('#litePower'), 'On');
    assert.deepEqual(errors, []);
    await context.close();
  });
});

describe('kit on its own page', () => {
  // A small page with the real kit scripts and a description using every kind of control.
  const harness = (full) => `<!DOCTYPE html><html><head><meta charset="utf-8"><link rel="stylesheet" href="bw-lite.css"></head><body>
<div id="app" class="lite"><header class="liteTop"><div></div><div class="liteName"></div>
<div class="liteRight"><span class="liteSeal"></span><button class="liteBtn" id="litePower">On</button><select id="winSize"></select></div></header>
<section class="liteScene"></section><div class="litePlate"><div class="liteControls"></div></div><footer class="liteFoot"></footer></div>
<script src="velmora.js"></script><script src="bw-host.js"></script><script src="bw-window.js"></script><script src="bw-lite.js"></script>
<script>
  window.changes = [];
  window.kit = BWLite.init({ id: 'probe', name: 'Probe <i>x</i>', full: ${JSON.stringify(full)},
    params: [
      { id: 'amt', label: 'Amount', min: 0, max: 10, def: 2, step: 0.5, unit: '%' },
      { id: 'freq', label: 'Freq', min: 20, max: 20000, def: 1000, log: true, unit: 'Hz' },
      { id: 'on', label: 'Boost', toggle: true, on: 'Boost' },
      { id: 'mode', label: 'Mode', choices: ['Soft', 'Hard', 'Wild'] },
    ],
    onChange(id, v) { window.changes.push([id, v]); } });
</script></body></html>`;
  const full = 'Say "more" <b>now</b> & \'then\'';
  const open = (hosted) => openFace(browser, { hosted, width: 900, height: 560, url: ORIGIN + 'kit.html', pages: { 'kit.html': harness(full) } });

  test('texts are text: name, tagline, seal, status and the escaped tooltip', async () => {
    const { page, context, errors } = await open(false);
    const r = await page.evaluate(() => ({
      name: document.querySelector('.liteName b').textContent,
      boldKids: document.querySelector('.liteName b').children.length,
      tagline: document.querySelector('.liteName span').textContent,
      seal: document.querySelector('.liteSeal').textContent,
      status: document.getElementById('liteStatus').textContent,
      get: document.querySelector('.liteGet').textContent,
      title: document.querySelector('.liteGet').getAttribute('title'),
      footKids: document.querySelector('.liteGet').children.length,
      v: { ...window.kit.v },
      host: window.kit.HOST,
    }));
    assert.deepEqual(r, {
      name: 'Probe <i>x</i>', boldKids: 0, tagline: 'Lite', seal: 'Lite \u00b7 Free',
      status: 'Preview: a sound to hear it with, in the browser', get: 'Get the full version',
      title: full, footKids: 0, v: { amt: 2, freq: 1000, on: 0, mode: 0, bypass: 0 }, host: false,
    });
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('set holds knobs to their range, steps, and ignores repeats', async () => {
    const { page, context } = await open(false);
    const r = await page.evaluate(() => {
      const k = window.kit, out = [];
      for (const [id, x] of [['amt', 99], ['amt', 99], ['amt', -5], ['freq', 5], ['on', true], ['mode', 2], ['amt', NaN], ['bypass', 1]]) {
        k.set(id, x);
        out.push([id, k.v[id]]);
      }
      return { out, changes: window.changes };
    });
    assert.deepEqual(r.out, [['amt', 10], ['amt', 10], ['amt', 0], ['freq', 20], ['on', 1], ['mode', 2], ['amt', 0], ['bypass', 1]]);
    assert.deepEqual(r.changes, [['amt', 10], ['amt', 0], ['freq', 20], ['on', 1], ['mode', 2], ['bypass', 1]]);
    // Dragging a stepped knob only gives multiples of the step.
    const box = await page.locator('.liteKnob[data-id="amt"] svg').boundingBox();
    await page.mouse.move(box.x + 37, box.y + 37);
    await page.mouse.down();
    const seen = new Set();
    for (let dy = 3; dy <= 60; dy += 3) {
      await page.mouse.move(box.x + 37, box.y + 37 - dy);
      seen.add(await page.evaluate(() => window.kit.v.amt));
    }
    await page.mouse.up();
    assert.ok(seen.size > 3);
    for (const v of seen) assert.equal(v * 2, Math.round(v * 2), `${v} is not a multiple of 0.5`);
    await context.close();
  });

  test('a log knob, a switch and a choice list send their own kinds of value', async () => {
    const { page, context } = await open(true);
    await pushState(page, { p: { amt: 2, freq: 1000, on: false, mode: 0, bypass: false } });
    await clearSent(page);
    await page.focus('.liteKnob[data-id="freq"] input');
    await page.keyboard.press('ArrowUp');
    await page.click('.liteSwitch .liteBtn');
    await page.click('.liteChoice [role=combobox]');
    await page.click('.liteChoice [role=option][data-value="1"]');
    const sets = await commands(page, 'set');
    const up = 20 * Math.pow(1000, Math.log(1000 / 20) / Math.log(1000) + 0.02);
    assert.equal(sets.length, 3);
    assert.equal(sets[0].id, 'freq');
    assert.ok(Math.abs(sets[0].v - up) < 1e-6, `${sets[0].v} vs ${up}`);
    assert.deepEqual(sets.slice(1), [{ t: 'set', id: 'on', v: true }, { t: 'set', id: 'mode', v: 1 }]);
    assert.equal(await page.getAttribute('.liteSwitch .liteBtn', 'aria-pressed'), 'true');
    assert.equal(await page.textContent('.liteChoice [role=combobox]'), 'Hard', 'the kit\'s list shows the choice');
    await page.clock.runFor(300);
    await pushState(page, { p: { amt: 2, freq: 1000, on: true, mode: 2, bypass: false } });
    assert.equal(await page.textContent('.liteChoice [role=combobox]'), 'Wild', 'and the plug-in\'s');
    await context.close();
  });

  test('waiting() turns true after a second without state, and is never true in a browser', async () => {
    const { page, context } = await open(true);
    const w = () => page.evaluate(() => window.kit.waiting());
    const seq = [];
    await page.clock.runFor(999); seq.push(await w());
    await page.clock.runFor(2); seq.push(await w());
    await pushState(page, { p: {} }); seq.push(await w());
    await page.clock.runFor(1001); seq.push(await w());
    assert.deepEqual(seq, [false, true, false, true]);
    await context.close();

    const b = await open(false);
    await b.page.clock.runFor(5000);
    assert.equal(await b.page.evaluate(() => window.kit.waiting()), false);
    await b.context.close();
  });

  test('meter() sizes the first i child, creating it when missing', async () => {
    const { page, context } = await open(false);
    const r = await page.evaluate(() => {
      const m = document.createElement('div');
      m.className = 'liteMeter';
      document.querySelector('.litePlate').appendChild(m);
      const out = [];
      for (const t of [0.375, 2, -1, NaN]) { window.kit.meter(m, t); out.push(m.querySelector('i').style.height); }
      return { out, kids: m.children.length };
    });
    assert.deepEqual(r, { out: ['37.5%', '100%', '0%', '0%'], kids: 1 });
    await context.close();
  });
});

describe('Velmora helpers', () => {
  test('format and parse numbers', async () => {
    const { page, context } = await openFace(browser, { clock: false });
    const r = await page.evaluate(() => ({
      hz: [0.5, 55, 99.94, 100, 440.4, 999, 1000, 2400, 9999, 10000, 12500].map(Velmora.fmtHz),
      db: [[3, undefined], [0, 1], [-6.25, 2], [-0.04, 1], [12.345, 0]].map(([v, d]) => Velmora.fmtDb(v, d)),
      num: ['2.4k', '-3.5 dB', '  12 ', '+7', '.5', '1e3', 'k', 'abc', '', '3 K', '\u22126'].map(Velmora.parseNum),
      clamp: [Velmora.clamp(5, 0, 1), Velmora.clamp(-5, 0, 1), Velmora.clamp(0.5, 0, 1)],
      el: (() => { const e = Velmora.el('span', 'a b', '<b>x</b>'); return [e.tagName, e.className, e.textContent, e.children.length]; })(),
    }));
    assert.deepEqual(r.hz, ['0.5 Hz', '55.0 Hz', '99.9 Hz', '100 Hz', '440 Hz', '999 Hz', '1.00 kHz', '2.40 kHz', '10.00 kHz', '10.0 kHz', '12.5 kHz']);
    assert.deepEqual(r.db, ['+3.0 dB', '+0.0 dB', `${MINUS}6.25 dB`, '+0.0 dB', '+12 dB']);
    assert.deepEqual(r.num, [2400, -3.5, 12, 7, 0.5, 1, NaN, NaN, NaN, 3000, -6]);
    assert.deepEqual(r.clamp, [1, 0, 0.5]);
    assert.deepEqual(r.el, ['SPAN', 'a b', '<b>x</b>', 0]);
    await context.close();
  });

  test('knob and seg controls', async () => {
    const { page, context } = await openFace(browser, { clock: false });
    const r = await page.evaluate(() => {
      const got = [];
      const k = Velmora.knob({ label: 'Freq', min: 20, max: 20000, value: 1000, skew: 'log', format: Velmora.fmtHz, onInput: (v) => got.push(v) });
      document.body.appendChild(k.el);
      k.set(50000);
      const held = k.get();
      k.set('x');
      const s = Velmora.seg({ label: 'Mode', options: [['a', 'A'], ['b', 'B']], value: 'a', onChange: (v) => got.push(v) });
      document.body.appendChild(s.el);
      s.el.querySelectorAll('button')[1].click();
      s.el.querySelectorAll('button')[1].click();
      return { held, after: k.get(), text: k.el.querySelector('.vKnobValue').textContent, ticks: k.el.querySelectorAll('line').length - 1,
        got, seg: s.get(), on: [...s.el.querySelectorAll('button')].map((b) => b.classList.contains('on')) };
    });
    assert.deepEqual(r, { held: 20000, after: 20000, text: '20.0 kHz', ticks: 21, got: ['b'], seg: 'b', on: [false, true] });
    // Typing a value into the knob's text field.
    await page.click('.vKnobValue');
    await page.fill('.vKnobEdit', '2.5k');
    await page.keyboard.press('Enter');
    assert.equal(await page.textContent('.vKnobValue'), '2.50 kHz');
    await page.click('.vKnobValue');
    await page.fill('.vKnobEdit', '300');
    await page.keyboard.press('Escape');
    assert.equal(await page.textContent('.vKnobValue'), '2.50 kHz');
    await context.close();
  });
});
