// Shared test harness: one headless Chromium per test file, the staged page served from
// memory at a fixed origin (as the plug-in's resource provider serves it, flat from one root),
// and a fake plug-in behind window.__JUCE__.backend that records everything the face sends.
import { chromium } from 'playwright-core';
import { readFileSync, existsSync, mkdirSync } from 'node:fs';
import { dirname, join, resolve, extname } from 'node:path';
import { fileURLToPath } from 'node:url';

export const ROOT = resolve(dirname(fileURLToPath(import.meta.url)), '..', '..');
export const STAGE = join(ROOT, 'build', 'face');
export const ARTIFACTS = join(ROOT, 'build', 'web-artifacts');
export const ORIGIN = 'http://face.test/';
export const PAGE = ORIGIN + 'index.html';
export const MINUS = '\u2212';
export const DASH = '\u2014';
// The helper's page bridge, the script crestel-webview injects into each page before its own.
export const BRIDGE = readFileSync(join(ROOT, 'tools', 'webview', 'page-bridge.js'), 'utf8');

// The browser preview's scripts; the page loads them but the face must run without them.
export const PREVIEW_SCRIPTS = ['velmora-audio.js', 'velmora-worklet.js', 'crestel-dsp.js'];

const CHROMIUM = process.env.CHROMIUM || '/usr/bin/chromium';
// Audio worklets need a secure context; the test origin stands in for the page opened from disk.
const ARGS = ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
  '--unsafely-treat-insecure-origin-as-secure=http://face.test'];

const MIME = { '.html': 'text/html', '.css': 'text/css', '.js': 'text/javascript', '.woff2': 'font/woff2', '.txt': 'text/plain' };

if (!existsSync(join(STAGE, 'index.html'))) {
  throw new Error('build/face is not staged: run "node tools/stage-face.mjs" (or make face) first');
}

/** Starts Chromium (Playwright gives it a fresh temporary profile folder). */
export function launch() {
  return chromium.launch({ executablePath: CHROMIUM, headless: true, args: ARGS });
}

/** Serves build/face/ flat from the origin root; unknown names are 404, as in the plug-in.
    `pages` adds test-only pages (a small harness that loads some of the real scripts). */
async function serve(route, pages, stage = STAGE) {
  const url = new URL(route.request().url());
  const name = url.pathname.split('/').pop() || 'index.html';
  if (pages && Object.prototype.hasOwnProperty.call(pages, name)) {
    await route.fulfill({ status: 200, contentType: MIME[extname(name)] || 'text/html', body: pages[name] });
    return;
  }
  const file = join(stage, name);
  if (!/^[\w.-]+$/.test(name) || !existsSync(file)) {
    await route.fulfill({ status: 404, contentType: 'text/plain', body: 'not found' });
    return;
  }
  await route.fulfill({ status: 200, contentType: MIME[extname(name)] || 'application/octet-stream', body: readFileSync(file) });
}

// Runs in the page before any of its scripts: the plug-in's native channel, recording.
function fakePlugin() {
  const listeners = new Map();
  const sent = [];
  window.__JUCE__ = {
    backend: {
      emitEvent(id, obj) { sent.push({ id, obj: JSON.parse(JSON.stringify(obj)) }); },
      addEventListener(id, fn) {
        if (!listeners.has(id)) listeners.set(id, new Set());
        listeners.get(id).add(fn);
        return [id, fn];
      },
      removeEventListener(token) { if (token && listeners.has(token[0])) listeners.get(token[0]).delete(token[1]); },
    },
  };
  window.__plugin = {
    sent,
    emit(id, obj) { for (const fn of listeners.get(id) || []) fn(obj); },
    listeners: (id) => (listeners.get(id) || new Set()).size,
  };
}

// Counts animation frames that ran (wrapping whatever requestAnimationFrame is, fake or real).
function countFrames() {
  window.__frames = 0;
  const raf = window.requestAnimationFrame.bind(window);
  window.requestAnimationFrame = (fn) => raf((t) => { window.__frames++; fn(t); });
}

/** Moves the fake clock on until exactly one more animation frame has run. */
export async function nextFrame(page) {
  const n = await page.evaluate(() => window.__frames);
  for (let i = 0; i < 120; i++) {
    await page.clock.runFor(1);
    const m = await page.evaluate(() => window.__frames);
    if (m > n) return m - n;
  }
  throw new Error('no animation frame ran');
}

/**
 * Opens the face in a new context.
 * opts: hosted (fake plug-in present), width, height, scale (device pixel ratio),
 * clock (install Playwright's fake clock before load; default true), storage (local storage entries),
 * stage (another staged face folder to serve instead of build/face), reducedMotion ('reduce' to ask for it),
 * inits (more scripts, functions or text, to run in the page before its own), before (called with the
 * page before it loads).
 */
export async function openFace(browser, opts = {}) {
  const { hosted = false, width = 1000, height = 700, scale = 1, clock = true, storage = null, url = PAGE, pages = null,
    stage = STAGE, reducedMotion = 'no-preference', inits = [], before = null } = opts;
  const context = await browser.newContext({ viewport: { width, height }, deviceScaleFactor: scale, reducedMotion });
  await context.route(ORIGIN + '**', (route) => serve(route, pages, stage));
  const page = await context.newPage();
  const errors = [];
  const missing = PREVIEW_SCRIPTS.filter((n) => !existsSync(join(STAGE, n)) && !(pages && pages[n]));
  page.on('console', (m) => {
    if (m.type() !== 'error') return;
    // A preview script that is not written yet fails to load; nothing else may complain.
    const where = m.location().url || '';
    if (missing.some((n) => where.endsWith('/' + n)) && /404|ERR_FILE_NOT_FOUND/.test(m.text())) return;
    errors.push(m.text() + ' @ ' + m.location().url);
  });
  page.on('pageerror', (e) => errors.push('pageerror: ' + e.message));
  if (clock) {
    // Fake time that stands still until a test moves it (runFor), so every time rule is exact.
    await page.clock.install({ time: 0 });
    await page.clock.pauseAt(1000);
  }
  if (storage) {
    await page.addInitScript((entries) => {
      for (const [k, v] of Object.entries(entries)) localStorage.setItem(k, v);
    }, storage);
  }
  if (hosted) await page.addInitScript(fakePlugin);
  for (const s of inits) await page.addInitScript(s);
  await page.addInitScript(countFrames);
  if (before) await before(page);
  // The page's scripts run before DOMContentLoaded; fonts are awaited only where they matter.
  await page.goto(url, { waitUntil: 'domcontentloaded' });
  return { page, context, errors };
}

/** Everything the face sent to the fake plug-in, as [{ id, obj }]. */
export function sent(page) { return page.evaluate(() => window.__plugin.sent.slice()); }
/** The face's commands on event "bw", optionally only those with command t. */
export async function commands(page, t) {
  const all = (await sent(page)).filter((e) => e.id === 'bw').map((e) => e.obj);
  return t ? all.filter((c) => c.t === t) : all;
}
export function clearSent(page) { return page.evaluate(() => { window.__plugin.sent.length = 0; }); }
/** Delivers one state message from the fake plug-in. */
export function pushState(page, d) { return page.evaluate((x) => window.__plugin.emit('bwState', x), d); }

/** A state message as the plug-in sends it; meter fields go into "x". */
export function stateMsg({ gain = 6, ceiling = -1, bypass = false, x = null, full = false, clip = 1, ui = '' } = {}) {
  const d = {
    p: { gain, ceiling, bypass },
    x: x || { type: 'meter', live: false, inPk: 0, outPk: 0, gr: 0, clip: 0, inLvl: 0, tpk: 0, lufsS: -200 },
    peak: 0, rms: 0, clip, bpm: 120, playing: false, ppq: 0, hasPos: false,
  };
  if (full) Object.assign(d, { ui, sr: 48000, standalone: true });
  return d;
}

/** A live meter object; levels given in dB become linear values. */
export function meter({ inDb = -120, outDb = -120, lvlDb = -120, gr = 0, clip = 0, tpDb = -120, lufsS = -200, live = true } = {}) {
  const lin = (db) => (db <= -120 ? 0 : Math.pow(10, db / 20));
  return { type: 'meter', live, inPk: lin(inDb), outPk: lin(outDb), inLvl: lin(lvlDb), gr, clip, tpk: lin(tpDb), lufsS, latency: 0, span: 1600 };
}

export function text(page, id) { return page.evaluate((i) => document.getElementById(i).textContent, id); }

export function artifactPath(name) {
  mkdirSync(ARTIFACTS, { recursive: true });
  return join(ARTIFACTS, name);
}

/** Loads the page afresh in the same context (cheaper than a new one); the fake clock stays installed. */
export async function reopen(opened) {
  await opened.page.reload({ waitUntil: 'domcontentloaded' });
  opened.errors.length = 0;
  return opened;
}

/**
 * Lets `ms` of fake time pass while the fake plug-in sends a state message every 33 ms
 * (the first 33 ms in); `xs` is one meter object or a list used in turn.
 */
export async function flow(page, ms, xs, p = { gain: 6, ceiling: -1, bypass: false }) {
  await page.evaluate(([list, params]) => {
    let i = 0;
    window.__flow = setInterval(() => {
      const x = list[i++ % list.length];
      window.__plugin.emit('bwState', { p: params, x, peak: 0, rms: 0, clip: 1, bpm: 120, playing: true, ppq: 0, hasPos: false });
    }, 33);
  }, [Array.isArray(xs) ? xs : [xs], p]);
  await page.clock.runFor(ms);
  await page.evaluate(() => clearInterval(window.__flow));
}

/** Picks an entry of the size menu (the kit's own list) as a user does with the mouse. */
export async function chooseSize(page, value) {
  await page.click('#winSize');
  await page.click(`#winSize-list [data-value="${value}"]`);
}
/** The size the menu shows (its value, as a select's). */
export function sizeShown(page) { return page.evaluate(() => document.getElementById('winSize').value); }
/** The menu's entries as [value, text]. */
export function sizeEntries(page) {
  return page.evaluate(() => [...document.querySelectorAll('#winSize-list [role=option]')].map((o) => [o.dataset.value, o.textContent]));
}

/**
 * Pixels of the kit's focus ring colour (#e0965a, give or take) in a 6 px band round the element
 * `sel`, on a screenshot taken at the page's pixel ratio `scale`.
 */
export async function ringPixels(page, sel, scale) {
  const box = await page.locator(sel).boundingBox();
  const m = 6;
  const png = await page.screenshot({ clip: { x: box.x - m, y: box.y - m, width: box.width + 2 * m, height: box.height + 2 * m } });
  const n = await page.evaluate(async ([b64, inner, s]) => {
    const img = await createImageBitmap(await (await fetch('data:image/png;base64,' + b64)).blob());
    const g = new OffscreenCanvas(img.width, img.height).getContext('2d');
    g.drawImage(img, 0, 0);
    const d = g.getImageData(0, 0, img.width, img.height).data;
    let k = 0;
    for (let y = 0; y < img.height; ++y) {
      for (let x = 0; x < img.width; ++x) {
        const inside = x >= inner * s && x < img.width - inner * s && y >= inner * s && y < img.height - inner * s;
        const i = 4 * (y * img.width + x);
        if (!inside && Math.abs(d[i] - 0xe0) < 40 && Math.abs(d[i + 1] - 0x96) < 40 && Math.abs(d[i + 2] - 0x5a) < 40) ++k;
      }
    }
    return k;
  }, [png.toString('base64'), m, scale]);
  return { n, box };
}

// Runs in the page: WebKit's two message handlers as the page bridge finds them, recording the
// text posted to each in window.__posted.
export function fakeWebKit() {
  window.__posted = { juce: [], keys: [] };
  window.webkit = { messageHandlers: {
    __JUCE__: { postMessage: (t) => window.__posted.juce.push(t) },
    __bwkeys__: { postMessage: (t) => window.__posted.keys.push(t) },
  } };
}
