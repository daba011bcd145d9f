// Measures what one animation frame of the face costs in Chromium while the fake plug-in sends
// meter data at 30 messages a second (fixed seed). Not a test: it prints figures.
//   node tests/web/measure-frame.mjs [seconds]
// Reported per frame: the face's frame callback time (performance.now() around each callback),
// and Chromium's own script, style and layout time (CDP Performance metrics over the run).
import { launch, openFace } from './helpers.mjs';

const seconds = Number(process.argv[2]) || 5;

function timeFrames() {
  window.__cb = [];
  const raf = window.requestAnimationFrame.bind(window);
  window.requestAnimationFrame = (fn) => raf((t) => {
    const a = performance.now();
    fn(t);
    window.__cb.push(performance.now() - a);
  });
}

function stream() {
  let s = 20240607;
  const rnd = () => ((s = (Math.imul(1664525, s) + 1013904223) >>> 0) / 4294967296);
  const lin = (db) => Math.pow(10, db / 20);
  let i = 0;
  window.__feed = setInterval(() => {
    i++;
    const lvl = -6 + 8 * Math.sin(i / 11) + 5 * rnd();
    window.__plugin.emit('bwState', {
      p: { gain: 9, ceiling: -1, bypass: false },
      x: { type: 'meter', live: true, inPk: lin(lvl - 9), outPk: lin(Math.min(lvl, -1)), inLvl: lin(lvl), gr: Math.max(0, lvl + 1),
        clip: 0, tpk: lin(Math.min(lvl, -1) + 0.1), lufsS: -11 + 2 * rnd(), latency: 64, span: 1600 },
      peak: lin(Math.min(lvl, -1)), rms: 0.25, clip: 1, bpm: 120, playing: true, ppq: i / 10, hasPos: true,
    });
  }, 1000 / 30);
}

const runs = [
  ['hosted 100 %', { width: 900, height: 560 }],
  ['hosted 150 %', { width: 1350, height: 840 }],
  ['hosted 150 %, 2x screen (2.5 px/px)', { width: 1350, height: 840, scale: 2 }],
];

const browser = await launch();
console.log(`Chromium ${browser.version()}, ${seconds} s per run, meter data at 30 messages/s\n`);
console.log('run                                   frames  callback mean  p95    max  | CDP per frame: script  style  layout');
for (const [label, opts] of runs) {
  const { page, context, errors } = await openFace(browser, { hosted: true, clock: false, ...opts });
  await page.evaluate(timeFrames);
  await page.evaluate(stream);
  await page.waitForTimeout(1000); // warm up
  const cdp = await context.newCDPSession(page);
  await cdp.send('Performance.enable');
  const metrics = async () => Object.fromEntries((await cdp.send('Performance.getMetrics')).metrics.map((m) => [m.name, m.value]));
  await page.evaluate(() => { window.__cb.length = 0; });
  const m0 = await metrics();
  await page.waitForTimeout(seconds * 1000);
  const m1 = await metrics();
  const cb = (await page.evaluate(() => window.__cb.slice())).sort((a, b) => a - b);
  const n = cb.length;
  const mean = cb.reduce((a, b) => a + b, 0) / n;
  const per = (k) => ((m1[k] - m0[k]) * 1000 / n).toFixed(3);
  console.log(`${label.padEnd(38)}${String(n).padStart(6)}  ${mean.toFixed(3).padStart(9)} ms ${cb[Math.floor(n * 0.95)].toFixed(2).padStart(5)} ${cb[n - 1].toFixed(2).padStart(6)}  |  ${per('ScriptDuration').padStart(19)} ${per('RecalcStyleDuration').padStart(6)} ${per('LayoutDuration').padStart(7)}`);
  if (errors.length) console.log('  console errors:', errors);
  await context.close();
}
await browser.close();
