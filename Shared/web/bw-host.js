/* BWHost: the face's side of the plug-in shell.
   Outside the plug-in it is inert. Inside, it carries the face's commands out on event "bw",
   hands the plug-in's "bwState" messages to the face, and scales the face to the visible area. */
var BWHost = (function () {
  'use strict';

  var J = typeof window.__JUCE__ === 'object' && window.__JUCE__ !== null ? window.__JUCE__ : null;
  var backend = J && J.backend && typeof J.backend === 'object' ? J.backend : null;

  // A plug-in that has just moved a control keeps the face's value this long against echoes.
  var ECHO_MS = 250;
  var MAX_UI = 8000;

  var HOSTED_CSS = [
    'body.hosted{background:#050506}',
    'body.hosted.win{display:block!important;position:fixed;left:0;top:0;overflow:hidden;min-height:0;margin:0}',
    'html:has(body.hosted){overflow:hidden;background:#050506}',
    '[data-bwhost]{zoom:1!important}',
    'body.hosted .std{display:none}',
    '.bwHostHide{visibility:hidden!important}',
    'body.hosted #app{border-radius:0!important}',
    'body.hosted #source,body.hosted #play,body.hosted .mon{display:none!important}',
    // Engines that align blocks by justify-items would centre the face before it is scaled from 0 0.
    'body.hosted.win>[data-bwhost]{justify-self:start;align-self:start}',
  ].join('\n');

  var H = {
    active: !!backend,
    clip: 1,
    touched: {},
    sr: 0,
    started: false,
  };

  var scale = 1;       // current face scale while attached
  var askedZoom = 0;   // last window size asked of the plug-in
  var attached = false;

  function isObject(d) { return typeof d === 'object' && d !== null && !Array.isArray(d); }

  function send(o) {
    if (!H.active) return;
    try { backend.emitEvent('bw', o); } catch (e) { /* no channel: nothing to tell */ }
  }

  /** Sends a parameter value, once the plug-in has spoken. */
  H.set = function (id, v) {
    if (!H.started) return;
    H.touched[id] = performance.now();
    send({ t: 'set', id: String(id), v: v });
  };

  /** Starts (on true) or ends a gesture on a parameter. */
  H.grab = function (id, on) {
    send({ t: 'grab', id: String(id), v: !!on });
  };

  /** Stores the face's own text in the project, once the plug-in has spoken. */
  H.saveUi = function (text) {
    if (!H.started) return;
    send({ t: 'ui', v: String(text).slice(0, MAX_UI) });
  };

  /** Sends a message to the engine; typed arrays travel as plain arrays. */
  H.msg = function (v) {
    var out = v;
    if (isObject(v)) {
      out = {};
      Object.keys(v).forEach(function (k) {
        var x = v[k];
        out[k] = ArrayBuffer.isView(x) && !(x instanceof DataView) ? Array.prototype.slice.call(x) : x;
      });
    }
    send({ t: 'msg', v: out });
  };

  /** Asks for state messages no more often than every `ms` milliseconds (the face's frame pace;
      0 for the plug-in's own rate): a message between two frames would show nothing new. Sent
      once the plug-in has spoken. */
  H.pace = function (ms) {
    var v = Number(ms);
    if (typeof ms !== 'number' || !isFinite(v) || v < 0) return;
    paceMs = Math.round(v);
    tellPace();
  };
  var paceMs = -1, toldPace = -1;
  /** Sends the asked pace once the plug-in has spoken, and again only when it changes. */
  function tellPace() {
    if (!H.started || paceMs < 0 || paceMs === toldPace) return;
    toldPace = paceMs;
    send({ t: 'pace', v: paceMs });
  }

  /** True when the face has not sent this id within the last 250 ms (or never has). */
  H.fresh = function (id) {
    var t = H.touched[id];
    return t === undefined || performance.now() - t > ECHO_MS;
  };

  /** Connects the face: { app, width, height, hide, onState, onUi }. Does nothing outside the plug-in. */
  H.attach = function (o) {
    if (!H.active || attached || !o || !o.app) return;
    attached = true;
    var app = o.app;
    var width = Number(o.width) || app.offsetWidth || 1;
    var height = Number(o.height) || app.offsetHeight || 1;

    var style = document.createElement('style');
    style.id = 'bwHostCss';
    style.textContent = HOSTED_CSS;
    document.head.appendChild(style);
    document.body.classList.add('hosted');

    (o.hide || []).forEach(function (sel) {
      var list;
      try { list = document.querySelectorAll(sel); } catch (e) { return; }
      for (var i = 0; i < list.length; i++) list[i].classList.add('bwHostHide');
    });

    // Scaling is ours from now on: the face reads the true scale and its own zoom writes go nowhere.
    app.style.removeProperty('zoom');
    app.setAttribute('data-bwhost', '');
    Object.defineProperty(app.style, 'zoom', {
      configurable: true,
      enumerable: true,
      get: function () { return String(scale); },
      set: function () {},
    });
    var computed = window.getComputedStyle;
    window.getComputedStyle = function (elt, pseudo) {
      var cs = computed.call(window, elt, pseudo);
      if (elt !== app || pseudo) return cs;
      return new Proxy(cs, {
        get: function (t, k) {
          if (k === 'zoom') return String(scale);
          if (k === 'getPropertyValue') {
            return function (name) { return name === 'zoom' ? String(scale) : t.getPropertyValue(name); };
          }
          var v = t[k];
          return typeof v === 'function' ? v.bind(t) : v;
        },
      });
    };

    function fit() {
      var vw = window.innerWidth * H.clip, vh = window.innerHeight * H.clip;
      var z = Math.min(vw / width, vh / height);
      document.body.style.width = vw + 'px';
      document.body.style.height = vh + 'px';
      if (z > 0.05 && isFinite(z)) {
        scale = z;
        app.style.transformOrigin = '0 0';
        app.style.transform = 'scale(' + z + ')';
      }
    }

    window.addEventListener('bwwindow', function () {
      fit();
      var menu = document.getElementById('winSize');
      var value = menu ? menu.value : '1';
      var size = value === 'fit' ? 1 : (Number(value) || 1);
      if (size !== askedZoom) {
        askedZoom = size;
        send({ t: 'zoom', v: size });
      }
    });
    window.addEventListener('resize', fit);
    if (typeof ResizeObserver === 'function') new ResizeObserver(fit).observe(document.documentElement);

    try {
      backend.addEventListener('bwState', function (d) {
        if (!isObject(d)) return;
        if (typeof d.clip === 'number' && d.clip > 0.2 && d.clip <= 1 && Math.abs(d.clip - H.clip) > 0.004) {
          H.clip = d.clip;
          fit();
        }
        if (typeof d.sr === 'number' && isFinite(d.sr) && d.sr !== 0) H.sr = d.sr;
        try {
          if (typeof d.ui === 'string' && o.onUi) o.onUi(d.ui);
          if (o.onState) o.onState(d);
        } catch (e) { /* one bad message must not stop the stream */ }
        H.started = true;
        tellPace();
      });
    } catch (e) { /* no listener possible: the face runs on its own values */ }

    fit();
    send({ t: 'ready', v: true });
  };

  /** The usual one-knob face: slots A and B of { amt, preset }, bypass; see the family's faces. */
  H.oneKnob = function (o) {
    var S = o.S, count = Math.max(1, o.count | 0), last = {};
    function clamp(v, a, b) { return v < a ? a : v > b ? b : v; }
    function values() {
      var c = S.slots[S.slot];
      var vals = { amount: c.amt, character: c.preset, bypass: S.bypass };
      var more = o.more ? o.more() : null;
      if (more) Object.keys(more).forEach(function (k) { vals[k] = more[k]; });
      return vals;
    }
    function push() {
      var vals = values();
      Object.keys(vals).forEach(function (k) {
        if (vals[k] !== last[k]) { last[k] = vals[k]; H.set(k, vals[k]); }
      });
    }
    function save() {
      var u = { slot: S.slot, slots: S.slots };
      var extra = o.extra ? o.extra() : null;
      if (extra) Object.keys(extra).forEach(function (k) { u[k] = extra[k]; });
      H.saveUi(JSON.stringify(u));
    }
    function onUi(text) {
      var u;
      try { u = JSON.parse(text); } catch (e) { return; }
      if (!isObject(u)) return;
      ['A', 'B'].forEach(function (k) {
        var src = isObject(u.slots) ? u.slots[k] : null, dst = S.slots && S.slots[k];
        if (!isObject(src) || !isObject(dst)) return;
        if (typeof src.amt === 'number' && isFinite(src.amt)) dst.amt = clamp(src.amt, 0, 1);
        var p = Math.round(src.preset);
        if (isFinite(p)) dst.preset = clamp(p, 0, count - 1);
      });
      if (u.slot === 'A' || u.slot === 'B') S.slot = u.slot;
      if (o.restore) o.restore(u);
    }
    function onState(d) {
      var p = isObject(d.p) ? d.p : {}, c = S.slots[S.slot], changed = typeof d.ui === 'string';
      if (typeof p.amount === 'number' && isFinite(p.amount) && H.fresh('amount') && Math.abs(p.amount - c.amt) > 1e-4) {
        c.amt = clamp(p.amount, 0, 1); changed = true;
      }
      if (typeof p.character === 'number' && H.fresh('character') && Math.round(p.character) !== c.preset) {
        var r = Math.round(p.character);
        if (isFinite(r)) { c.preset = clamp(r, 0, count - 1); changed = true; }
      }
      if (typeof p.bypass === 'boolean' && H.fresh('bypass') && p.bypass !== S.bypass) {
        S.bypass = p.bypass; changed = true;
      }
      if (o.take && o.take(p, d)) changed = true;
      if (changed) {
        last = values();
        if (o.paint) o.paint();
      }
    }
    return { push: push, save: save, onUi: onUi, onState: onState };
  };

  return H;
})();
