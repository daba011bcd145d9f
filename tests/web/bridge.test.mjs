// The helper's page bridge (tools/webview/page-bridge.js), the script crestel-webview injects into
// each page before its own: window.__JUCE__ over WebKit's message handlers, and the keyboard
// handed between the host and the face. Run here with stand-ins for WebKit's two handlers.
import { test, before, after, describe } from 'node:test';
import assert from 'node:assert/strict';
import { launch, fakeWebKit, BRIDGE, ORIGIN } from './helpers.mjs';

const PAGE = '<!doctype html><meta charset="utf-8"><body style="height:400px">'
  + '<button id="b" style="width:80px;height:30px">b</button><p id="plain" style="height:100px">text</p>'
  + '<input id="field"></body>';

let browser;
before(async () => { browser = await launch(); });
after(async () => { await browser.close(); });

async function open() {
  const context = await browser.newContext({ viewport: { width: 400, height: 400 } });
  await context.route(ORIGIN + '**', (route) => route.fulfill({ status: 200, contentType: 'text/html', body: PAGE }));
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  await page.addInitScript(fakeWebKit);
  await page.addInitScript(BRIDGE);
  await page.goto(ORIGIN, { waitUntil: 'domcontentloaded' });
  return { page, context, errors };
}

const posted = (page) => page.evaluate(() => ({ juce: window.__posted.juce.slice(), keys: window.__posted.keys.slice() }));

describe('the native channel', () => {
  test('is there before the page runs, names the platform, and posts events as JSON text', async () => {
    const { page, context, errors } = await open();
    const r = await page.evaluate(() => {
      window.__JUCE__.backend.emitEvent('bw', { t: 'set', id: 'gain', v: 3 });
      window.__JUCE__.backend.emitEvent('bw', 'text');
      return { platform: window.__JUCE__.initialisationData.__juce__platform, keys: Object.keys(window.__JUCE__).sort() };
    });
    assert.deepEqual(r.platform, ['linux']);
    assert.deepEqual(r.keys, ['backend', 'initialisationData', 'postMessage']);
    assert.deepEqual((await posted(page)).juce,
      ['{"eventId":"bw","payload":{"t":"set","id":"gain","v":3}}', '{"eventId":"bw","payload":"text"}']);
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('calls listeners in the order added, past one that throws, until removed', async () => {
    const { page, context } = await open();
    const r = await page.evaluate(() => {
      const b = window.__JUCE__.backend;
      const heard = [];
      const first = b.addEventListener('x', (d) => heard.push(['first', d]));
      b.addEventListener('x', () => { throw new Error('listener failed'); });
      b.addEventListener('x', (d) => heard.push(['third', d]));
      b.addEventListener('y', (d) => heard.push(['y', d]));
      b.emitByBackend('x', '{"v":2}');
      b.removeEventListener(first);
      for (const bad of [null, undefined, [], ['x'], 'x', ['nobody', 0], ['x', 99]]) b.removeEventListener(bad);
      b.emitByBackend('x', '[1]');
      b.emitByBackend('nobody', '{}');
      return heard;
    });
    assert.deepEqual(r, [['first', { v: 2 }], ['third', { v: 2 }], ['third', [1]]]);
    await context.close();
  });
});

describe('the keyboard', () => {
  test('is asked for when a control takes focus, again on a press on it, and given back when none has it', async () => {
    const { page, context } = await open();
    await page.click('#b');
    assert.deepEqual((await posted(page)).keys, ['take']);
    await page.click('#b');   // already focused: no focusin, the press asks again
    assert.deepEqual((await posted(page)).keys, ['take', 'take']);
    await page.evaluate(() => document.getElementById('b').blur());
    assert.deepEqual((await posted(page)).keys, ['take', 'take', 'give']);
    await page.click('#plain');   // nothing focusable: no request
    assert.deepEqual((await posted(page)).keys, ['take', 'take', 'give']);
    await page.click('#field');
    await page.click('#b');   // focus moves between controls: taken again, never given in between
    assert.deepEqual((await posted(page)).keys, ['take', 'take', 'give', 'take', 'take']);
    await context.close();
  });

  // The face kit marks the control the keyboard reached with data-bw-keys (WebKitGTK matches no
  // :focus-visible on a button reached with Tab, Chromium does: the mark, not the engine, decides).
  // The mark is set here as the kit sets it; key events made in the page check the rule alone.
  test('Space and Enter leave an unmarked control for the host, and press one the kit marked', async () => {
    const { page, context } = await open();
    const cases = [
      { reach: 'click', key: ' ', stays: false },
      { reach: 'click', key: 'Enter', stays: false },
      { reach: 'click', key: 'a', stays: true },
      { reach: 'click', mark: true, key: ' ', stays: true },   // a list the mouse opened
      { reach: 'tab', key: ' ', stays: false },                // no mark: :focus-visible does not count
      { reach: 'tab', mark: true, key: ' ', stays: true },
      { reach: 'tab', mark: true, key: 'Enter', stays: true },
      { reach: 'field', key: ' ', stays: true },
    ];
    for (const c of cases) {
      const id = c.reach === 'field' ? 'field' : 'b';
      if (c.reach === 'tab') {
        await page.focus('#field');
        await page.keyboard.press('Shift+Tab');
      } else {
        await page.click('#' + id);
      }
      const r = await page.evaluate(([key, mark]) => {
        const a = document.activeElement;
        if (mark) a.setAttribute('data-bw-keys', '');
        const before = a.id;
        a.dispatchEvent(new KeyboardEvent('keydown', { key, bubbles: true, cancelable: true }));
        a.removeAttribute('data-bw-keys');
        return { before, after: document.activeElement.id, lastKeys: window.__posted.keys.at(-1) };
      }, [c.key, !!c.mark]);
      assert.equal(r.before, id, JSON.stringify(c));
      assert.equal(r.after, c.stays ? id : '', JSON.stringify(c));
      if (!c.stays) assert.equal(r.lastKeys, 'give', JSON.stringify(c));
      await page.evaluate(() => document.activeElement.blur());
    }

    await page.evaluate(() => {
      window.__clicks = 0;
      const b = document.getElementById('b');
      b.addEventListener('click', () => window.__clicks++);
      b.addEventListener('focusin', () => b.setAttribute('data-bw-keys', ''));
    });
    for (const key of ['Space', 'Enter']) {
      await page.focus('#field');
      await page.keyboard.press('Shift+Tab');
      await page.keyboard.press(key);
    }
    assert.equal(await page.evaluate(() => window.__clicks), 2);
    await context.close();
});
});
