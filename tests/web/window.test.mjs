// The fixed-window script (bw-window.js) in a plain browser: the scale per mode, the stored
// choice, the size menu, the 80 ms resize debounce and the busy flag.
import { test, before, after, describe } from 'node:test';
import assert from 'node:assert/strict';
import { launch, openFace, chooseSize, sizeShown, sizeEntries } from './helpers.mjs';

const KEY = 'bwwin2.bw-crestel-lite';
let browser;
before(async () => { browser = await launch(); });
after(async () => { await browser.close(); });

const zoomOf = (page) => page.evaluate(() => Number(document.getElementById('app').style.zoom));

describe('scale per mode', () => {
  const cases = [
    // window, stored mode, expected scale, menu shows
    [1000, 700, null, 1, '1'],
    [1000, 700, '1', 1, '1'],
    [1000, 700, 'fit', 1000 / 916, 'fit'],
    [1000, 700, '1.25', 1.25, '1.25'],
    [1000, 700, '0.75', 0.75, '0.75'],
    [1000, 700, '2', 1, '1'],        // not a menu value: read as "1"
    [1000, 700, 'FIT', 1, '1'],
    [400, 300, '1', 0.5, '1'],       // fit held to 0.5
    [400, 300, 'fit', 0.5, 'fit'],
    [2400, 1500, 'fit', 2, 'fit'],   // fit held to 2
    [2400, 1500, '1', 1, '1'],
  ];
  test('each window size and stored mode gives its scale', async () => {
    const { page, context, errors } = await openFace(browser, { width: 1000, height: 700, clock: false });
    for (const [w, h, stored, want, menu] of cases) {
      const label = `${w} × ${h}, stored ${JSON.stringify(stored)}`;
      await page.setViewportSize({ width: w, height: h });
      await page.evaluate(([k, v]) => { if (v === null) localStorage.removeItem(k); else localStorage.setItem(k, v); }, [KEY, stored]);
      await page.reload({ waitUntil: 'domcontentloaded' });
      // CSS keeps six significant digits of the zoom it is given.
      assert.ok(Math.abs((await zoomOf(page)) - want) < 1e-4, `${label}: zoom ${await zoomOf(page)}, want ${want}`);
      assert.equal(await sizeShown(page), menu, label);
    }
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('local storage that refuses access leaves the mode at 100 %', async () => {
    const { page, context, errors } = await openFace(browser, { width: 1000, height: 700, storage: { [KEY]: '1.5' }, clock: false });
    // Reload with storage broken after the entry was written.
    await page.addInitScript(() => {
      Object.defineProperty(window, 'localStorage', { get() { throw new Error('denied'); } });
    });
    await page.reload({ waitUntil: 'domcontentloaded' });
    assert.equal(await zoomOf(page), 1);
    await chooseSize(page, '1.1');
    assert.equal(await zoomOf(page), 1.1, 'the choice still applies, unsaved');
    assert.deepEqual(errors, []);
    await context.close();
  });
});

describe('size menu', () => {
  test('lists the sizes, remembers the choice and scales at once', async () => {
    const { page, context } = await openFace(browser, { width: 1400, height: 900 });
    const menu = await page.evaluate(() => {
      const s = document.getElementById('winSize');
      return { cls: s.classList.contains('bwWinSize'), title: s.title, sizes: BWWindow.SIZES };
    });
    menu.opts = await sizeEntries(page);
    const sizes = [['0.75', '75 %'], ['0.9', '90 %'], ['1', '100 %'], ['1.1', '110 %'], ['1.25', '125 %'], ['1.5', '150 %'], ['fit', 'Fit']];
    // The face adds its animation mode under the sizes.
    assert.deepEqual(menu.opts, [...sizes, ['light', 'Light animation']]);
    assert.deepEqual(menu.sizes, sizes);
    assert.equal(menu.cls, true);
    assert.equal(menu.title, 'Window size \u2014 designed at 900 \u00d7 560');
    await chooseSize(page, '1.5');
    assert.equal(await zoomOf(page), 1.5);
    assert.equal(await page.evaluate((k) => localStorage.getItem(k), KEY), '1.5');
    await page.reload({ waitUntil: 'domcontentloaded' });
    assert.equal(await zoomOf(page), 1.5, 'the choice survives a reload');
    await context.close();
  });
});

describe('resizing', () => {
  // Real resize events arrive from the browser; the debounce runs on the fake clock.
  async function resizeTo(page, w, h) {
    const before = await page.evaluate(() => window.__resizes);
    await page.setViewportSize({ width: w, height: h });
    for (let i = 0; i < 200; i++) {
      if ((await page.evaluate(() => window.__resizes)) > before) return;
      await new Promise((r) => setTimeout(r, 10));
    }
    throw new Error('no resize event');
  }
  async function counting(mode) {
    const opened = await openFace(browser, { width: 1000, height: 700, storage: { [KEY]: mode } });
    await opened.page.evaluate(() => {
      window.__resizes = 0; window.__bw = 0;
      // Counted before the window script's own handler sees them (capture on window runs first for
      // listeners added earlier; these count only events the browser sends, not the script's own).
      window.addEventListener('resize', (e) => { if (e.isTrusted) window.__resizes++; });
      window.addEventListener('bwwindow', () => { window.__bw++; });
    });
    return opened;
  }

  test('in "fit" the scale follows 80 ms after the last resize, once', async () => {
    const { page, context } = await counting('fit');
    await resizeTo(page, 1200, 800);
    await page.clock.runFor(50);
    await resizeTo(page, 1300, 900); // restarts the wait
    await page.clock.runFor(79);
    assert.equal(await page.evaluate(() => window.__bw), 0, 'nothing before 80 ms');
    assert.ok(Math.abs((await zoomOf(page)) - 1000 / 916) < 1e-4);
    await page.clock.runFor(2);
    assert.equal(await page.evaluate(() => window.__bw), 1);
    assert.ok(Math.abs((await zoomOf(page)) - Math.min(1300 / 916, 900 / 576)) < 1e-4);
    // Its own "resize" event must not start another round (the busy flag).
    await page.clock.runFor(1000);
    assert.equal(await page.evaluate(() => window.__bw), 1);
    await context.close();
  });

  test('in "1" a window smaller than the design shrinks the face', async () => {
    const { page, context } = await counting('1');
    await resizeTo(page, 700, 500);
    await page.clock.runFor(81);
    assert.ok(Math.abs((await zoomOf(page)) - Math.min(700 / 916, 500 / 576)) < 1e-4);
    await resizeTo(page, 1200, 900);
    await page.clock.runFor(81);
    assert.equal(await zoomOf(page), 1);
    assert.equal(await page.evaluate(() => window.__bw), 2);
    await context.close();
  });

  test('in "1.5" resizing changes nothing', async () => {
    const { page, context } = await counting('1.5');
    await resizeTo(page, 700, 500);
    await page.clock.runFor(500);
    assert.equal(await zoomOf(page), 1.5);
    assert.equal(await page.evaluate(() => window.__bw), 0);
    await context.close();
  });
});
