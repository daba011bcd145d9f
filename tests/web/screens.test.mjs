// The whole face at 100 % and 150 %, in a browser and inside the plug-in: nothing cut, nothing
// overlapping, every text inside its box. Screenshots go to build/web-artifacts/ for a look.
import { test, before, after, describe } from 'node:test';
import assert from 'node:assert/strict';
import { launch, openFace, flow, pushState, stateMsg, meter, artifactPath, chooseSize, MINUS } from './helpers.mjs';

let browser;
before(async () => { browser = await launch(); });
after(async () => { await browser.close(); });

// A storm from a fixed seed: levels wander, the limiter takes what rises over the ceiling.
function storm(i) {
  let s = 977 + i * 7919;
  const rnd = () => ((s = (Math.imul(1664525, s) + 1013904223) >>> 0) / 4294967296);
  const lvl = -9 + 9 * Math.sin(i / 7) + 6 * rnd();
  return meter({ inDb: lvl - 6, outDb: Math.min(lvl, -1.2), lvlDb: lvl, gr: Math.max(0, lvl + 1), clip: 0, tpDb: Math.min(lvl, -1) + 0.1, lufsS: -13.4 + 2 * Math.sin(i / 9) });
}

// Every box inside the chassis, with the texts that must fit.
const layout = () => {
  const app = document.getElementById('app').getBoundingClientRect();
  const box = (e) => e.getBoundingClientRect();
  const inside = (r, o, tol = 0.5) => r.left >= o.left - tol && r.top >= o.top - tol && r.right <= o.right + tol && r.bottom <= o.bottom + tol;
  const overlap = (a, b) => Math.max(0, Math.min(a.right, b.right) - Math.max(a.left, b.left)) * Math.max(0, Math.min(a.bottom, b.bottom) - Math.max(a.top, b.top));
  const name = (e) => e.id ? '#' + e.id : e.tagName.toLowerCase() + (e.className && typeof e.className === 'string' ? '.' + e.className.split(' ')[0] : '');
  const problems = [];
  const viewport = { left: 0, top: 0, right: innerWidth, bottom: innerHeight };
  if (!inside(app, viewport)) problems.push(`chassis outside the window: ${JSON.stringify(app)}`);
  for (const e of document.querySelectorAll('#app *')) {
    if (e.closest('svg') && e.tagName.toLowerCase() !== 'svg') continue;
    const r = box(e);
    if (r.width === 0 && r.height === 0) continue;
    if (getComputedStyle(e).visibility === 'hidden' || e.closest('[hidden]')) continue;
    if (!inside(r, app)) problems.push(`${name(e)} leaves the chassis`);
    const p = e.parentElement;
    if (p && p.id !== 'app' && !inside(r, box(p), 1)) problems.push(`${name(e)} leaves ${name(p)}`);
    if (e.scrollWidth > e.clientWidth + 1 && getComputedStyle(e).overflow !== 'visible' && e.id !== 'liteStatus') problems.push(`${name(e)} text cut`);
  }
  for (const sel of ['#app > *', '.liteTop > *', '.liteRight > *', '.litePlate > *', '.liteControls > *', '.lmCol > *', '.readout > *', '.liteFoot > *']) {
    const kids = [...document.querySelectorAll(sel)].filter((e) => box(e).width > 0);
    for (let i = 0; i < kids.length; i++) for (let j = i + 1; j < kids.length; j++) {
      if (overlap(box(kids[i]), box(kids[j])) > 0.5) problems.push(`${name(kids[i])} overlaps ${name(kids[j])}`);
    }
  }
  return problems;
};

const shots = [
  // file, options, size menu
  ['browser-100', { width: 1000, height: 700 }, null],
  ['browser-150', { width: 1400, height: 900 }, '1.5'],
  ['hosted-100', { width: 900, height: 560, hosted: true }, null],
  ['hosted-150', { width: 1350, height: 840, hosted: true }, null],
];

describe('screens', () => {
  for (const [file, opts, choice] of shots) {
    test(file, async () => {
      const { page, context, errors } = await openFace(browser, opts);
      if (choice) await chooseSize(page, choice);
      await page.evaluate(() => document.fonts.ready);
      if (opts.hosted) {
        // The widest texts the face can show, then a storm.
        await pushState(page, stateMsg({ gain: 24, ceiling: -12, full: true }));
        await pushState(page, stateMsg({ gain: 24, ceiling: -12, x: meter({ inDb: -59.9, outDb: -59.9, gr: 11.9, tpDb: -59.9, lufsS: -69.9 }) }));
        await page.clock.runFor(17);
        assert.deepEqual(await page.evaluate(layout), [], 'with the widest texts');
        await page.clock.runFor(400);
        await flow(page, 5000, Array.from({ length: 150 }, (_, i) => storm(i)), { gain: 9.5, ceiling: -2, bypass: false });
      } else {
        await page.clock.runFor(200);
      }
      assert.deepEqual(await page.evaluate(layout), []);
      await page.screenshot({ path: artifactPath(file + '.png') });
      assert.deepEqual(errors, []);
      await context.close();
    });
  }
});

test('widest values in a browser fit too', async () => {
  const { page, context } = await openFace(browser, { width: 1000, height: 700 });
  await page.focus('.liteKnob[data-id="ceiling"] input');
  for (let i = 0; i < 60; i++) await page.keyboard.press('ArrowDown');
  assert.equal(await page.textContent('.liteKnob[data-id="ceiling"] .liteKnobValue'), `${MINUS}12.0 dB`);
  await page.click('#litePower');
  await page.clock.runFor(50);
  assert.deepEqual(await page.evaluate(layout), []);
  await context.close();
});
