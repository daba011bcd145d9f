// Every control by the keyboard, as in the helper's web view: Space and Enter on the power button
// reached with Tab, the kit's focus ring on every control after Tab, the size list by its keys,
// and typed values under the knobs.
import { test, before, after, describe } from 'node:test';
import assert from 'node:assert/strict';
import { launch, openFace, commands, clearSent, pushState, stateMsg, sizeShown, ringPixels, fakeWebKit, BRIDGE, MINUS } from './helpers.mjs';

const KEY = 'bwwin2.bw-crestel-lite';

let browser;
before(async () => { browser = await launch(); });
after(async () => { await browser.close(); });

// WebKitGTK's answer for a control reached with Tab: it matches no :focus-visible there.
function noFocusVisibleMatch() {
  const matches = Element.prototype.matches;
  Element.prototype.matches = function (sel) { return String(sel).includes(':focus-visible') ? false : matches.call(this, sel); };
}
/** Takes the page's :focus-visible rules out, as WebKitGTK never applies them after Tab. */
function noFocusVisibleRules(page) {
  return page.evaluate(() => {
    for (const sheet of document.styleSheets) {
      const rules = sheet.cssRules;
      for (let i = rules.length - 1; i >= 0; i--) if ((rules[i].selectorText || '').includes(':focus-visible')) sheet.deleteRule(i);
    }
  });
}

/** The face inside the helper: the real page bridge over stand-ins for WebKit, started. */
async function inHelper(opts = {}) {
  const o = await openFace(browser, { width: 900, height: 560, inits: [fakeWebKit, noFocusVisibleMatch, BRIDGE], ...opts });
  await noFocusVisibleRules(o.page);
  await o.page.evaluate((d) => window.__JUCE__.backend.emitByBackend('bwState', JSON.stringify(d)), stateMsg({ full: true }));
  await o.page.evaluate(() => { window.__posted.juce.length = 0; });
  return o;
}
const sentSets = (page) => page.evaluate(() => window.__posted.juce.map((t) => JSON.parse(t)).filter((e) => e.eventId === 'bw' && e.payload.t === 'set').map((e) => e.payload));
const posted = (page, t) => page.evaluate((x) => window.__posted.juce.map((t) => JSON.parse(t)).filter((e) => e.eventId === 'bw' && e.payload.t === x).map((e) => e.payload), t);
const focused = (page) => page.evaluate(() => document.activeElement.id || document.activeElement.getAttribute('aria-label'));

async function tabTo(page, id, max = 12) {
  for (let i = 0; i < max; i++) {
    await page.keyboard.press('Tab');
    if ((await focused(page)) === id) return;
  }
  throw new Error('Tab never reached ' + id);
}

describe('power button', () => {
  test('Space and Enter press it after Tab; after a click Space goes to the host', async () => {
    const { page, context, errors } = await inHelper();
    await tabTo(page, 'litePower');
    await page.keyboard.press('Space');
    assert.equal(await page.textContent('#litePower'), 'Off');
    await page.keyboard.press('Enter');
    assert.equal(await page.textContent('#litePower'), 'On');
    assert.deepEqual(await sentSets(page), [{ t: 'set', id: 'bypass', v: 1 }, { t: 'set', id: 'bypass', v: 0 }]);
    assert.equal(await focused(page), 'litePower', 'the button keeps the focus');

    await page.click('#litePower');
    assert.equal(await page.textContent('#litePower'), 'Off');
    await page.evaluate(() => { window.__posted.keys.length = 0; });
    await page.keyboard.press('Space');
    assert.equal(await page.textContent('#litePower'), 'Off', 'Space after a click is not the page\'s');
    assert.deepEqual(await page.evaluate(() => window.__posted.keys), ['give']);
    assert.deepEqual(await sentSets(page), [{ t: 'set', id: 'bypass', v: 1 }, { t: 'set', id: 'bypass', v: 0 }, { t: 'set', id: 'bypass', v: 1 }]);
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('focus handed in from outside the page (the host\'s Tab) takes Space too; a press takes it back', async () => {
    const { page, context } = await inHelper();
    const handIn = () => page.evaluate(() => {
      document.activeElement.blur();
      window.dispatchEvent(new Event('focus'));   // the web view gets the keyboard, then its first control
      document.getElementById('litePower').focus();
    });
    await page.mouse.click(450, 200);             // a press somewhere first: the pointer's
    await handIn();
    await page.keyboard.press('Space');
    assert.equal(await page.textContent('#litePower'), 'Off');
    assert.equal(await page.evaluate(() => document.getElementById('litePower').classList.contains('liteFocus')), true);
    await page.click('#litePower');
    assert.equal(await page.evaluate(() => document.getElementById('litePower').classList.contains('liteFocus')), false);
    await context.close();
  });
});

describe('focus ring', () => {
  /** The accent pixels round an element against what a 2 px ring all round gives: at least half
      of its pixels, at the pixel ratio's square. */
  async function ring(page, sel, scale) {
    const { n, box } = await ringPixels(page, sel, scale);
    return { n, want: 0.5 * 2 * 2 * (box.width + box.height) * scale * scale };
  }

  // Each control the keyboard reaches, in Tab order, and the box its ring goes round.
  const HOSTED = [['litePower', '#litePower'], ['winSize', '#winSize'], ['Gain', '.liteKnob[data-id="gain"]'], ['Ceiling', '.liteKnob[data-id="ceiling"]']];
  for (const scale of [1, 2]) {
    test(`every control shows the kit's ring after Tab, and none before, at a pixel ratio of ${scale}`, async () => {
      const { page, context, errors } = await inHelper({ scale });
      for (const [, sel] of HOSTED) assert.equal((await ring(page, sel, scale)).n, 0, `${sel}: a ring before any focus`);
      for (const [id, sel] of HOSTED) {
        await tabTo(page, id);
        const r = await ring(page, sel, scale);
        assert.ok(r.n > r.want, `${sel}: ${r.n} ring pixels, want over ${r.want}`);
      }
      assert.deepEqual(errors, []);
      await context.close();
    });
  }

  test('in a browser the preview\'s Play button and sound list show it too', async () => {
    const { page, context } = await openFace(browser, { width: 1000, height: 700 });
    await noFocusVisibleRules(page);
    for (const sel of ['#play', '#source']) {
      await tabTo(page, sel === '#play' ? 'play' : 'source');
      const r = await ring(page, sel, 1);
      assert.ok(r.n > r.want, `${sel}: ${r.n} ring pixels, want over ${r.want}`);
    }
    await context.close();
  });
});

describe('size list', () => {
  const state = (page) => page.evaluate(() => {
    const b = document.getElementById('winSize');
    const pop = document.getElementById(b.getAttribute('aria-controls'));
    const act = b.getAttribute('aria-activedescendant');
    return {
      role: b.getAttribute('role'), expanded: b.getAttribute('aria-expanded'), popup: b.getAttribute('aria-haspopup'),
      list: pop.getAttribute('role'), shown: !pop.hidden && pop.getBoundingClientRect().height > 0,
      active: act ? document.getElementById(act).textContent : null,
      selected: [...pop.querySelectorAll('[aria-selected="true"]')].map((o) => o.textContent),
      text: b.textContent, focus: document.activeElement === b,
    };
  });

  test('opens, moves and chooses with the keys, in the helper', async () => {
    const { page, context, errors } = await inHelper();
    await tabTo(page, 'winSize');
    let s = await state(page);
    assert.deepEqual([s.role, s.popup, s.list, s.expanded, s.shown, s.text], ['combobox', 'listbox', 'listbox', 'false', false, '100 %']);
    const steps = [
      // key, open afterwards, entry the keys are on, size shown
      ['Enter', true, '100 %', '1'],
      ['ArrowDown', true, '110 %', '1'],
      ['ArrowDown', true, '125 %', '1'],
      ['Enter', false, null, '1.25'],
      ['Space', true, '125 %', '1.25'],
      ['Home', true, '75 %', '1.25'],
      ['ArrowUp', true, '75 %', '1.25'],          // held at the first
      ['End', true, 'Light animation', '1.25'],
      ['Escape', false, null, '1.25'],           // leaves it, nothing chosen
      ['ArrowDown', true, '125 %', '1.25'],
      ['f', true, 'Fit', '1.25'],                // typing finds an entry
      ['Space', false, null, 'fit'],
      ['ArrowUp', true, 'Fit', 'fit'],
      ['Tab', false, null, 'fit'],               // leaves it and moves on
    ];
    for (const [key, open, active, size] of steps) {
      await page.keyboard.press(key);
      s = await state(page);
      assert.deepEqual([s.expanded, s.shown, s.active, await sizeShown(page)], [String(open), open, active, size], key);
    }
    assert.equal(await focused(page), 'Gain', 'Tab went on to the next control');
    assert.deepEqual(s.selected, ['Fit']);
    // Kept and sent as the window script always did.
    assert.equal(await page.evaluate((k) => localStorage.getItem(k), KEY), 'fit');
    assert.deepEqual((await posted(page, 'zoom')).map((c) => c.v), [1.25, 1]);
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('opened with the mouse, it takes Enter to choose; a click outside closes it', async () => {
    const { page, context } = await inHelper();
    await page.click('#winSize');
    assert.equal((await state(page)).expanded, 'true');
    await page.keyboard.press('ArrowUp');
    await page.keyboard.press('Enter');
    assert.equal(await sizeShown(page), '0.9');
    assert.ok((await state(page)).focus, 'the list keeps the focus');
    await page.click('#winSize');
    await page.mouse.click(450, 200);
    assert.deepEqual([(await state(page)).expanded, await sizeShown(page)], ['false', '0.9']);
    await page.click('#winSize');
    await page.click('#winSize-list [data-value="light"]');
    assert.equal(await page.getAttribute('#winSize-list [data-value="light"]', 'aria-checked'), 'true');
    assert.equal(await sizeShown(page), '0.9', 'the mode entry leaves the size shown');
    await context.close();
  });
});

describe('typed values', () => {
  const knob = (id) => `.liteKnob[data-id="${id}"]`;
  async function started() {
    const o = await openFace(browser, { hosted: true, width: 900, height: 560 });
    await pushState(o.page, stateMsg({ full: true }));
    await clearSent(o.page);
    return o;
  }

  test('Enter on a knob opens a field; Enter there sets the value as one gesture', async () => {
    const { page, context, errors } = await started();
    const cases = [
      // knob, typed, value sent (null: nothing), shown after
      ['ceiling', `${MINUS}2`, -2, `${MINUS}2.0 dB`],
      ['ceiling', '-3.5 dB', -3.5, `${MINUS}3.5 dB`],
      ['ceiling', ' \u22120.25dB ', -0.25, `${MINUS}0.3 dB`],
      ['ceiling', '-30', -12, `${MINUS}12.0 dB`],     // held to the range
      ['ceiling', '1,5', 0, '0.0 dB'],                // reads as far as the host reads: 1, held to 0
      ['gain', '+9.5', 9.5, '+9.5 dB'],
      ['gain', '12 dB', 12, '+12.0 dB'],
      ['gain', '2k', 24, '+24.0 dB'],
      ['gain', '1e999', 24, '+24.0 dB'],              // already there: nothing new to send
      ['gain', '.5', 0.5, '+0.5 dB'],
    ];
    let last = { gain: 6, ceiling: -1 };
    for (const [id, typed, want, shown] of cases) {
      await page.focus(`${knob(id)} input`);
      await clearSent(page);
      await page.keyboard.press('Enter');
      assert.equal(await page.evaluate(() => document.activeElement.className), 'liteKnobEdit', `${typed}: the field has the focus`);
      await page.fill(`${knob(id)} .liteKnobEdit`, typed);
      await page.keyboard.press('Enter');
      const cmds = await commands(page);
      if (want === last[id]) assert.deepEqual(cmds.filter((c) => c.t === 'set'), [], typed);
      else {
        assert.deepEqual(cmds, [{ t: 'grab', id, v: true }, { t: 'set', id, v: want }, { t: 'grab', id, v: false }], typed);
        assert.ok(Object.is(cmds[1].v, want), `${typed}: ${cmds[1].v}`);
      }
      last[id] = want;
      assert.equal(await page.textContent(`${knob(id)} .liteKnobValue`), shown, typed);
      assert.equal(await page.locator(`${knob(id)} .liteKnobEdit`).count(), 0, `${typed}: the field is gone`);
      assert.equal(await page.evaluate(() => document.activeElement.getAttribute('aria-label')), id === 'gain' ? 'Gain' : 'Ceiling');
    }
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('text with no number keeps the field open; Escape leaves it; the readout opens it with a click', async () => {
    const { page, context } = await started();
    await page.click(`${knob('gain')} .liteKnobValue`);
    const field = `${knob('gain')} .liteKnobEdit`;
    assert.equal(await page.inputValue(field), '+6.0 dB', 'the field starts with the value');
    assert.deepEqual(await commands(page), [], 'a click on the readout is no drag');
    await page.fill(field, 'loud');
    await page.keyboard.press('Enter');
    assert.equal(await page.getAttribute(field, 'aria-invalid'), 'true');
    await page.fill(field, '9');
    await page.keyboard.press('Escape');
    assert.equal(await page.locator(field).count(), 0);
    assert.equal(await page.textContent(`${knob('gain')} .liteKnobValue`), '+6.0 dB');
    assert.deepEqual(await commands(page), []);
    // A double-click still resets, the readout's too.
    await page.focus(`${knob('ceiling')} input`);
    await page.keyboard.press('ArrowDown');
    await page.dblclick(`${knob('ceiling')} .liteKnobValue`);
    assert.equal(await page.textContent(`${knob('ceiling')} .liteKnobValue`), `${MINUS}1.0 dB`);
    assert.equal(await page.locator(`${knob('ceiling')} .liteKnobEdit`).count(), 0);
    await context.close();
  });

  test('the kit reads typed text as the plug-in\'s parameters do', async () => {
    const { page, context } = await openFace(browser, { clock: false });
    const r = await page.evaluate(() => {
      const ms = { min: 0, max: 1000, unit: 'ms' }, sec = { min: 0, max: 10, unit: 's' }, hz = { min: 20, max: 20000, unit: 'Hz' };
      const db = { min: -24, max: 24, unit: 'dB' };
      return [[ms, '0.25 s'], [ms, '250 ms'], [ms, '0.1sec'], [ms, ' 2 S '], [sec, '500ms'], [db, '+3.5 dB'], [db, '2k'],
        [hz, '1.5 kHz'], [db, '1e1'], [db, '\u22126'], [db, 'nan'], [db, ''], [db, '- 2']].map(([p, t]) => BWLite.typedValue(p, t));
    });
    assert.deepEqual(r, [250, 250, 100, 1000, 0.5, 3.5, 24, 1500, 10, -6, NaN, NaN, NaN]);
    await context.close();
  });
});
