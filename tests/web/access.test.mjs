// The face for every user: axe-core's checks (WCAG 2.2 A and AA, best practice, and the name
// that must hold what a control reads) in the browser preview, inside the plug-in and bypassed,
// and the face opening at the size step of the text size the user asked for.
import { test, before, after, describe } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { launch, openFace, pushState, stateMsg, meter, flow, sizeShown, ROOT } from './helpers.mjs';

const AXE = join(ROOT, 'node_modules', 'axe-core', 'axe.min.js');

let browser;
before(async () => { browser = await launch(); });
after(async () => { await browser.close(); });

/** axe-core's serious and critical findings on the page, as "rule: target (summary)". */
async function violations(page) {
  await page.addScriptTag({ path: AXE });
  const found = await page.evaluate(async () => {
    // label-content-name-mismatch is one of axe's experimental rules: asked for by name.
    const r = await window.axe.run(document, { rules: { 'label-content-name-mismatch': { enabled: true } } });
    return r.violations.filter((v) => v.impact === 'serious' || v.impact === 'critical')
      .flatMap((v) => v.nodes.map((n) => `${v.id}: ${n.target.join(' ')} (${n.failureSummary.replace(/\s+/g, ' ')})`));
  });
  return found;
}

describe('axe-core', () => {
  const live = meter({ inDb: -4, outDb: -1.2, lvlDb: 3, gr: 4, tpDb: -1.1, lufsS: -9 });
  const cases = [
    ['in the browser preview', { hosted: false }, null],
    ['inside the plug-in', { hosted: true }, stateMsg({ full: true, x: live })],
    ['inside the plug-in, bypassed', { hosted: true }, stateMsg({ full: true, bypass: true, x: live })],
    ['with the size list open', { hosted: true }, stateMsg({ full: true }), true],
  ];
  for (const [name, opts, state, openList] of cases) {
    test(`finds nothing serious ${name}`, async () => {
      const { page, context, errors } = await openFace(browser, { width: 900, height: 560, clock: false, ...opts });
      await page.evaluate(() => document.fonts.ready);
      if (state) await pushState(page, state);
      if (openList) await page.click('#winSize');
      // A frame or two to show the figures.
      await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
      if (state && state.p.bypass) assert.equal(await page.textContent('#litePower'), 'Off');
      assert.deepEqual(await violations(page), []);
      assert.deepEqual(errors, []);
      await context.close();
    });
  }
});

describe('the scene\'s labels', () => {
  // The labels over the rod, drawn over the storm at its worst: the rod low (the sky is lighter
  // there), the storm standing high above it and the sky lit by the glow. Read from the canvas:
  // the label's own pixels (its colour), and the pixels bordering them that are not text.
  const cases = [
    // bypassed, labels and their colours
    [false, [['CEILING', '#e0965a', 'left'], ['HELD', '#cbbff0', 'right']]],
    [true, [['CEILING', '#e0965a', 'left'], ['BYPASSED', '#b08a55', 'right']]],
  ];
  for (const [bypass, labels] of cases) {
    test(`read at 4.5:1 over the storm${bypass ? ', bypassed' : ''}`, async () => {
      const { page, context, errors } = await openFace(browser, { hosted: true, width: 900, height: 560, scale: 2 });
      await page.evaluate(() => document.fonts.ready);
      const p = { gain: 6, ceiling: -12, bypass };
      await pushState(page, stateMsg({ full: true, ...p }));
      await flow(page, 6000, meter({ inDb: 3, outDb: -12, lvlDb: 3, gr: 14, tpDb: -12, lufsS: -8 }), p);
      const found = await page.evaluate((list) => {
        const c = document.getElementById('scene');
        const H = c.clientHeight, W = c.clientWidth, r = c.width / W;
        const rodY = Math.round(18 + (3 - -12) / 43 * (H - 18)) + 0.5;
        const lum = (v) => { v /= 255; return v <= 0.03928 ? v / 12.92 : Math.pow((v + 0.055) / 1.055, 2.4); };
        const L = (q) => 0.2126 * lum(q[0]) + 0.7152 * lum(q[1]) + 0.0722 * lum(q[2]);
        const ratio = (a, b) => { const x = L(a), y = L(b); return (Math.max(x, y) + 0.05) / (Math.min(x, y) + 0.05); };
        return list.map(([name, hex, side]) => {
          const col = [1, 3, 5].map((i) => parseInt(hex.slice(i, i + 2), 16));
          const x0 = Math.round((side === 'left' ? 28 : W - 160) * r), w = Math.round(132 * r);
          const y0 = Math.round((rodY - 20) * r), h = Math.round(14 * r);
          const d = c.getContext('2d').getImageData(x0, y0, w, h).data;
          const px = (x, y) => [d[4 * (y * w + x)], d[4 * (y * w + x) + 1], d[4 * (y * w + x) + 2]];
          const core = new Uint8Array(w * h);
          for (let y = 0; y < h; y++) for (let x = 0; x < w; x++) {
            const q = px(x, y);
            if (Math.max(Math.abs(q[0] - col[0]), Math.abs(q[1] - col[1]), Math.abs(q[2] - col[2])) < 30) core[y * w + x] = 1;
          }
          const near = (x, y, k) => {
            for (let j = -k; j <= k; j++) for (let i = -k; i <= k; i++) {
              const a = x + i, b = y + j;
              if (a >= 0 && b >= 0 && a < w && b < h && core[b * w + a]) return true;
            }
            return false;
          };
          // What borders the text: two device pixels from it, touching none of it.
          const ratios = [];
          for (let y = 2; y < h - 2; y++) for (let x = 2; x < w - 2; x++) {
            if (!near(x, y, 1) && near(x, y, 2)) ratios.push(ratio(col, px(x, y)));
          }
          ratios.sort((a, b) => a - b);
          const cores = core.reduce((a, b) => a + b, 0);
          return { name, cores, n: ratios.length, p10: ratios[Math.floor(ratios.length * 0.1)] };
        });
      }, labels);
      for (const f of found) {
        assert.ok(f.cores > 60, `${f.name}: only ${f.cores} pixels of its colour`);
        assert.ok(f.p10 >= 4.5, `${f.name}: a tenth of what borders it reads below ${f.p10.toFixed(2)}:1`);
      }
      assert.deepEqual(errors, []);
      await context.close();
    });
  }
});

describe('larger text', () => {
  // The browser's own default font size, as a user sets it (Chromium's font settings).
  const withFontSize = (px) => async (page) => {
    const cdp = await page.context().newCDPSession(page);
    await cdp.send('Page.enable');
    await cdp.send('Page.setFontSizes', { fontSizes: { standard: px, fixed: px } });
  };
  const cases = [
    // default font size, stored choice, size it opens at
    [16, null, '1'],
    [18, null, '1.25'],
    [20, null, '1.25'],
    [24, null, '1.5'],
    [32, null, '1.5'],
    [24, '1', '1'],          // the user's own choice wins
    [24, 'fit', 'fit'],
  ];
  for (const [px, stored, want] of cases) {
    test(`a default font size of ${px} px${stored ? `, with ${stored} chosen,` : ''} opens at ${want}`, async () => {
      const storage = stored ? { 'bwwin2.bw-crestel-lite': stored } : null;
      const { page, context } = await openFace(browser, { width: 1400, height: 900, clock: false, storage, before: withFontSize(px) });
      assert.equal(await sizeShown(page), want);
      if (want !== 'fit') assert.equal(await page.evaluate(() => Number(document.getElementById('app').style.zoom)), Number(want));
      await context.close();
    });
  }

  // The face's text is sized in pixels: a larger default font moves only the size step.
  test('a larger default font size leaves every text of the face at its own size', async () => {
    const sizes = async (px) => {
      const { page, context } = await openFace(browser, { width: 1400, height: 900, clock: false,
        storage: { 'bwwin2.bw-crestel-lite': '1' }, before: withFontSize(px) });
      const out = await page.evaluate(() => [...document.querySelectorAll('#app *')]
        .filter((e) => [...e.childNodes].some((n) => n.nodeType === 3 && n.textContent.trim()))
        .map((e) => `${e.id || e.className || e.tagName}: ${getComputedStyle(e).fontSize}`));
      await context.close();
      return out;
    };
    const normal = await sizes(16);
    assert.ok(normal.length > 10, `only ${normal.length} texts found`);
    assert.deepEqual(await sizes(24), normal);
  });

  test('inside the plug-in the window is asked for at that size', async () => {
    const { page, context } = await openFace(browser, { hosted: true, width: 1400, height: 900, clock: false, before: withFontSize(24) });
    const zooms = await page.evaluate(() => window.__plugin.sent.filter((e) => e.id === 'bw' && e.obj.t === 'zoom').map((e) => e.obj.v));
    assert.deepEqual(zooms, [1.5]);
    await context.close();
  });
});
