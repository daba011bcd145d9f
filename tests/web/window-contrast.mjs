// Not in the suite: the contrast of the face's small texts in the real window, as WebKitGTK draws
// them inside the stand-alone application on a private X server.
//   node tests/web/window-contrast.mjs "build/crestel_plugin_artefacts/Release/Standalone/Velmora Crestel Lite"
// Where the texts lie is taken from the same page laid out in Chromium (the face is a fixed
// 900 x 560 design); the face is found in the screenshot by its label plate. For each text box
// the background is its commonest colour and the text its pixel of highest contrast against it
// (antialiasing only lowers that). Exits 1 when any text reads below 4.5:1.
import { spawn, execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { launch, openFace, pushState, stateMsg } from './helpers.mjs';

const app = process.argv[2];
if (!app) { console.error('usage: node tests/web/window-contrast.mjs STANDALONE'); process.exit(2); }
const SW = 1600, SH = 1000;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

/** The boxes of the texts to check, in face pixels, closed and with the size list open. */
async function layout() {
  const browser = await launch();
  const { page } = await openFace(browser, { hosted: true, width: 900, height: 560, clock: false });
  await page.evaluate(() => document.fonts.ready);
  await pushState(page, stateMsg({ full: true }));
  const boxes = (sels) => page.evaluate((list) => {
    const o = document.getElementById('app').getBoundingClientRect();
    return list.flatMap(([name, sel]) => [...document.querySelectorAll(sel)].map((e, i) => {
      const r = e.getBoundingClientRect();
      return { name: `${name} ${i + 1}`, x: r.x - o.x, y: r.y - o.y, w: r.width, h: r.height };
    }));
  }, sels);
  const closed = await boxes([['plate', '.litePlate'], ['unit', '.lmUnit'], ['readout unit', '.roUnit'], ['size menu', '#winSize'], ['tagline', '.liteName span']]);
  await page.click('#winSize');
  const open = await boxes([['size entry', '.liteListItem']]);
  await browser.close();
  return { plate: closed.shift(), closed, open };
}

function shot(display) {
  return execFileSync('import', ['-window', 'root', '-depth', '8', 'rgb:-'], { env: { ...process.env, DISPLAY: display }, maxBuffer: SW * SH * 4 });
}
const px = (img, x, y) => { const i = 3 * (y * SW + x); return [img[i], img[i + 1], img[i + 2]]; };

/** The plate's inner top-left corner: the first row with a run of 600 pixels of its colour, and
    its left edge. */
function findPlate(img) {
  const near = (q) => Math.abs(q[0] - 0x16) < 4 && Math.abs(q[1] - 0x13) < 4 && Math.abs(q[2] - 0x1d) < 4;
  for (let y = 0; y < SH; y++) {
    let run = 0;
    for (let x = 0; x < SW; x++) {
      run = near(px(img, x, y)) ? run + 1 : 0;
      if (run === 600) {
        // Its left edge 20 rows down, below the rounded corner.
        let x0 = x - run + 1;
        while (x0 > 0 && near(px(img, x0 - 1, y + 20))) x0--;
        return { x: x0, y };
      }
    }
  }
  return null;
}

const lum = (v) => { v /= 255; return v <= 0.03928 ? v / 12.92 : Math.pow((v + 0.055) / 1.055, 2.4); };
const L = (q) => 0.2126 * lum(q[0]) + 0.7152 * lum(q[1]) + 0.0722 * lum(q[2]);
const ratio = (a, b) => { const x = L(a), y = L(b); return (Math.max(x, y) + 0.05) / (Math.min(x, y) + 0.05); };
const hex = (q) => '#' + q.map((v) => v.toString(16).padStart(2, '0')).join('');

function measure(img, origin, b) {
  const count = new Map();
  const all = [];
  for (let y = Math.round(origin.y + b.y); y < Math.round(origin.y + b.y + b.h); y++) {
    for (let x = Math.round(origin.x + b.x); x < Math.round(origin.x + b.x + b.w); x++) {
      const q = px(img, x, y);
      all.push(q);
      const k = q.join(',');
      count.set(k, (count.get(k) || 0) + 1);
    }
  }
  const bg = [...count.entries()].sort((a, c) => c[1] - a[1])[0][0].split(',').map(Number);
  let best = 1, text = bg;
  for (const q of all) { const r = ratio(q, bg); if (r > best) { best = r; text = q; } }
  return { bg, text, ratio: best };
}

process.stdout.on('error', () => {}); // a closed pipe (| head) must not skip the clean-up
const boxes = await layout();
const home = mkdtempSync(join(tmpdir(), 'crestel-contrast-'));
const xvfb = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', `${SW}x${SH}x24`, '-nolisten', 'tcp'], { stdio: ['ignore', 'ignore', 'ignore', 'pipe'] });
const display = ':' + (await new Promise((r) => xvfb.stdio[3].once('data', (d) => r(String(d).trim()))));
const env = { ...process.env, DISPLAY: display, HOME: home };
const standalone = spawn(app, [], { env, stdio: 'ignore' });
for (const sig of ['SIGINT', 'SIGTERM']) process.on(sig, () => { standalone.kill(); xvfb.kill(); rmSync(home, { recursive: true, force: true }); process.exit(1); });
let failed = false;
try {
  let img = null, origin = null;
  for (let i = 0; i < 60 && !origin; i++) {
    await sleep(500);
    img = shot(display);
    const p = findPlate(img);
    // The page's first paint done: the plate and, above it, the scene.
    if (p) origin = { x: p.x - boxes.plate.x - 1, y: p.y - boxes.plate.y - 1 };
  }
  if (!origin) throw new Error('the face never showed');
  await sleep(1500); // fonts and the first frames
  img = shot(display);
  console.log(`face at ${origin.x}, ${origin.y} on ${display}`);
  const report = (list, pic) => {
    for (const b of list) {
      const m = measure(pic, origin, b);
      const ok = m.ratio >= 4.5;
      if (!ok) failed = true;
      console.log(`${ok ? 'ok  ' : 'LOW '} ${b.name.padEnd(16)} ${m.ratio.toFixed(2)}:1  text ${hex(m.text)} on ${hex(m.bg)}`);
    }
  };
  report(boxes.closed, img);
  const menu = boxes.closed.find((b) => b.name.startsWith('size menu'));
  execFileSync('xdotool', ['mousemove', String(Math.round(origin.x + menu.x + menu.w / 2)), String(Math.round(origin.y + menu.y + menu.h / 2)), 'click', '1'], { env });
  // The pointer goes on to the list, as a hand would (and takes the box's tooltip away).
  const last = boxes.open[boxes.open.length - 1];
  await sleep(300);
  execFileSync('xdotool', ['mousemove', String(Math.round(origin.x + last.x + last.w / 2)), String(Math.round(origin.y + last.y + last.h / 2))], { env });
  await sleep(1500);
  report(boxes.open, shot(display));
  if (process.env.KEEP_SHOT) execFileSync('import', ['-window', 'root', process.env.KEEP_SHOT], { env });
} catch (e) {
  console.error(String(e && e.message || e));
  failed = true;
} finally {
  standalone.kill();
  await sleep(300);
  xvfb.kill();
  rmSync(home, { recursive: true, force: true });
}
process.exit(failed ? 1 : 0);
