/* Velmora: the family's small shared face helpers and two stand-alone controls.
   Plain script, one global. The preview sound script hangs itself on this object later. */
var Velmora = (function () {
  'use strict';

  var SVGNS = 'http://www.w3.org/2000/svg';
  var MINUS = '\u2212';

  /** v held to a … b. */
  function clamp(v, a, b) { return v < a ? a : v > b ? b : v; }

  /** A new element with an optional class and text (text only, never markup). */
  function el(tag, cls, text) {
    var e = document.createElement(tag);
    if (cls) e.className = cls;
    if (text !== undefined && text !== null) e.textContent = String(text);
    return e;
  }

  function svg(tag, attrs) {
    var e = document.createElementNS(SVGNS, tag);
    for (var k in attrs) e.setAttribute(k, attrs[k]);
    return e;
  }

  // Printed numbers use the true minus sign; a value that rounds to zero prints unsigned.
  function fixed(v, d) {
    var s = Math.abs(v).toFixed(d);
    return (v < 0 && Number(s) !== 0 ? MINUS : '') + s;
  }

  /** A frequency as text: "2.40 kHz", "12.5 kHz", "440 Hz", "55.0 Hz". */
  function fmtHz(f) {
    if (f >= 1000) return (f / 1000).toFixed(f < 10000 ? 2 : 1) + ' kHz';
    return (f < 100 ? fixed(f, 1) : fixed(f, 0)) + ' Hz';
  }

  /** A level as text: "+3.0 dB", "−6.5 dB"; d decimals (1 when not given). */
  function fmtDb(v, d) {
    if (d === undefined) d = 1;
    var s = fixed(v, d);
    return (s.charAt(0) === MINUS ? '' : '+') + s + ' dB';
  }

  /** Reads "2.4k" as 2400 and "-3.5 dB" as −3.5; anything else is NaN. Accepts the true minus. */
  function parseNum(s) {
    if (s === undefined || s === null) return NaN;
    var t = String(s).trim().toLowerCase().replace(/^\u2212/, '-');
    var m = /^([+-]?(?:\d+\.?\d*|\.\d+))(?:\s*(k))?(?![\d.])/.exec(t);
    if (!m) return NaN;
    var v = parseFloat(m[1]);
    return m[2] ? v * 1000 : v;
  }

  // Angles in degrees, clockwise from straight up.
  function polar(c, r, deg) {
    var a = deg * Math.PI / 180;
    return [c + Math.sin(a) * r, c - Math.cos(a) * r];
  }
  function arcPath(c, r, d0, d1) {
    if (Math.abs(d1 - d0) < 0.01) return '';
    var lo = Math.min(d0, d1), hi = Math.max(d0, d1);
    var p0 = polar(c, r, lo), p1 = polar(c, r, hi);
    return 'M' + p0[0].toFixed(2) + ' ' + p0[1].toFixed(2) + 'A' + r + ' ' + r + ' 0 ' +
      (hi - lo > 180 ? 1 : 0) + ' 1 ' + p1[0].toFixed(2) + ' ' + p1[1].toFixed(2);
  }

  /** A large knob: { label, min, max, value, def, skew, origin, format, onInput }. */
  function knob(o) {
    var min = o.min, max = o.max, isLog = o.skew === 'log' && min > 0;
    var def = isFinite(o.def) ? o.def : isFinite(o.value) ? o.value : min;
    var value = clamp(isFinite(o.value) ? o.value : def, min, max);
    var origin = isFinite(o.origin) ? clamp(o.origin, min, max) : min;
    var enabled = true;
    var fmt = o.format || function (v) { return fixed(v, 1); };
    var C = 61, R = 50, START = -138, SPAN = 276;

    function pos(v) {
      return isLog ? Math.log(v / min) / Math.log(max / min) : (v - min) / (max - min);
    }
    function from(t) {
      t = clamp(t, 0, 1);
      return isLog ? min * Math.pow(max / min, t) : min + (max - min) * t;
    }

    var root = el('div', 'vKnob');
    root.tabIndex = 0;
    root.setAttribute('role', 'slider');
    root.setAttribute('aria-label', o.label || '');
    var draw = svg('svg', { viewBox: '0 0 122 122', width: 122, height: 122, 'aria-hidden': 'true' });
    for (var i = 0; i < 21; i++) {
      var deg = START + SPAN * i / 20, r0 = i % 2 === 0 ? 54 : 56;
      var a = polar(C, r0, deg), b = polar(C, 60, deg);
      draw.appendChild(svg('line', { x1: a[0].toFixed(2), y1: a[1].toFixed(2), x2: b[0].toFixed(2), y2: b[1].toFixed(2),
        stroke: '#8e9499', 'stroke-width': 1, opacity: 0.75 }));
    }
    draw.appendChild(svg('path', { d: arcPath(C, R, START, START + SPAN), fill: 'none', stroke: '#d6b66d30', 'stroke-width': 1.5 }));
    var arc = svg('path', { fill: 'none', stroke: '#d6b66d', 'stroke-width': 2.5, 'stroke-linecap': 'round' });
    draw.appendChild(arc);
    var marker = svg('g', {});
    marker.appendChild(svg('line', { x1: C, y1: C - 22, x2: C, y2: C - 40, stroke: '#d6b66d', 'stroke-width': 3, 'stroke-linecap': 'round' }));
    draw.appendChild(marker);
    var cap = el('div', 'vKnobLabel', o.label || '');
    var txt = el('div', 'vKnobValue');
    root.appendChild(draw); root.appendChild(cap); root.appendChild(txt);

    function paint() {
      var deg = START + SPAN * clamp(pos(value), 0, 1);
      arc.setAttribute('d', arcPath(C, R, START + SPAN * clamp(pos(origin), 0, 1), deg));
      marker.setAttribute('transform', 'rotate(' + deg.toFixed(2) + ' ' + C + ' ' + C + ')');
      var s = fmt(value);
      txt.textContent = s;
      root.setAttribute('aria-valuetext', s);
    }
    function take(v, tell) {
      if (typeof v !== 'number' || !isFinite(v)) return;
      v = clamp(v, min, max);
      if (v === value) return;
      value = v;
      paint();
      if (tell && o.onInput) o.onInput(value);
    }
    function nudge(dt) { take(from(pos(value) + dt), true); }

    var lastY = null;
    root.addEventListener('pointerdown', function (e) {
      if (!enabled || e.target === txt) return;
      lastY = e.clientY;
      root.setPointerCapture(e.pointerId);
      root.focus();
    });
    root.addEventListener('pointermove', function (e) {
      if (lastY === null || !root.hasPointerCapture(e.pointerId)) return;
      var dy = lastY - e.clientY;
      lastY = e.clientY;
      nudge(dy / 190 * (e.shiftKey ? 0.15 : 1));
    });
    function release(e) {
      lastY = null;
      if (root.hasPointerCapture(e.pointerId)) root.releasePointerCapture(e.pointerId);
    }
    root.addEventListener('pointerup', release);
    root.addEventListener('pointercancel', release);
    root.addEventListener('wheel', function (e) {
      if (!enabled) return;
      e.preventDefault();
      if (e.deltaY) nudge((e.deltaY < 0 ? 1 : -1) * (e.shiftKey ? 0.002 : 0.012));
    }, { passive: false });
    root.addEventListener('keydown', function (e) {
      if (!enabled) return;
      var s = e.shiftKey ? 0.001 : 0.01;
      var d = { ArrowUp: s, ArrowRight: s, ArrowDown: -s, ArrowLeft: -s }[e.key];
      if (d === undefined) return;
      e.preventDefault();
      nudge(d);
    });
    root.addEventListener('dblclick', function (e) {
      if (!enabled || e.target === txt) return;
      take(def, true);
    });
    // Typing a value: the field holds the printed value; Enter or leaving commits, Escape abandons.
    txt.addEventListener('click', function () {
      if (!enabled || txt.querySelector('input')) return;
      var field = el('input', 'vKnobEdit');
      field.type = 'text';
      field.value = fmt(value);
      txt.textContent = '';
      txt.appendChild(field);
      field.focus();
      field.select();
      var done = false;
      function finish(commit) {
        if (done) return;
        done = true;
        var v = parseNum(field.value);
        if (field.parentNode) field.parentNode.removeChild(field);
        paint();
        if (commit && isFinite(v)) take(v, true);
      }
      field.addEventListener('keydown', function (e) {
        e.stopPropagation();
        if (e.key === 'Enter') finish(true);
        else if (e.key === 'Escape') finish(false);
      });
      field.addEventListener('blur', function () { finish(true); });
    });

    paint();
    return {
      el: root,
      set: function (v) { take(v, false); },
      get: function () { return value; },
      setEnabled: function (on) { enabled = !!on; root.classList.toggle('off', !enabled); root.setAttribute('aria-disabled', String(!enabled)); },
    };
  }

  /** A segmented switch: { label, options: [[value, text]…], value, onChange }. */
  function seg(o) {
    var value = o.value, enabled = true, buttons = [];
    var root = el('div', 'vSeg');
    root.setAttribute('role', 'group');
    if (o.label) root.setAttribute('aria-label', o.label);
    (o.options || []).forEach(function (pair) {
      var b = el('button', 'vSegBtn', pair[1]);
      b.type = 'button';
      b.addEventListener('click', function () {
        if (!enabled || pair[0] === value) return;
        value = pair[0];
        paint();
        if (o.onChange) o.onChange(value);
      });
      buttons.push([pair[0], b]);
      root.appendChild(b);
    });
    function paint() {
      buttons.forEach(function (p) {
        p[1].classList.toggle('on', p[0] === value);
        p[1].setAttribute('aria-pressed', String(p[0] === value));
      });
    }
    paint();
    return {
      el: root,
      set: function (v) { value = v; paint(); },
      get: function () { return value; },
      setEnabled: function (on) { enabled = !!on; buttons.forEach(function (p) { p[1].disabled = !enabled; }); },
    };
  }

  return { clamp: clamp, el: el, fmtHz: fmtHz, fmtDb: fmtDb, parseNum: parseNum, knob: knob, seg: seg };
})();
