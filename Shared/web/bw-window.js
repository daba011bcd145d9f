/* BWWindow: a fixed-size window for a face designed at one size, as a plug-in editor has.
   In a browser it scales the face with CSS zoom; inside the plug-in the bridge owns the scaling
   and this script owns the size menu and announces every choice with a "bwwindow" event. */
var BWWindow = (function () {
  'use strict';

  var SIZES = [
    ['0.75', '75 %'],
    ['0.9', '90 %'],
    ['1', '100 %'],
    ['1.1', '110 %'],
    ['1.25', '125 %'],
    ['1.5', '150 %'],
    ['fit', 'Fit'],
  ];
  var DEBOUNCE_MS = 80;
  var MARGIN = 16; // 8 px on each side in the fitting modes

  var CSS = [
    'html:has(body.win),body.win{height:100%}',
    'body.win{margin:0!important;padding:0!important;overflow:hidden;display:grid;place-items:center}',
    '.app.win{width:var(--w)!important;height:var(--h)!important;max-width:none!important;flex:none;overflow:hidden!important;margin:0!important}',
    '.bwWinSize{font:inherit;font-size:11px}',
  ].join('\n');

  function isSize(v) {
    for (var i = 0; i < SIZES.length; i++) if (SIZES[i][0] === v) return true;
    return false;
  }

  /** The size step for the text size the desktop or browser asks for (its default font size
      against 16 px): the smallest step at least that large, up to the largest; "1" at 100 %. */
  function textStep() {
    var f = 16;
    try { f = parseFloat(getComputedStyle(document.documentElement).fontSize); } catch (e) { /* no style yet */ }
    var want = f > 0 && isFinite(f) ? f / 16 : 1;
    var step = '1';
    for (var i = 0; i < SIZES.length; i++) {
      var z = Number(SIZES[i][0]);
      if (!(z > 1)) continue;
      step = SIZES[i][0];
      if (z >= want - 0.01) break;
    }
    return want > 1.01 ? step : '1';
  }

  function addCss() {
    if (document.getElementById('bwWinCss')) return;
    var s = document.createElement('style');
    s.id = 'bwWinCss';
    s.textContent = CSS;
    document.head.appendChild(s);
  }

  /** Windows `app` at w × h, remembering the chosen size under `key`; `sel` is the size menu
      (a select, or a list of the face kit's with the same `value` and "change"). */
  function init(app, w, h, key, sel) {
    addCss();
    document.body.classList.add('win');
    app.classList.add('win');
    app.style.setProperty('--w', w + 'px');
    app.style.setProperty('--h', h + 'px');

    var store = 'bwwin2.' + key;
    var mode = textStep();
    try {
      var saved = window.localStorage.getItem(store);
      if (saved !== null && isSize(saved)) mode = saved;
    } catch (e) { /* no storage: the desktop's text size decides */ }

    var busy = false, timer = 0;

    function apply() {
      var fit = Math.min(window.innerWidth / (w + MARGIN), window.innerHeight / (h + MARGIN));
      fit = Math.min(2, Math.max(0.5, fit));
      var z = mode === 'fit' ? fit : mode === '1' ? Math.min(1, fit) : Number(mode);
      app.style.zoom = String(z);
      busy = true;
      try {
        window.dispatchEvent(new Event('bwwindow'));
        window.dispatchEvent(new Event('resize'));
      } finally {
        busy = false;
      }
    }

    if (sel === undefined || sel === null) sel = document.getElementById('winSize');
    if (sel) {
      sel.classList.add('bwWinSize');
      // A list of the face kit's own (its bwList) or a native select.
      if (sel.bwList) sel.bwList.items(SIZES);
      else {
        while (sel.firstChild) sel.removeChild(sel.firstChild);
        SIZES.forEach(function (p) {
          var opt = document.createElement('option');
          opt.value = p[0];
          opt.textContent = p[1];
          sel.appendChild(opt);
        });
      }
      sel.value = mode;
      sel.title = 'Window size \u2014 designed at ' + w + ' \u00d7 ' + h;
      sel.addEventListener('change', function () {
        if (!isSize(sel.value)) return;
        mode = sel.value;
        try { window.localStorage.setItem(store, mode); } catch (e) { /* choice stays unsaved */ }
        apply();
      });
    }

    window.addEventListener('resize', function () {
      if (busy || (mode !== 'fit' && mode !== '1')) return;
      clearTimeout(timer);
      timer = setTimeout(apply, DEBOUNCE_MS);
    });

    apply();
    return { apply: apply, mode: function () { return mode; } };
  }

  /** Windows the element "app" once the page has loaded (pages built at run time). */
  function auto(key, w, h, palette) {
    function go() {
      var app = document.getElementById('app');
      if (!app || app.classList.contains('win')) return;
      if (palette && typeof window.BWFinish === 'object' && window.BWFinish) {
        window.BWFinish.init(key, palette, document.getElementById('finish'));
      }
      init(app, w, h, key);
    }
    if (document.readyState === 'complete') go();
    else window.addEventListener('load', go);
  }

  var me = document.currentScript;
  if (me && me.hasAttribute('data-auto')) {
    auto(me.getAttribute('data-auto'), Number(me.getAttribute('data-w')) || 1180,
      Number(me.getAttribute('data-h')) || 760, me.getAttribute('data-palette') || undefined);
  }

  return { init: init, auto: auto, SIZES: SIZES };
})();
