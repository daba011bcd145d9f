/* BWLite: the face kit of the family's Lite editions.
   Builds the chassis texts, one control per setting, the power button, and links the face to
   the plug-in through BWHost when hosted. Keeps the current value of every setting. */
var BWLite = (function () {
  'use strict';

  var HOST = typeof BWHost === 'object' && BWHost !== null && BWHost.active === true;
  var SVGNS = 'http://www.w3.org/2000/svg';
  var A = 2.36;            // half the knob travel, radians
  var DRAG = 180;          // design pixels for the whole range
  var DRAG_FINE = 700;     // with Shift
  var WHEEL = 0.01, KEY = 0.02, KEY_FINE = 0.005;
  var QUIET_MS = 1000;     // no state message for this long: waiting
  // On the focused control while Space and Enter are the page's (the helper's page bridge reads it).
  var KEYS = 'data-bw-keys';

  function clamp(v, a, b) { return v < a ? a : v > b ? b : v; }
  function svg(tag, attrs) {
    var e = document.createElementNS(SVGNS, tag);
    for (var k in attrs) e.setAttribute(k, attrs[k]);
    return e;
  }
  function el(tag, cls, text) {
    var e = document.createElement(tag);
    if (cls) e.className = cls;
    if (text !== undefined) e.textContent = String(text);
    return e;
  }
  // A point at angle a (clockwise from up) and radius r.
  function pt(a, r) { return (Math.sin(a) * r).toFixed(2) + ' ' + (-Math.cos(a) * r).toFixed(2); }
  function arc(r, a0, a1) {
    if (Math.abs(a1 - a0) < 0.01) return '';
    var lo = Math.min(a0, a1), hi = Math.max(a0, a1);
    return 'M' + pt(lo, r) + 'A' + r + ' ' + r + ' 0 ' + (hi - lo > Math.PI ? 1 : 0) + ' 1 ' + pt(hi, r);
  }

  var lists = 0;
  /**
   * The kit's own drop-down list, put in the place of `node` (a native select draws with the
   * desktop's theme in WebKitGTK, not the face's): a combobox and its listbox, with the keys of a
   * native one. The element keeps a select's `value` and fires "change" when the user picks an
   * entry; its `bwList` is { items(pairs), add(value, label) → { text(s), checked(on) }, open, close }.
   */
  function makeList(node) {
    var n = ++lists;
    var box = el('div', 'liteList');
    box.id = node.id || 'liteList' + n;
    var name = node.getAttribute('aria-label') || '';
    box.setAttribute('role', 'combobox');
    box.tabIndex = 0;
    box.setAttribute('aria-haspopup', 'listbox');
    box.setAttribute('aria-expanded', 'false');
    if (name) box.setAttribute('aria-label', name);
    var shown = el('span', 'liteListValue');
    box.appendChild(shown);
    var pop = el('div', 'liteListPop');
    pop.id = box.id + '-list';
    pop.setAttribute('role', 'listbox');
    if (name) pop.setAttribute('aria-label', name);
    pop.hidden = true;
    box.setAttribute('aria-controls', pop.id);
    node.parentNode.replaceChild(box, node);
    box.parentNode.insertBefore(pop, box.nextSibling);

    var entries = [];   // { value, node }
    var current = -1;   // the chosen entry
    var active = -1;    // the entry the keys are on while open
    var keyed = false;  // Space and Enter were the page's before the list opened
    var typed = '', typedT = 0;
    var tip = null;     // the box's title, taken off while the list is open

    function entry(value, label) {
      var o = el('div', 'liteListItem', label);
      o.setAttribute('role', 'option');
      o.id = pop.id + '-' + entries.length;
      o.setAttribute('aria-selected', 'false');
      o.dataset.value = String(value);
      var e = { value: String(value), node: o };
      var i = entries.length;
      o.addEventListener('pointerdown', function (ev) { ev.preventDefault(); }); // focus stays on the box
      o.addEventListener('pointermove', function () { if (active !== i) mark(i); });
      o.addEventListener('click', function () { choose(i); close(); });
      entries.push(e);
      pop.appendChild(o);
      return {
        text: function (s) { o.textContent = String(s); },
        checked: function (on) { o.setAttribute('aria-checked', String(!!on)); },
      };
    }
    function show(i) {
      current = i;
      entries.forEach(function (e, k) { e.node.setAttribute('aria-selected', String(k === i)); });
      shown.textContent = i >= 0 ? entries[i].node.textContent : '';
    }
    function mark(i) {
      active = Math.max(0, Math.min(entries.length - 1, i));
      entries.forEach(function (e, k) { e.node.classList.toggle('on', k === active); });
      if (entries[active]) box.setAttribute('aria-activedescendant', entries[active].node.id);
    }
    function isOpen() { return !pop.hidden; }
    function open(at) {
      if (isOpen() || !entries.length) return;
      keyed = box.hasAttribute(KEYS);
      box.setAttribute(KEYS, ''); // while open, Space and Enter choose
      pop.style.top = (box.offsetTop + box.offsetHeight + 4) + 'px';
      pop.style.right = (box.offsetParent ? box.offsetParent.clientWidth - box.offsetLeft - box.offsetWidth : 0) + 'px';
      pop.style.minWidth = box.offsetWidth + 'px';
      pop.hidden = false;
      box.setAttribute('aria-expanded', 'true');
      // Its tooltip would cover the first entries while the pointer rests on the box.
      tip = box.getAttribute('title');
      if (tip !== null) box.removeAttribute('title');
      mark(at === undefined ? Math.max(0, current) : at);
    }
    function close() {
      if (!isOpen()) return;
      pop.hidden = true;
      box.setAttribute('aria-expanded', 'false');
      if (tip !== null) box.setAttribute('title', tip);
      tip = null;
      box.removeAttribute('aria-activedescendant');
      entries.forEach(function (e) { e.node.classList.remove('on'); });
      if (!keyed) box.removeAttribute(KEYS);
    }
    function choose(i) {
      if (i < 0 || i >= entries.length) return;
      var changed = i !== current;
      show(i);
      if (changed) box.dispatchEvent(new Event('change', { bubbles: true }));
    }

    Object.defineProperty(box, 'value', {
      get: function () { return current >= 0 ? entries[current].value : ''; },
      set: function (x) {
        for (var i = 0; i < entries.length; i++) if (entries[i].value === String(x)) { show(i); return; }
      },
    });

    box.addEventListener('click', function () { if (isOpen()) close(); else open(); });
    box.addEventListener('focusout', close);
    document.addEventListener('pointerdown', function (e) {
      if (isOpen() && !box.contains(e.target) && !pop.contains(e.target)) close();
    }, true);
    box.addEventListener('keydown', function (e) {
      var k = e.key, last = entries.length - 1;
      if (e.ctrlKey || e.metaKey) return;
      if (!isOpen()) {
        if (k === 'Enter' || k === ' ' || k === 'ArrowDown' || k === 'ArrowUp') open();
        else if (k === 'Home') open(0);
        else if (k === 'End') open(last);
        else return;
      } else if (k === 'ArrowDown') mark(active + 1);
      else if (k === 'ArrowUp' && e.altKey) { choose(active); close(); }
      else if (k === 'ArrowUp') mark(active - 1);
      else if (k === 'Home' || k === 'PageUp') mark(0);
      else if (k === 'End' || k === 'PageDown') mark(last);
      else if (k === 'Enter' || k === ' ') { choose(active); close(); }
      else if (k === 'Escape') close();
      else if (k === 'Tab') { close(); return; }
      else if (k.length === 1 && k !== ' ') {
        // Type to find: the next entry starting with what was typed in the last second.
        var now = performance.now();
        typed = (now - typedT < 1000 ? typed : '') + k.toLowerCase();
        typedT = now;
        var from = active + (typed.length === 1 ? 1 : 0);
        for (var j = 0; j < entries.length; j++) {
          var c = (from + j) % entries.length;
          if (entries[c].node.textContent.toLowerCase().indexOf(typed) === 0) { mark(c); break; }
        }
      } else return;
      e.preventDefault();
    });

    box.bwList = {
      items: function (pairs) {
        entries = []; current = -1;
        while (pop.firstChild) pop.removeChild(pop.firstChild);
        pairs.forEach(function (p) { entry(p[0], p[1]); });
        show(entries.length ? 0 : -1);
      },
      add: entry,
      open: open,
      close: close,
    };
    return box;
  }

  var NUMBER_CHARS = '+-0123456789., ';
  /**
   * A typed value in the setting's own terms, read as the plug-in's parameters read text: the
   * number it starts with ("−" taken as "-"), times 1000 after "k", seconds and milliseconds
   * between "ms" and "s" units; NaN when it starts with no number (the field then stays open).
   */
  function typedValue(p, s) {
    var t = String(s).replace(/\u2212/g, '-').trim().toLowerCase();
    var m = /^[+-]?(\d+\.?\d*|\.\d+)(e[+-]?\d+)?/.exec(t);
    if (!m) return NaN;
    var x = parseFloat(m[0]);
    var i = 0;
    while (i < t.length && NUMBER_CHARS.indexOf(t.charAt(i)) >= 0) i++;
    var rest = t.slice(i).trim(), u = String(p.unit || '').trim().toLowerCase();
    if (rest.charAt(0) === 'k') x *= 1000;
    else if (u === 'ms' && (rest === 's' || rest.indexOf('sec') === 0)) x *= 1000;
    else if (u === 's' && rest.indexOf('ms') === 0) x /= 1000;
    return clamp(x, p.min, p.max); // out of range (1e999 too) is held to the range, as the host does
  }

  /** Builds the Lite face from its description; returns { v, set, meter, HOST, waiting, specs }. */
  function init(o) {
    var v = {}, specs = {}, painters = [];
    var params = o.params || [];
    var app = document.getElementById('app') || document.querySelector('.lite');
    var lastState = performance.now();

    params.forEach(function (p) {
      specs[p.id] = p;
      v[p.id] = typeof p.def === 'number' ? p.def : 0;
    });
    v.bypass = 0;

    function text(p, x) {
      if (p.fmt) return p.fmt(x);
      return (Math.round(x * 10) / 10).toFixed(1) + (p.unit ? ' ' + p.unit : '');
    }
    function pos(p, x) {
      if (p.log && p.min > 0) return Math.log(x / p.min) / Math.log(p.max / p.min);
      return (x - p.min) / (p.max - p.min);
    }
    function fromPos(p, t) {
      t = clamp(t, 0, 1);
      var x = p.log && p.min > 0 ? p.min * Math.pow(p.max / p.min, t) : p.min + (p.max - p.min) * t;
      if (p.step > 0) x = Math.round(x / p.step) * p.step;
      return x;
    }
    function zoom() {
      var z = app ? parseFloat(getComputedStyle(app).zoom) : 1;
      return z > 0 && isFinite(z) ? z : 1;
    }
    function paintAll() { painters.forEach(function (f) { f(); }); }

    /** Changes a setting; sends it when hosted, repaints, and tells the page. */
    function set(id, x) {
      var p = specs[id];
      if (typeof x === 'boolean') x = x ? 1 : 0;
      x = Number(x);
      if (!isFinite(x)) return;
      if (id === 'bypass' || (p && p.toggle)) x = x ? 1 : 0;
      else if (p && !p.choices) x = clamp(x, p.min, p.max);
      if (x === v[id]) return;
      v[id] = x;
      if (HOST) BWHost.set(id, p && p.toggle ? x === 1 : x);
      paintAll();
      if (o.onChange) o.onChange(id, x);
    }

    /** Shows level t (0 … 1) on a meter element's bar. */
    function meter(elm, t) {
      var bar = elm.querySelector('i');
      if (!bar) { bar = document.createElement('i'); elm.appendChild(bar); }
      var h = (clamp(Number(t) || 0, 0, 1) * 100) + '%';
      if (bar.style.height !== h) bar.style.height = h;
    }

    function waiting() { return HOST && performance.now() - lastState > QUIET_MS; }

    // Whether focus last moved by the keyboard. The control it reaches then shows the kit's ring
    // (class liteFocus, on the knob around a knob's range) and carries KEYS, the mark that tells
    // the helper's page bridge to leave Space and Enter in the page: WebKitGTK does not match
    // :focus-visible on a button reached with Tab, so the kit keeps this itself, alike in every engine.
    var byKeyboard = false;
    document.addEventListener('keydown', function (e) {
      if (e.key === 'Tab' || e.key.indexOf('Arrow') === 0) byKeyboard = true;
    }, true);
    // Focus that comes into the page from outside with no press on it (the host's Tab handing
    // the keyboard over) is the keyboard's too; a press that follows takes it back.
    window.addEventListener('focus', function () { byKeyboard = true; });
    // The pointer takes over the focused control too (no focus event comes when it has it already):
    // no ring then, and Space and Enter go back to the host, unless its list is open.
    document.addEventListener('pointerdown', function () {
      byKeyboard = false;
      var a = document.activeElement;
      if (!a || !app || !app.contains(a) || a.getAttribute('aria-expanded') === 'true') return;
      ringOf(a).classList.remove('liteFocus');
      a.removeAttribute(KEYS);
    }, true);
    function ringOf(t) { return (t.closest && t.closest('.liteKnob')) || t; }
    // focusin, not focus: WebKitGTK 2.52 sends a range reached with Tab no focus event.
    document.addEventListener('focusin', function (e) {
      var t = e.target;
      if (!app || !(t instanceof Element) || !app.contains(t)) return;
      ringOf(t).classList.toggle('liteFocus', byKeyboard);
      if (byKeyboard) t.setAttribute(KEYS, ''); else t.removeAttribute(KEYS);
    }, true);
    document.addEventListener('focusout', function (e) {
      var t = e.target;
      if (!(t instanceof Element)) return;
      ringOf(t).classList.remove('liteFocus');
      t.removeAttribute(KEYS);
    }, true);

    // A discrete move (wheel, key, double-click) is one short gesture for the host's automation.
    function nudgeTo(id, x) {
      if (HOST) BWHost.grab(id, true);
      set(id, x);
      if (HOST) BWHost.grab(id, false);
    }

    function buildKnob(p) {
      var gid = 'liteCap-' + p.id;
      var root = el('div', 'liteKnob');
      root.dataset.id = p.id;
      // The control the keyboard and assistive technology meet: a native range, which a screen
      // reader can set (the web engine lets it set no other kind of slider); the knob draws it.
      var input = el('input', 'liteKnobInput');
      input.type = 'range';
      input.min = String(p.min);
      input.max = String(p.max);
      input.step = 'any';
      input.setAttribute('aria-label', p.label);
      root.appendChild(input);
      var draw = svg('svg', { viewBox: '-40 -40 80 80', width: 74, height: 74, 'aria-hidden': 'true', class: 'liteKnobDraw' });
      var defs = svg('defs', {});
      var grad = svg('radialGradient', { id: gid, cx: '35%', cy: '28%', r: '85%' });
      [['0', 'var(--lite-metal2)'], ['0.5', 'var(--lite-metal)'], ['1', '#3b2a12']].forEach(function (s) {
        var stop = svg('stop', { offset: s[0] });
        stop.style.stopColor = s[1];
        grad.appendChild(stop);
      });
      defs.appendChild(grad);
      draw.appendChild(defs);
      draw.appendChild(svg('circle', { class: 'kDial', r: 35, fill: 'rgba(0,0,0,.55)', stroke: 'var(--lite-line)' }));
      draw.appendChild(svg('path', { class: 'kTrack', d: arc(30, -A, A), fill: 'none', stroke: 'var(--lite-line)', 'stroke-width': 3.5, 'stroke-linecap': 'round' }));
      var valArc = svg('path', { class: 'kArc', fill: 'none', stroke: 'var(--lite-accent)', 'stroke-width': 3.5, 'stroke-linecap': 'round' });
      draw.appendChild(valArc);
      draw.appendChild(svg('circle', { class: 'kCap', r: 23, fill: 'url(#' + gid + ')', stroke: '#140f07' }));
      draw.appendChild(svg('circle', { class: 'kRing', r: 18, fill: 'none', stroke: 'rgba(255,255,255,.12)' }));
      var ptr = svg('line', { class: 'kPtr', x1: 0, y1: -8, x2: 0, y2: -20, stroke: '#140f07', 'stroke-width': 3, 'stroke-linecap': 'round' });
      draw.appendChild(ptr);
      var cap = el('div', 'liteKnobLabel', p.label);
      var val = el('div', 'liteKnobValue');
      root.appendChild(draw); root.appendChild(cap); root.appendChild(val);

      painters.push(function () {
        var x = v[p.id];
        var t = clamp(pos(p, x), 0, 1);
        var a = -A + t * 2 * A;
        valArc.setAttribute('d', arc(30, p.bipolar ? 0 : -A, a));
        ptr.setAttribute('transform', 'rotate(' + (a * 180 / Math.PI).toFixed(2) + ')');
        var s = text(p, x);
        if (val.textContent !== s) val.textContent = s;
        if (input.getAttribute('aria-valuetext') !== s) input.setAttribute('aria-valuetext', s);
        if (input.value !== String(x)) input.value = String(x);
      });

      // A value set from outside the page's own handlers (a screen reader, the range's own keys
      // such as Home and End) is one short gesture, as a key is.
      input.addEventListener('input', function () {
        var x = Number(input.value);
        if (p.step > 0) x = Math.round(x / p.step) * p.step;
        nudgeTo(p.id, x);
      });
      var y0 = 0, t0 = 0, held = null;
      // The value under the knob takes typing: Enter on the knob, or a click on the readout (which
      // is not part of the drag area), opens a field; Enter there sets the value, Escape leaves it.
      var field = null;
      function openField() {
        if (field) return;
        field = el('input', 'liteKnobEdit');
        field.type = 'text';
        field.value = text(p, v[p.id]);
        field.setAttribute('aria-label', p.label + ' value');
        field.setAttribute('inputmode', 'decimal');
        field.spellcheck = false;
        val.hidden = true;
        root.insertBefore(field, val);
        field.addEventListener('keydown', function (e) {
          e.stopPropagation(); // the knob's own keys stay out of the field
          if (e.key === 'Enter') {
            e.preventDefault();
            var x = typedValue(p, field.value);
            if (!isFinite(x)) { field.setAttribute('aria-invalid', 'true'); return; }
            if (p.step > 0) x = Math.round(x / p.step) * p.step;
            closeField(true);
            nudgeTo(p.id, x);
          } else if (e.key === 'Escape') {
            e.preventDefault();
            closeField(true);
          }
        });
        field.addEventListener('focusout', function () { closeField(false); });
        field.addEventListener('pointerdown', function (e) { e.stopPropagation(); });
        field.focus({ preventScroll: true });
        field.select();
      }
      function closeField(refocus) {
        if (!field) return;
        var f = field;
        field = null;
        val.hidden = false;
        if (f.parentNode) f.parentNode.removeChild(f);
        if (refocus) input.focus({ preventScroll: true });
      }
      val.addEventListener('pointerdown', function (e) { e.stopPropagation(); });
      val.addEventListener('click', openField);

      root.addEventListener('pointerdown', function (e) {
        if (e.button !== 0 || held !== null) return;
        e.preventDefault();
        held = e.pointerId;
        try { root.setPointerCapture(e.pointerId); } catch (err) { /* synthetic pointer */ }
        y0 = e.clientY;
        t0 = pos(p, v[p.id]);
        if (HOST) BWHost.grab(p.id, true);
        // Focused afresh even when it has the focus already: the keyboard may have gone back to
        // the host since, and the focus event is what asks for it again.
        if (document.activeElement === input) input.blur();
        input.focus({ preventScroll: true });
      });
      root.addEventListener('pointermove', function (e) {
        if (held !== e.pointerId) return;
        set(p.id, fromPos(p, t0 + (y0 - e.clientY) / zoom() / (e.shiftKey ? DRAG_FINE : DRAG)));
      });
      function release(e) {
        if (held !== e.pointerId) return;
        held = null;
        try { if (root.hasPointerCapture(e.pointerId)) root.releasePointerCapture(e.pointerId); } catch (err) { /* gone */ }
        if (HOST) BWHost.grab(p.id, false);
      }
      root.addEventListener('pointerup', release);
      root.addEventListener('pointercancel', release);
      root.addEventListener('lostpointercapture', release);
      root.addEventListener('dblclick', function () {
        closeField(true); // a double-click on the readout resets too, as on the knob
        nudgeTo(p.id, typeof p.def === 'number' ? p.def : 0);
      });
      root.addEventListener('wheel', function (e) {
        e.preventDefault();
        if (!e.deltaY) return;
        nudgeTo(p.id, fromPos(p, pos(p, v[p.id]) + (e.deltaY < 0 ? WHEEL : -WHEEL)));
      }, { passive: false });
      root.addEventListener('keydown', function (e) {
        if (e.key === 'Enter' && !e.altKey && !e.ctrlKey && !e.metaKey) { e.preventDefault(); openField(); return; }
        var s = e.shiftKey ? KEY_FINE : KEY;
        var d = { ArrowUp: s, ArrowRight: s, ArrowDown: -s, ArrowLeft: -s }[e.key];
        if (d === undefined) return;
        e.preventDefault();
        nudgeTo(p.id, fromPos(p, pos(p, v[p.id]) + d));
      });
      return root;
    }

    function buildSwitch(p) {
      var root = el('div', 'liteSwitch');
      var b = el('button', 'liteBtn', p.on || 'On');
      b.type = 'button';
      b.setAttribute('aria-label', p.label);
      b.addEventListener('click', function () { set(p.id, v[p.id] ? 0 : 1); });
      root.appendChild(b);
      root.appendChild(el('div', 'liteKnobLabel', p.label));
      painters.push(function () { b.setAttribute('aria-pressed', String(!!v[p.id])); });
      return root;
    }

    function buildChoice(p) {
      var root = el('div', 'liteChoice');
      var holder = el('div', '');
      holder.setAttribute('aria-label', p.label);
      root.appendChild(holder);
      root.appendChild(el('div', 'liteKnobLabel', p.label));
      // The kit's own list, as the window size's: drawn alike in every engine.
      var s = makeList(holder);
      s.classList.add('liteBtn');
      s.bwList.items(p.choices.map(function (c, i) { return [String(i), c]; }));
      s.addEventListener('change', function () { set(p.id, Number(s.value)); });
      painters.push(function () { // not under the user's hand while the list is open
        if (s.getAttribute('aria-expanded') !== 'true') s.value = String(Math.round(v[p.id]));
      });
      return root;
    }

    // Chassis texts: built as nodes, so nothing here is ever read as markup.
    var name = document.querySelector('.liteName');
    if (name) {
      name.textContent = '';
      name.appendChild(el('b', '', o.name || ''));
      name.appendChild(el('span', '', o.tagline || 'Lite'));
    }
    var foot = document.querySelector('.liteFoot');
    if (foot) {
      foot.textContent = '';
      var status = el('span', '', o.preview || 'Preview: a sound to hear it with, in the browser');
      status.id = 'liteStatus';
      foot.appendChild(status);
      var get = el('span', 'liteGet', 'Get the full version');
      if (o.full) get.setAttribute('title', String(o.full));
      foot.appendChild(get);
    }
    var seal = document.querySelector('.liteSeal');
    if (seal) seal.textContent = 'Lite \u00b7 Free';

    var plate = document.querySelector('.litePlate');
    var row = (plate && plate.querySelector('.liteControls')) || plate;
    params.forEach(function (p) {
      var c = p.toggle ? buildSwitch(p) : p.choices ? buildChoice(p) : buildKnob(p);
      if (row) row.appendChild(c);
    });

    var power = document.getElementById('litePower');
    if (power) {
      // One name whatever it reads, holding both words it shows (voice control finds it by
      // either), its state said as pressed or not.
      power.setAttribute('aria-label', 'Limiter on/off');
      power.addEventListener('click', function () { set('bypass', v.bypass === 0 ? 1 : 0); });
      painters.push(function () {
        var on = !v.bypass;
        power.setAttribute('aria-pressed', String(on));
        var s = on ? 'On' : 'Off';
        if (power.textContent !== s) power.textContent = s;
      });
    }

    function takeState(d) {
      lastState = performance.now();
      var p = d && typeof d.p === 'object' && d.p !== null ? d.p : null;
      if (p) {
        var changed = false;
        Object.keys(v).forEach(function (id) {
          var x = p[id];
          if (typeof x !== 'number' && typeof x !== 'boolean') return;
          x = Number(x);
          if (!isFinite(x) || !BWHost.fresh(id) || x === v[id]) return;
          v[id] = x; // shown as the plug-in has it, even outside the knob's range; never sent back
          changed = true;
          if (o.onChange) o.onChange(id, x);
        });
        if (changed) paintAll();
      }
      if (o.onState) o.onState(d);
    }

    if (HOST && app) BWHost.attach({ app: app, width: 900, height: 560, onState: takeState });
    var sizes = document.getElementById('winSize');
    if (sizes && !sizes.bwList) makeList(sizes);
    if (typeof BWWindow === 'object' && BWWindow !== null && app) BWWindow.init(app, 900, 560, 'bw-' + o.id);
    paintAll();

    return { v: v, set: set, meter: meter, HOST: HOST, waiting: waiting, specs: specs };
  }

  return { init: init, list: makeList, typedValue: typedValue, HOST: HOST };
})();
