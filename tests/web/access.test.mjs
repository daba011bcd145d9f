// The face for every user: axe-core's checks (WCAG 2.2 A and AA, best practice, and the name
// that must hold what a control reads) in the browser preview, inside the plug-in and bypassed,
// and the face opening at the size step of the text size the user asked for.
import { test, before, after, describe } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { launch, openFace, pushState, stateMsg, meter, sizeShown, ROOT } from './helpers.mjs';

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

  test('inside the plug-in the window is asked for at that size', async () => {
    const { page, context } = await openFace(browser, { hosted: true, width: 1400, height: 900, clock: false, before: withFontSize(24) });
    const zooms = await page.evaluate(() => window.__plugin.sent.filter((e) => e.id === 'bw' && e.obj.t === 'zoom').map((e) => e.obj.v));
    assert.deepEqual(zooms, [1.5]);
    await context.close();
  });
});
