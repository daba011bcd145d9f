// Before and after: the face inside the plug-in at the same meter state, as two builds of the page
// draw it, compared pixel by pixel with a small tolerance, in each animation mode the newer page has,
// at a device pixel ratio of 1 and of 2 (a desktop at scale 2: four times the pixels).
//
//   node tests/web/compare-stills.mjs [--scale 1|2] OLD_STAGE [NEW_STAGE]
//
// OLD_STAGE and NEW_STAGE are staged face folders (`node tools/stage-face.mjs` writes build/face/ in
// each checkout); NEW_STAGE defaults to this checkout's build/face/. Each page gets the same steady
// storm from the fake plug-in for 7 s of fake time (longer than the storm's history, so every column
// holds the same figures), then draws its scene at one moment; the whole face is shot and compared
// with the older page's shot. The shots go to build/web-artifacts/stills-*-xN.png. Exits 1 when a
// comparison is off by more than the tolerance. --scale takes one ratio alone.
import { writeFileSync } from 'node:fs';
import { resolve } from 'node:path';
import { launch, openFace, flow, pushState, stateMsg, meter, STAGE, artifactPath } from './helpers.mjs';

const args = process.argv.slice(2);
let scales = [1, 2];
const at = args.indexOf('--scale');
if (at >= 0) {
  scales = [Number(args[at + 1])];
  args.splice(at, 2);
}
const [oldArg, newArg] = args;
if (!oldArg || !scales.every((s) => s === 1 || s === 2)) {
  console.error('usage: node tests/web/compare-stills.mjs [--scale 1|2] OLD_STAGE [NEW_STAGE]');
  process.exit(2);
}
const OLD = resolve(oldArg);
const NEW = newArg ? resolve(newArg) : STAGE;

// Tolerance: under 0.1 % of the colour values off by more than 2 (of 255), none by more than 40.
// The scene's own clock (the puffs' sway, the mist's drift) starts at the first frame in motion,
// which a different pace may put a frame later: a few antialiased edges differ.
const SHARE = 0.001, WORST = 40;

const steady = meter({ inDb: -4, outDb: -1.2, lvlDb: 3, gr: 4, tpDb: -1.1, lufsS: -9 });

async function shoot(browser, stage, mode, scale) {
  const { page, context, errors } = await openFace(browser, { hosted: true, width: 900, height: 560, scale, stage });
  await page.evaluate(() => document.fonts.ready);
  await pushState(page, stateMsg({ full: true, ui: JSON.stringify({ motion: mode }) }));
  await flow(page, 7000, steady);
  // The scene drawn now, at the same moment on both pages (a font arriving asks for that).
  await page.evaluate(() => document.fonts.dispatchEvent(new Event('loadingdone')));
  await page.clock.runFor(20);
  const light = await page.evaluate(() => {
    // The kit's own list, or (an older page) a native select.
    const s = document.getElementById('winSize');
    const o = document.querySelector('#winSize-list [data-value="light"]') || [...(s.options || [])].find((x) => x.value === 'light');
    return o ? o.getAttribute('aria-checked') === 'true' : null;
  });
  const png = await page.locator('#app').screenshot();
  await context.close();
  if (errors.length) throw new Error(`${stage}: ${errors.join('; ')}`);
  return { png, light };
}

async function decode(page, png) {
  return page.evaluate(async (b64) => {
    const img = await createImageBitmap(await (await fetch('data:image/png;base64,' + b64)).blob());
    const c = new OffscreenCanvas(img.width, img.height);
    const g = c.getContext('2d');
    g.drawImage(img, 0, 0);
    return { w: img.width, h: img.height, d: Array.from(g.getImageData(0, 0, img.width, img.height).data) };
  }, png.toString('base64'));
}

function compare(a, b) {
  if (a.w !== b.w || a.h !== b.h) return { sizes: [`${a.w}x${a.h}`, `${b.w}x${b.h}`], ok: false };
  let off = 0, worst = 0, x0 = Infinity, y0 = Infinity, x1 = -1, y1 = -1;
  for (let i = 0; i < a.d.length; i++) {
    const d = Math.abs(a.d[i] - b.d[i]);
    if (d > worst) worst = d;
    if (d > 2) {
      off++;
      const p = i >> 2, x = p % a.w, y = Math.floor(p / a.w);
      x0 = Math.min(x0, x); x1 = Math.max(x1, x); y0 = Math.min(y0, y); y1 = Math.max(y1, y);
    }
  }
  const share = off / a.d.length;
  return { off, share, worst, box: off ? [x0, y0, x1, y1] : null, ok: share < SHARE && worst <= WORST };
}

const browser = await launch();
let failed = false;
try {
  const decoder = await openFace(browser, { clock: false, stage: NEW });
  for (const scale of scales) {
    const before = await shoot(browser, OLD, 'full', scale);
    writeFileSync(artifactPath(`stills-before-x${scale}.png`), before.png);
    const ref = await decode(decoder.page, before.png);
    for (const mode of ['full', 'light']) {
      const after = await shoot(browser, NEW, mode, scale);
      writeFileSync(artifactPath(`stills-after-${mode}-x${scale}.png`), after.png);
      if (mode === 'light' && after.light !== true) {
        console.log(`scale ${scale}, after, ${mode}: the page has no Light mode`);
        failed = true;
        continue;
      }
      const r = compare(ref, await decode(decoder.page, after.png));
      console.log(`scale ${scale}, after, ${mode} vs before: ${r.ok ? 'same' : 'DIFFERENT'} ` +
        (r.sizes ? `(sizes ${r.sizes.join(' vs ')})` : `(${r.off} colour values off by more than 2, ${(100 * r.share).toFixed(4)} %; worst ${r.worst}; box ${JSON.stringify(r.box)})`));
      if (!r.ok) failed = true;
    }
  }
  await decoder.context.close();
} finally {
  await browser.close();
}
process.exit(failed ? 1 : 0);
