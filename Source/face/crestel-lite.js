/* Velmora Crestel Lite: the limiter's face.
   Two knobs and the power button come from the Lite kit; this script adds the meters, the
   readouts and the "Thunder peaks" scene, all driven by the engine's meter objects. */
(function () {
  'use strict';

  var MINUS = '\u2212';
  var DASH = '\u2014';

  // Scene geometry, in display pixels and decibels.
  var TOP = 3, BOT = -40, PAD = 18, EDGE = 26, COLW = 4;
  var SLICE_MS = 25;          // one storm column per 25 ms
  var STALE_MS = 500;         // no meter object for this long: the sound has stopped
  var TP_HOLD_MS = 1500;
  var MAX_RATIO = 2.5;        // canvas pixels per display pixel
  var SHOWN_DB = -60;         // meters, their numbers and the true-peak readout show nothing at or below
  var SHOWN_LUFS = -70;       // the loudness readout shows nothing at or below
  var CORNER = 12;            // the scene's corner radius, as its box has it
  var HEAT_FLOOR = 0.001;     // a dying glow this faint is taken as gone (under a tenth of a colour step)
  var LABEL_FONT = '600 8.5px Montserrat, -apple-system, sans-serif';
  var LABEL_RIM = 'rgba(10,9,18,.9)';

  function clamp(v, a, b) { return v < a ? a : v > b ? b : v; }
  function num(x) { return typeof x === 'number' && isFinite(x) ? x : 0; }
  function toDb(v) { return v > 1e-6 ? 20 * Math.log10(v) : -120; }
  /** One decimal, with the true minus sign; a value that rounds to zero prints unsigned. */
  function fix1(v) {
    var s = Math.abs(v).toFixed(1);
    return (v < 0 && s !== '0.0' ? MINUS : '') + s;
  }
  function rng(seed) {
    var s = seed >>> 0;
    return function () {
      s = (Math.imul(1664525, s) + 1013904223) >>> 0;
      return s / 4294967296;
    };
  }

  // ---- meter data ----------------------------------------------------------------------------

  // Filled by every meter object, emptied by every drawn frame.
  var acc = { inPk: 0, outPk: 0, inLvl: 0, gr: 0, tpk: 0, lufsS: -200, n: 0, last: -1e9 };
  // What the face shows, kept from frame to frame.
  var shown = { inDb: -120, outDb: -120, hIn: -120, hOut: -120, gr: 0, heat: 0, tpHold: -120, tpT: 0, lufs: -200 };
  var hostLive = false;   // inside the plug-in: the latest meter object said audio ran
  var preview = null;     // in a browser: the preview sound's handle, when it is there

  /** Takes one meter object into the accumulator. */
  function feed(x) {
    if (!x || typeof x !== 'object' || x.type !== 'meter') return;
    acc.inPk = Math.max(acc.inPk, num(x.inPk));
    acc.outPk = Math.max(acc.outPk, num(x.outPk));
    acc.inLvl = Math.max(acc.inLvl, num(x.inLvl));
    acc.gr = Math.max(acc.gr, Math.max(num(x.gr), 0) + Math.max(num(x.clip), 0));
    acc.tpk = Math.max(acc.tpk, num(x.tpk));
    if (typeof x.lufsS === 'number' && isFinite(x.lufsS)) acc.lufsS = x.lufsS;
    acc.n++;
    acc.last = performance.now();
    wake();
  }

  function onState(d) {
    if (d && typeof d.ui === 'string') takeSaved(d.ui);
    var x = d && d.x;
    var was = hostLive;
    hostLive = !!(x && typeof x === 'object' && x.type === 'meter' && x.live === true);
    // A message without figures moves nothing, unless it says the sound has just stopped; a
    // changed setting asks for its frame through the kit.
    if (hostLive) feed(x);
    else if (was) wake();
  }

  // ---- the kit ------------------------------------------------------------------------------

  var kit = BWLite.init({
    id: 'crestel-lite',
    name: 'Crestel',
    tagline: 'Limiter \u00b7 Lite',
    full: 'Velmora Crestel: five styles, lookahead, release and stereo link, BS.1770 loudness metering',
    params: [
      { id: 'gain', label: 'Gain', min: 0, max: 24, def: 6, unit: 'dB',
        fmt: function (v) { return (v < 0 ? '' : '+') + fix1(v) + ' dB'; } },
      { id: 'ceiling', label: 'Ceiling', min: -12, max: 0, def: -1, unit: 'dB',
        fmt: function (v) { return fix1(v) + ' dB'; } },
    ],
    onChange: function () { postSettings(); sceneDue = true; wake(true); },
    onState: onState,
  });
  var HOST = kit.HOST;

  var $ = function (id) { return document.getElementById(id); };
  var mIn = $('mIn'), mGr = $('mGr'), mOut = $('mOut');
  var nIn = $('nIn'), nGr = $('nGr'), nOut = $('nOut'), rTp = $('rTp'), rLu = $('rLu');
  var canvas = $('scene');
  var ctx = canvas.getContext('2d');

  function setText(node, s) { if (node.textContent !== s) node.textContent = s; }

  // ---- browser preview -----------------------------------------------------------------------

  // The Lite's fixed settings of the full engine, with its own three on top.
  function fullSettings() {
    return {
      style: 'transparent', look: 1.5, attack: 100, release: 150, link: 100, out: 0,
      auto: true, tp: true, match: false, mix: 100,
      gain: kit.v.gain, ceiling: kit.v.ceiling, bypass: !!kit.v.bypass,
    };
  }
  function postSettings() {
    if (!preview || typeof preview.post !== 'function' || !preview.node) return;
    try { preview.post({ type: 'state', state: fullSettings() }); } catch (e) { /* engine not up */ }
  }

  function startPreview() {
    var V = window.Velmora;
    if (HOST || !V || typeof V.preview !== 'function' || typeof window.velmoraWorkletBase !== 'function' ||
        typeof window.velmoraCrestelMath !== 'function' || typeof window.velmoraCrestelWorklet !== 'function') {
      return; // no preview sound on this page: the face runs silent
    }
    var slot = $('liteStatus');
    if (!slot) return;
    var el = V.el;
    var play = el('button', 'liteBtn', 'Play');
    play.type = 'button'; play.id = 'play';
    var source = el('select', 'liteBtn');
    source.id = 'source';
    source.setAttribute('aria-label', 'Sound');
    [['loop', 'Drum loop'], ['pink', 'Pink noise'], ['file', 'Audio file\u2026']].forEach(function (p) {
      var o = el('option', '', p[1]);
      o.value = p[0];
      source.appendChild(o);
    });
    var status = el('span', '', 'Press Play');
    status.id = 'status';
    var monitor = el('input', 'mon');
    monitor.type = 'range'; monitor.id = 'monitor'; monitor.min = '-60'; monitor.max = '0'; monitor.value = '-12';
    monitor.setAttribute('aria-label', 'Monitor level');
    var file = el('input', '');
    file.type = 'file'; file.id = 'audioFile'; file.accept = 'audio/*'; file.hidden = true;
    slot.textContent = '';
    [play, source, status, monitor, file].forEach(function (n) { slot.appendChild(n); });

    var code = 'const B=(' + String(window.velmoraWorkletBase) + ')();const M=(' + String(window.velmoraCrestelMath) +
      ')();(' + String(window.velmoraCrestelWorklet) + ')(B,M);';
    preview = V.preview({
      code: code,
      name: 'velmora-crestel',
      els: { source: source, play: play, monitor: monitor, status: status, file: file },
      onMessage: function (d) {
        if (d && d.type === 'fault') status.textContent = 'Audio engine recovered: ' + String(d.message);
        else feed(d);
      },
      onReady: function (a) { if (a) preview = a; postSettings(); },
    });
  }

  // ---- the scene's fixed parts ---------------------------------------------------------------

  var W = 0, H = 0, ratio = 1;
  var cols = 8;
  var hIn, hOut, hGr, head = 0;          // storm history ring, newest at head - 1
  var back, basalt, lit, ridgeLine, mist; // layers drawn once per size
  var peaks, rough, summits;
  var frontTop = 0;                       // the range's band: nothing of it lies above this y
  var fronts = {};                        // the range in front, one band per heat step (below)

  function yOf(d) { return PAD + (TOP - clamp(d, -50, TOP)) / (TOP - BOT) * (H - PAD); }

  function layer() {
    var c = document.createElement('canvas');
    c.width = Math.max(1, Math.round(W * ratio));
    c.height = Math.max(1, Math.round(H * ratio));
    var g = c.getContext('2d');
    g.setTransform(ratio, 0, 0, ratio, 0, 0);
    return { c: c, g: g };
  }

  function makePeaks() {
    var r = rng(41);
    peaks = [
      { x: 0.27, h: 0.36 * H, w: 0.13, lean: 1 },
      { x: 0.73, h: 0.34 * H, w: 0.12, lean: 1.05 },
    ];
    [0.04, 0.13, 0.41, 0.5, 0.59, 0.86, 0.97].forEach(function (x) {
      peaks.push({ x: x + (r() * 2 - 1) * 0.015, h: (0.12 + 0.13 * r()) * H, w: 0.05 + 0.05 * r(), lean: 0.75 + 0.5 * r() });
    });
    rough = new Float32Array(601);
    var f = 0;
    for (var i = 0; i < 601; i++) { f = 0.6 * f + (r() - 0.5); rough[i] = f; }
  }
  function peakH(p, x) {
    var d = x - p.x;
    var k = Math.abs(d) / (p.w * (d < 0 ? p.lean : 2 - p.lean));
    return k < 1 ? p.h * Math.pow(1 - k, 1.15) : 0;
  }
  function ridgeH(x) {
    var best = 0;
    for (var i = 0; i < peaks.length; i++) best = Math.max(best, peakH(peaks[i], x));
    return best;
  }
  function groundY(h, x) {
    var f = rough[clamp(Math.round(600 * x), 0, 600)];
    return H - h - f * (0.5 + h / (0.4 * H)) * 2.2;
  }
  function ridgeY(x) { return groundY(ridgeH(x), x); }

  function ridgePath(g) {
    g.beginPath();
    g.moveTo(0, H + 1);
    for (var px = 0; px <= W; px += 2) g.lineTo(px, ridgeY(px / W));
    g.lineTo(W, ridgeY(1));
    g.lineTo(W, H + 1);
    g.closePath();
  }

  function drawBack() {
    back = layer();
    var g = back.g;
    var sky = g.createLinearGradient(0, 0, 0, H);
    sky.addColorStop(0, '#0c0b18');
    sky.addColorStop(0.55, '#1b1830');
    sky.addColorStop(1, '#2c2442');
    g.fillStyle = sky;
    g.fillRect(0, 0, W, H);
    // Eleven flat cloud banks across the top quarter.
    var r = rng(5);
    for (var i = 0; i < 11; i++) {
      var cx = (i + 0.2 + 0.6 * r()) / 11 * W, cy = (0.05 + 0.18 * r()) * H;
      var rx = (0.07 + 0.09 * r()) * W, ry = 2.5 + 4 * r();
      g.fillStyle = 'rgba(150,138,200,' + (0.05 + 0.05 * r()).toFixed(3) + ')';
      g.beginPath(); g.ellipse(cx, cy, rx, ry, 0, 0, Math.PI * 2); g.fill();
      g.beginPath(); g.ellipse(cx + rx * 0.2, cy - ry * 0.4, rx * 0.55, ry * 0.6, 0, 0, Math.PI * 2); g.fill();
    }
    // A pale far range around two thirds down.
    r = rng(77);
    var far = [], h = 0;
    for (var k = 0; k <= 48; k++) { h = 0.55 * h + (r() - 0.5) * 0.09 * H; far.push(0.66 * H + h - Math.sin(k / 48 * Math.PI * 3) * 0.025 * H); }
    var fg = g.createLinearGradient(0, 0.55 * H, 0, H);
    fg.addColorStop(0, 'rgba(120,108,170,.34)');
    fg.addColorStop(1, 'rgba(60,52,96,.2)');
    g.fillStyle = fg;
    g.beginPath();
    g.moveTo(0, H);
    for (k = 0; k <= 48; k++) g.lineTo(k / 48 * W, far[k]);
    g.lineTo(W, H);
    g.closePath();
    g.fill();
  }

  function drawMountains() {
    basalt = layer(); lit = layer(); ridgeLine = layer();
    var g = basalt.g;
    var rock = g.createLinearGradient(0, 0.55 * H, 0, H);
    rock.addColorStop(0, '#1a1724');
    rock.addColorStop(1, '#09080d');
    g.fillStyle = rock;
    ridgePath(g);
    g.fill();

    // Each peak's storm-facing (left) flank, kept inside the range.
    g = lit.g;
    g.save();
    ridgePath(g);
    g.clip();
    peaks.forEach(function (p) {
      var left = p.x - p.w * p.lean, top = H - p.h;
      var face = g.createLinearGradient(0, top, 0, H);
      face.addColorStop(0, 'rgba(196,176,255,.85)');
      face.addColorStop(1, 'rgba(120,100,190,0)');
      g.fillStyle = face;
      g.beginPath();
      g.moveTo(left * W, H + 1);
      for (var s = 0; s <= 24; s++) {
        var x = left + (p.x - left) * s / 24;
        g.lineTo(x * W, groundY(peakH(p, x), x));
      }
      g.lineTo((p.x + p.w * (2 - p.lean) * 0.18) * W, H + 1);
      g.closePath();
      g.fill();
    });
    g.restore();

    g = ridgeLine.g;
    g.strokeStyle = 'rgba(206,190,255,1)';
    g.lineWidth = 1;
    g.beginPath();
    for (var px = 0; px <= W; px += 2) {
      if (px === 0) g.moveTo(px, ridgeY(0)); else g.lineTo(px, ridgeY(px / W));
    }
    g.stroke();

    summits = [0.27, 0.73].map(function (x) { return { x: Math.round(x * W) + 0.5, y: ridgeY(x) }; });
    // The band holding the range, its ridge line and the shrines on the summits (19 px tall).
    var top = H;
    for (px = 0; px <= W; px += 2) top = Math.min(top, ridgeY(px / W));
    summits.forEach(function (s) { top = Math.min(top, s.y + 2 - 19); });
    frontTop = clamp(Math.floor(top) - 2, 0, H);
    fronts = {};
  }

  // The range in front of the storm and its shrines, as one layer per heat step: the lit faces,
  // the ridge line and the lintels brighten with the heat. Steps of 1/16 move an opacity by at
  // most 0.0125, about two colour steps on the brightest line; a frame draws one band instead of
  // three whole layers and the shrines.
  var HEAT_STEPS = 16;
  function front(heat) {
    var q = Math.round(clamp(heat, 0, 1) * HEAT_STEPS);
    var f = fronts[q];
    if (f) return f;
    var h = q / HEAT_STEPS;
    var c = document.createElement('canvas');
    c.width = Math.max(1, Math.round(W * ratio));
    c.height = Math.max(1, Math.round(H * ratio) - Math.round(frontTop * ratio));
    var g = c.getContext('2d');
    var sy = Math.round(frontTop * ratio);
    [[basalt, 1], [lit, 0.2 + 0.25 * h], [ridgeLine, 0.22 + 0.4 * h]].forEach(function (l) {
      g.globalAlpha = l[1];
      g.drawImage(l[0].c, 0, sy, c.width, c.height, 0, 0, c.width, c.height);
    });
    g.globalAlpha = 1;
    g.setTransform(ratio, 0, 0, ratio, 0, -sy);
    summits.forEach(function (s) {
      var mx = s.x, base = s.y + 2;
      g.fillStyle = '#2c2738';
      g.fillRect(mx - 10, base - 15, 6, 15);
      g.fillRect(mx + 4, base - 15, 6, 15);
      g.fillRect(mx - 15, base - 19, 30, 4);
      g.fillStyle = 'rgba(206,190,255,.14)';
      g.fillRect(mx - 10, base - 15, 1, 15);
      g.fillRect(mx + 4, base - 15, 1, 15);
      g.fillStyle = 'rgba(206,190,255,' + (0.25 + 0.4 * h).toFixed(3) + ')';
      g.fillRect(mx - 15, base - 19, 30, 1);
    });
    f = fronts[q] = { c: c, top: sy / ratio };
    return f;
  }

  function drawMist() {
    mist = document.createElement('canvas');
    mist.width = 128; mist.height = 32;
    var g = mist.getContext('2d');
    g.setTransform(1, 0, 0, 0.25, 0, 0);
    var rg = g.createRadialGradient(64, 64, 0, 64, 64, 64);
    rg.addColorStop(0, 'rgba(170,150,235,1)');
    rg.addColorStop(1, 'rgba(170,150,235,0)');
    g.fillStyle = rg;
    g.fillRect(0, 0, 128, 128);
  }

  function makeHistory() {
    var n = Math.max(8, Math.floor((W - 2 * EDGE) / COLW) + 1);
    var a = new Float32Array(n).fill(-120), b = new Float32Array(n).fill(-120), c = new Float32Array(n);
    if (hIn) { // keep the newest part of the storm across a resize
      var m = Math.min(n, cols);
      for (var i = 0; i < m; i++) {
        var src = (head - m + i + cols) % cols;
        a[n - m + i] = hIn[src]; b[n - m + i] = hOut[src]; c[n - m + i] = hGr[src];
      }
    }
    hIn = a; hOut = b; hGr = c; cols = n; head = 0;
  }

  function faceZoom() {
    var app = $('app');
    var z = app ? parseFloat(getComputedStyle(app).zoom) : 1;
    return z > 0 && isFinite(z) ? z : 1;
  }

  /** Sizes the canvas to its display size at the window scale, and redraws the fixed layers. */
  function resize() {
    var box = canvas.parentNode;
    var w = box ? box.clientWidth : 0, h = box ? box.clientHeight : 0;
    if (!(w > 0 && h > 0)) return;
    // Whole pixels, never a share of the box: a canvas sized by percentages is laid out (and
    // repainted whole) with every change elsewhere on the face.
    if (canvas.style.width !== w + 'px') canvas.style.width = w + 'px';
    if (canvas.style.height !== h + 'px') canvas.style.height = h + 'px';
    var r = Math.min(MAX_RATIO, (window.devicePixelRatio || 1) * faceZoom());
    var pw = Math.round(w * r), ph = Math.round(h * r);
    if (w === W && h === H && r === ratio && canvas.width === pw && canvas.height === ph) return;
    var sizeChanged = w !== W || h !== H;
    W = w; H = h; ratio = r;
    canvas.width = pw; canvas.height = ph;
    if (sizeChanged || !peaks) { makePeaks(); makeHistory(); }
    drawBack();
    drawMountains();
    if (!mist) drawMist();
    heatCache = {};
    repaint();
  }

  // ---- frame scheduling ----------------------------------------------------------------------

  // Frames run only while something on the face can still move. Whatever may change the picture
  // (a state message, a meter object, a control, a resize, a font arriving) asks for one.
  // Inside the plug-in the window paints in software, and what a frame costs is mostly the area
  // the web engine repaints: there frames in motion come at the pace of the animation mode, and
  // the scene and the meters take turns, so a frame repaints either the scene or the plate, never
  // the box around both. The ballistics and the storm run on every frame (on the time between
  // frames, so they keep their speed); input still draws at the next frame. A browser draws at its
  // display's rate, everything on every frame, unless the Light mode is chosen.
  //   full:  20 frames a second, the scene on every second one (10 a second), the meters between
  //   light: 10 frames a second, the scene on every fourth one (2.5 a second), the meters between
  var PACE = {
    full: { ms: 50, scene: 2 },
    light: { ms: 100, scene: 4 },
    display: { ms: 0, scene: 1 },
  };
  var pace = HOST ? PACE.full : PACE.display;
  var LEAD_MS = 8;       // a paced frame is asked for this early, so it lands on the display's frame
  var pending = false;   // an animation frame is requested
  var timer = 0;         // a paced frame waits for its time
  var lastFrame = -1e9;  // when the latest frame ran
  var turn = 0;          // frames since the scene was last drawn
  var sceneDue = true;   // the scene must be drawn at the next frame (a setting or the size changed)
  var drawnKey = null;   // what a canvas drawn at rest shows; null after a frame in motion
  var motionT = 0;       // the scene's own clock (mist drift, puff sway), in ms: runs only while frames
                         // run, so the mist stands still while the face is at rest

  function request() {
    if (pending) return;
    pending = true;
    requestAnimationFrame(frame);
  }
  /** Asks for a frame: at once when `now` (input), otherwise no sooner than the pace allows. */
  function wake(now) {
    if (pending || (timer && !now)) return;
    if (timer) { clearTimeout(timer); timer = 0; }
    var wait = now ? 0 : lastFrame + (pace ? pace.ms : 0) - LEAD_MS - performance.now();
    if (wait <= 0) request();
    else timer = setTimeout(function () { timer = 0; request(); }, wait);
  }
  /** Draws the scene at the next frame even when nothing in it moved (the canvas was cleared). */
  function repaint() {
    drawnKey = null;
    sceneDue = true;
    wake(true);
  }

  // ---- animation mode ----------------------------------------------------------------------

  // Light: the meters and readouts stay live at a lower rate and the scene moves much less often;
  // every still frame is the same as in the full mode. Chosen in the size menu and kept with the
  // plug-in's state (in the face's saved text; a state without it opens in the full mode), or in
  // the browser's storage; with no choice made, a system asking for reduced motion gets Light.
  var MOTION_KEY = 'crestel-lite.motion';
  var chosen = null;     // 'light', 'full', or null (no choice made)
  var reduced = null;    // the system's reduced-motion query, when there is one
  try { reduced = window.matchMedia ? window.matchMedia('(prefers-reduced-motion: reduce)') : null; } catch (e) { reduced = null; }
  var menu = $('winSize'), lightItem = null, menuSize = menu ? menu.value : '1';

  function lightOn() { return chosen ? chosen === 'light' : !!(reduced && reduced.matches); }

  function applyMotion() {
    var light = lightOn();
    var next = light ? PACE.light : HOST ? PACE.full : PACE.display;
    if (lightItem) {
      lightItem.text((light ? '\u2713 ' : '') + 'Light animation');
      lightItem.checked(light);
    }
    if (next === pace) return;
    pace = next;
    tellPace();
    sceneDue = true;
    wake(true);
  }
  /** Asks the plug-in for state messages at the pace of the frames: more would show nothing new. */
  function tellPace() {
    if (HOST && typeof BWHost.pace === 'function') BWHost.pace(pace.ms);
  }

  /** Takes the face's saved text from the plug-in: a motion choice in it, or none. */
  function takeSaved(text) {
    var u = null;
    try { u = text ? JSON.parse(text) : null; } catch (e) { u = null; }
    var m = u && typeof u === 'object' ? u.motion : null;
    chosen = m === 'light' || m === 'full' ? m : null;
    applyMotion();
  }

  function choose(light) {
    chosen = light ? 'light' : 'full';
    if (HOST) BWHost.saveUi(JSON.stringify({ motion: chosen }));
    else {
      try { window.localStorage.setItem(MOTION_KEY, chosen); } catch (e) { /* choice stays unsaved */ }
    }
    applyMotion();
  }

  if (!HOST) {
    try {
      var saved = window.localStorage.getItem(MOTION_KEY);
      if (saved === 'light' || saved === 'full') chosen = saved;
    } catch (e) { /* no storage: no choice made */ }
  }
  if (menu && menu.bwList) {
    // Under the sizes (the kit's list shows only the size chosen, so the entry does not widen it).
    lightItem = menu.bwList.add('light', 'Light animation');
    // The window script takes the sizes; this entry toggles the mode and leaves the size shown.
    menu.addEventListener('change', function () {
      if (menu.value !== 'light') { menuSize = menu.value; return; }
      menu.value = menuSize;
      choose(!lightOn());
    });
  }
  if (reduced) {
    var follow = function () { applyMotion(); };
    if (reduced.addEventListener) reduced.addEventListener('change', follow);
    else if (reduced.addListener) reduced.addListener(follow);
  }
  applyMotion();
  tellPace();

  // ---- per frame -----------------------------------------------------------------------------

  var prevT = null, sliceT = 0;
  var slice = { lvl: -120, out: -120, gr: 0 };
  var work1 = new Float32Array(0), work2 = new Float32Array(0), workY = new Float32Array(0);
  var heatCache = {}, heatRod = 0;

  function push(lvl, out, gr) {
    hIn[head] = lvl; hOut[head] = out; hGr[head] = gr;
    head = (head + 1) % cols;
  }
  function hist(ring, i) { return ring[(head + i) % cols]; } // i = 0 oldest … cols - 1 newest
  function taper(i) { return clamp(Math.min(i, cols - 1 - i) / 10, 0, 1); }

  function ensureWork() {
    if (work1.length !== cols) {
      work1 = new Float32Array(cols); work2 = new Float32Array(cols); workY = new Float32Array(cols);
    }
  }

  // One cloud: loudest of five neighbours, capped, averaged over seven; tapered at both ends.
  function cloud(ring, capDb, clipTop, fillTop, fillBottom, rim, t) {
    ensureWork();
    var i, k;
    for (i = 0; i < cols; i++) {
      var m = -120;
      for (k = i - 2; k <= i + 2; k++) if (k >= 0 && k < cols) m = Math.max(m, hist(ring, k));
      work1[i] = Math.min(m, capDb);
    }
    for (i = 0; i < cols; i++) {
      var s = 0, c = 0;
      for (k = i - 3; k <= i + 3; k++) if (k >= 0 && k < cols) { s += work1[k]; c++; }
      var hgt = Math.max(0, H - yOf(s / c)) * taper(i);
      work2[i] = hgt;
      workY[i] = H - hgt;
    }
    ctx.save();
    ctx.beginPath();
    ctx.rect(0, clipTop, W, H - clipTop);
    ctx.clip();
    var grad = ctx.createLinearGradient(0, clipTop, 0, H);
    grad.addColorStop(0, fillTop);
    grad.addColorStop(1, fillBottom);
    ctx.fillStyle = grad;
    ctx.beginPath();
    var x0 = EDGE, xl = EDGE + (cols - 1) * COLW;
    ctx.moveTo(x0, H);
    ctx.lineTo(x0, workY[0]);
    for (i = 0; i < cols - 1; i++) {
      var xa = EDGE + i * COLW;
      ctx.quadraticCurveTo(xa, workY[i], xa + COLW / 2, (workY[i] + workY[i + 1]) / 2);
    }
    ctx.lineTo(xl, workY[cols - 1]);
    ctx.lineTo(xl, H);
    ctx.closePath();
    for (i = 0; i < cols; i += 3) {
      if (work2[i] < 8) continue;
      var rad = 8 + work2[i] / 10;
      var cx = EDGE + i * COLW, cy = workY[i] + rad * 0.72 + Math.sin(t / 900 + i * 0.7) * 1.5;
      ctx.moveTo(cx + rad, cy);
      ctx.arc(cx, cy, rad, 0, Math.PI * 2);
    }
    ctx.fill();
    ctx.strokeStyle = rim;
    ctx.lineWidth = 1;
    ctx.beginPath();
    ctx.moveTo(x0, workY[0]);
    for (i = 0; i < cols - 1; i++) {
      var xb = EDGE + i * COLW;
      ctx.quadraticCurveTo(xb, workY[i], xb + COLW / 2, (workY[i] + workY[i + 1]) / 2);
    }
    ctx.lineTo(xl, workY[cols - 1]);
    ctx.stroke();
    ctx.restore();
  }

  function heatStyle(rodY, q) {
    if (heatRod !== rodY) { heatCache = {}; heatRod = rodY; }
    var s = heatCache[q];
    if (s) return s;
    var hot = q / 32;
    var col = '240,' + Math.round(120 + 60 * hot) + ',' + Math.round(60 + 40 * hot);
    var halo = ctx.createLinearGradient(0, rodY - 8, 0, rodY + 8);
    halo.addColorStop(0, 'rgba(' + col + ',0)');
    halo.addColorStop(0.5, 'rgba(' + col + ',' + (0.4 * hot).toFixed(3) + ')');
    halo.addColorStop(1, 'rgba(' + col + ',0)');
    var core = 'rgba(255,' + Math.round(150 + 50 * hot) + ',' + Math.round(90 + 50 * hot) + ',' + (0.6 * hot).toFixed(3) + ')';
    s = heatCache[q] = { halo: halo, core: core };
    return s;
  }

  function drawScene(t) {
    if (!W) return;
    var heat = shown.heat;
    var ceiling = kit.v.ceiling;
    var rodY = Math.round(yOf(ceiling)) + 0.5;
    ctx.setTransform(ratio, 0, 0, ratio, 0, 0);
    ctx.globalAlpha = 1;
    ctx.globalCompositeOperation = 'source-over';

    // 1. sky, cloud banks, far range
    ctx.drawImage(back.c, 0, 0, W, H);

    // 2. the storm's glow down to the rod
    if (heat > 0.01) {
      var glow = ctx.createLinearGradient(0, 0, 0, rodY);
      glow.addColorStop(0, 'rgba(150,120,230,0)');
      glow.addColorStop(1, 'rgba(150,120,230,' + (0.16 * heat).toFixed(3) + ')');
      ctx.fillStyle = glow;
      ctx.fillRect(0, 0, W, rodY);
    }

    // 3. the storm reaching the limiter, then what it lets out
    cloud(hIn, TOP, PAD, 'rgba(112,92,178,.44)', 'rgba(60,48,110,0)', 'rgba(190,170,255,.28)', t);
    cloud(hOut, ceiling, rodY + 2.5, 'rgba(226,218,255,.55)', 'rgba(120,104,200,.03)', 'rgba(240,236,255,.75)', t);

    // 4. masts with their insulators and clamps
    summits.forEach(function (s) {
      var mx = s.x;
      var bronze = ctx.createLinearGradient(mx - 1.5, 0, mx + 1.5, 0);
      bronze.addColorStop(0, '#5a3c1c');
      bronze.addColorStop(0.5, '#c89d62');
      bronze.addColorStop(1, '#5a3c1c');
      ctx.fillStyle = bronze;
      ctx.fillRect(mx - 1.5, rodY, 3, s.y + 6 - rodY);
      ctx.fillStyle = '#17120f';
      ctx.fillRect(mx - 3.5, rodY + 10, 7, 5);
      ctx.fillStyle = 'rgba(255,230,200,.18)';
      ctx.fillRect(mx - 3.5, rodY + 10, 7, 1);
      ctx.fillStyle = '#a97a45';
      ctx.fillRect(mx - 4, rodY - 3, 8, 6);
    });

    // 5. the rod and its finials
    var copper = ctx.createLinearGradient(0, rodY - 1.5, 0, rodY + 1.5);
    copper.addColorStop(0, '#f2c592');
    copper.addColorStop(0.5, '#b8713d');
    copper.addColorStop(1, '#5e3215');
    ctx.fillStyle = copper;
    ctx.fillRect(EDGE, rodY - 1.5, W - 2 * EDGE, 3);
    ctx.fillStyle = '#b88a52';
    ctx.beginPath();
    ctx.arc(EDGE, rodY, 3, 0, Math.PI * 2);
    ctx.moveTo(W - EDGE + 3, rodY);
    ctx.arc(W - EDGE, rodY, 3, 0, Math.PI * 2);
    ctx.fill();

    // 6. the rod's heat where the limiter took something
    ensureWork();
    var i, k;
    for (i = 0; i < cols; i++) {
      var took = 0;
      for (k = i - 2; k <= i + 2; k++) if (k >= 0 && k < cols) took = Math.max(took, hist(hGr, k));
      work1[i] = took;
    }
    ctx.globalCompositeOperation = 'lighter';
    for (i = 0; i < cols; i++) {
      var sum = 0, c = 0;
      for (k = i - 4; k <= i + 4; k++) if (k >= 0 && k < cols) { sum += work1[k]; c++; }
      var hot = clamp(sum / c / 6, 0, 1) * taper(i);
      if (hot < 0.02) continue;
      var st = heatStyle(rodY, Math.max(1, Math.round(hot * 32)));
      var x = EDGE + i * COLW - COLW / 2;
      ctx.fillStyle = st.halo;
      ctx.fillRect(x, rodY - 8, COLW, 16);
      ctx.fillStyle = st.core;
      ctx.fillRect(x, rodY - 1, COLW, 2);
    }
    ctx.globalCompositeOperation = 'source-over';

    // 7. mist drifting through the valleys
    ctx.globalAlpha = 0.07 + 0.08 * heat;
    for (i = 0; i < 7; i++) {
      var span = W + 260;
      var mxp = ((i * 0.37 * span + t * (0.004 + 0.0015 * (i % 3))) % span) - 130;
      var my = 0.8 * H + ((i * 13) % 7 - 3) * 3;
      ctx.drawImage(mist, mxp - 110, my - 10, 220, 20);
    }

    // 8, 9. the range in front of the storm, with a storm shrine on each mast summit
    ctx.globalAlpha = 1;
    var fr = front(heat);
    ctx.setTransform(1, 0, 0, 1, 0, 0);
    ctx.drawImage(fr.c, 0, Math.round(fr.top * ratio));
    ctx.setTransform(ratio, 0, 0, ratio, 0, 0);

    // 10. engraved labels above the rod
    ctx.font = LABEL_FONT;
    ctx.textBaseline = 'alphabetic';
    ctx.textAlign = 'left';
    label('CEILING  ' + fix1(ceiling) + ' dB', EDGE + 4, rodY - 9, '#e0965a');
    ctx.textAlign = 'right';
    if (kit.v.bypass) label('BYPASSED', W - EDGE - 4, rodY - 9, '#b08a55');
    else label('HELD  ' + (shown.gr > 0.05 ? fix1(-shown.gr) : '0.0') + ' dB', W - EDGE - 4, rodY - 9, '#cbbff0');

    // 11. the chassis past the rounded corners (the scene's box no longer clips the canvas)
    drawCorners();
  }

  /** One engraved label, cut into a dark rim of the night sky: it reads at 4.5:1 and more over
      whatever of the storm stands behind it. */
  function label(t, x, y, colour) {
    ctx.lineJoin = 'round';
    ctx.lineWidth = 3;
    ctx.strokeStyle = LABEL_RIM;
    ctx.strokeText(t, x, y);
    ctx.fillStyle = colour;
    ctx.fillText(t, x, y);
  }

  /** Clears the canvas past the scene's rounded corners, where the chassis shows. */
  function drawCorners() {
    var r = CORNER;
    ctx.globalCompositeOperation = 'destination-out';
    ctx.fillStyle = '#000';
    ctx.beginPath();
    ctx.rect(0, 0, W, H);
    ctx.moveTo(r, 0);
    ctx.arc(W - r, r, r, -Math.PI / 2, 0);
    ctx.arc(W - r, H - r, r, 0, Math.PI / 2);
    ctx.arc(r, H - r, r, Math.PI / 2, Math.PI);
    ctx.arc(r, r, r, Math.PI, Math.PI * 1.5);
    ctx.closePath();
    ctx.fill('evenodd');
    ctx.globalCompositeOperation = 'source-over';
  }

  // A storm column with nothing in it: both clouds have no height there and the rod no heat.
  function quietColumn(lvl, out, gr) { return lvl <= BOT && out <= BOT && gr === 0; }

  /** True when nothing on the face can change without new input: meters and readouts empty,
      no glow, no storm in the history or the current slice. */
  function settled() {
    if (!(shown.hIn <= SHOWN_DB && shown.hOut <= SHOWN_DB && shown.gr === 0 && shown.heat === 0 &&
          shown.tpHold <= SHOWN_DB && shown.lufs <= SHOWN_LUFS && quietColumn(slice.lvl, slice.out, slice.gr))) return false;
    if (hIn) for (var i = 0; i < cols; i++) if (!quietColumn(hIn[i], hOut[i], hGr[i])) return false;
    return true;
  }

  function frame() {
    pending = false;
    var now = performance.now();
    lastFrame = now;
    // Up to a quarter second: frames in the Light mode come ten times a second, a little late at times.
    var dt = prevT === null ? 0 : clamp((now - prevT) / 1000, 0, 0.25);
    prevT = now;
    motionT += dt * 1000;

    var active = HOST ? hostLive && now - acc.last < STALE_MS : !!(preview && preview.playing);
    var took = active && acc.n > 0;
    var inDb = took ? toDb(acc.inPk) : -120;
    var outDb = took ? toDb(acc.outPk) : -120;
    var lvl = took ? toDb(acc.inLvl) : -120;
    var tp = took ? toDb(acc.tpk) : -120;
    var gr = took ? acc.gr : 0;
    if (took) shown.lufs = acc.lufsS;
    else if (!active) shown.lufs = -200;
    acc.inPk = acc.outPk = acc.inLvl = acc.gr = acc.tpk = 0;
    acc.lufsS = -200;
    acc.n = 0;

    // Ballistics. When the sound has stopped the meters empty fast (within half a second).
    var fall = active ? 30 : 240, held = active ? 8 : 240, grFall = active ? 18 : 120;
    shown.inDb = inDb > shown.inDb ? inDb : Math.max(inDb, shown.inDb - fall * dt);
    shown.outDb = outDb > shown.outDb ? outDb : Math.max(outDb, shown.outDb - fall * dt);
    shown.hIn = shown.inDb > shown.hIn ? shown.inDb : Math.max(shown.inDb, shown.hIn - held * dt);
    shown.hOut = shown.outDb > shown.hOut ? shown.outDb : Math.max(shown.outDb, shown.hOut - held * dt);
    shown.gr = gr > shown.gr ? gr : Math.max(gr, shown.gr - grFall * dt, 0);
    var target = shown.gr > 0 ? clamp(shown.gr / 6, 0, 1) : 0;
    var rate = shown.gr > 6 * shown.heat ? 14 : 2.2;
    shown.heat += (target - shown.heat) * Math.min(1, dt * rate);
    if (target === 0 && shown.heat < HEAT_FLOOR) shown.heat = 0;

    // An expired hold gives way at the next figures (not on a frame between two meter objects,
    // which would blink the readout) or at once when the sound has stopped.
    if (tp > shown.tpHold || (now - shown.tpT > TP_HOLD_MS && (took || !active))) { shown.tpHold = tp; shown.tpT = now; }

    if (W) {
      slice.lvl = Math.max(slice.lvl, lvl);
      slice.out = Math.max(slice.out, shown.outDb);
      slice.gr = Math.max(slice.gr, shown.gr);
      sliceT += dt * 1000;
      // A frame that spans several slices (frames come 10 or 20 times a second inside the
      // plug-in) gives its figures to each of them: they cover the whole time since the last one.
      var ended = sliceT >= SLICE_MS;
      while (sliceT >= SLICE_MS) {
        sliceT -= SLICE_MS;
        if (active) push(slice.lvl, slice.out, slice.gr); else push(-120, -120, 0);
      }
      if (ended) { slice.lvl = -120; slice.out = -120; slice.gr = 0; }
    }

    // At rest the picture depends only on the size, the settings and the stopped clock: it is
    // drawn once, with the meters, and the frames stop until something asks for the next one.
    if (!settled()) {
      // In motion the scene and the meters take turns (in the full mode inside the plug-in, and
      // in the Light mode); a changed setting draws the scene at once.
      // Sound starting at rest shows on the meters first, the scene a frame later.
      var scene = sceneDue || turn >= pace.scene - 1;
      // (a frame for input or a new size draws both: the box spans them then anyway)
      if (!scene || pace.scene === 1 || sceneDue) showMeters();
      if (scene) {
        drawScene(motionT);
        sceneDue = false;
        turn = 0;
      } else {
        turn++;
      }
      drawnKey = null;
      wake();
      return;
    }
    showMeters();
    prevT = null; // the next frame starts the clocks afresh instead of catching up the pause
    turn = 0;
    var key = [W, H, ratio, kit.v.ceiling, kit.v.bypass, motionT].join(' ');
    if (key !== drawnKey) {
      drawScene(motionT);
      drawnKey = W ? key : null;
    }
    sceneDue = !W;
  }

  /** The meters, their numbers and the readouts, as the shown values have them. */
  function showMeters() {
    kit.meter(mIn, (shown.hIn + 60) / 60);
    kit.meter(mOut, (shown.hOut + 60) / 60);
    kit.meter(mGr, shown.gr / 12);
    setText(nIn, shown.hIn > SHOWN_DB ? fix1(shown.hIn) : DASH);
    setText(nOut, shown.hOut > SHOWN_DB ? fix1(shown.hOut) : DASH);
    setText(nGr, shown.gr > 0.05 ? fix1(-shown.gr) : '0.0');
    setText(rTp, shown.tpHold > SHOWN_DB ? fix1(shown.tpHold) : DASH);
    setText(rLu, shown.lufs > SHOWN_LUFS ? fix1(shown.lufs) : DASH);
  }

  window.addEventListener('resize', resize);
  window.addEventListener('bwwindow', resize);
  // Labels drawn before the fonts arrived are drawn again with them.
  if (document.fonts && document.fonts.addEventListener) document.fonts.addEventListener('loadingdone', repaint);
  resize();
  startPreview();
  wake();
})();
