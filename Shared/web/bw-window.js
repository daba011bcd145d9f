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

  function addCss() {
    if (document.getElementById('bwWinCss')) return;
    var s = document.createElement('style');
    s.id = 'bwWinCss';
    s.textContent = CSS;
    document.head.appendChild(s);
  }

  /** Windows `app` at w × h, remembering the chosen size under `key`; `sel` is the size menu. */
  function init(app, w, h, key, sel) {
    addCss();
    document.body.classList.add('win');
    app.classList.add('win');
    app.style.setProperty('--w', w + 'px');
    app.style.setProperty('--h', h + 'px');

    var store = 'bwwin2.' + key;
    var mode = '1';
    try {
      var saved = window.localStorage.getItem(store);
      if (saved !== null && isSize(saved)) mode = saved;
    } catch (e) { /* no storage: stay at 100 % */ }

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
      while (sel.firstChild) sel.removeChild(sel.firstChild);
      sel.classList.add('bwWinSize');
      SIZES.forEach(function (p) {
        var opt = document.createElement('option');
        opt.value = p[0];
        opt.textContent = p[1];
        sel.appendChild(opt);
      });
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
