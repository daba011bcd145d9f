/* The browser preview's sound: the audio graph around a product's worklet processor, its
   controls, and the built-in sounds. Hangs Velmora.preview and Velmora.sounds on the global
   Velmora. Only a face opened in an ordinary browser uses it; inside the plug-in nothing here runs. */
(function (V) {
  'use strict';
  if (!V) return;

  // ---- built-in sounds -----------------------------------------------------------------------

  /** Two bars of 4/4 at 104 beats per minute, the same on every run: [left, right] Float32Arrays. */
  function drums(rate) {
    var beat = 60 / 104;
    var len = Math.round(8 * beat * rate);
    var L = new Float64Array(len), R = new Float64Array(len);
    var state = 7;
    // Deterministic noise in -1 … 1; the product is a double, as the recipe has always made it.
    function noise() {
      state = (state * 1103515245 + 12345) & 0x7fffffff;
      return state / (Math.pow(2, 30) - 1) - 1;
    }
    // Adds one sound at a beat, for dur seconds, panned p; the loop wraps at its end.
    function hit(at, dur, p, fn) {
      var s0 = Math.round(at * beat * rate), n = Math.round(dur * rate);
      var gl = Math.min(1, 1 - p), gr = Math.min(1, 1 + p);
      for (var i = 0; i < n; i++) {
        var v = fn(i / rate), j = (s0 + i) % len;
        L[j] += gl * v;
        R[j] += gr * v;
      }
    }
    var TAU = 2 * Math.PI;
    [0, 1.5, 2, 4, 5.5, 6, 6.75].forEach(function (b) {
      hit(b, 0.6, 0, function (t) {
        var v = Math.sin(TAU * (45 * t + 3.6 * (1 - Math.exp(-t / 0.03)))) * Math.exp(-t / 0.2) * 0.95;
        return t < 0.004 ? v + 0.3 * noise() : v;
      });
    });
    function snare(level) {
      return function (t) {
        return level * (0.5 * noise() * Math.exp(-t / 0.085) + 0.4 * Math.sin(TAU * 190 * t) * Math.exp(-t / 0.05));
      };
    }
    [1, 3, 5, 7].forEach(function (b) { hit(b, 0.4, 0.1, snare(1)); });
    hit(7.5, 0.3, -0.1, snare(0.5));
    for (var h = 0; h < 16; h++) {
      var off = h % 2 === 1, level = off ? 0.2 : 0.11, prev = noise();
      hit(h / 2, 0.15, off ? 0.35 : -0.35, (function (lv) {
        return function (t) {
          var cur = noise(), d = cur - prev;
          prev = cur;
          return d * lv * Math.exp(-t / 0.028);
        };
      })(level));
    }
    [55, 55, 65.41, 49].forEach(function (f, k) {
      var dur = 2 * beat - 0.02;
      hit(2 * k, dur, 0, function (t) {
        var v = (Math.sin(TAU * f * t) + 0.3 * Math.sin(2 * TAU * f * t) + 0.12 * Math.sin(3 * TAU * f * t)) * 0.3;
        var fade = Math.min(1, t / 0.006, (dur - t) / 0.02);
        return v * fade * (0.45 + 0.55 * Math.exp(-t / 0.25));
      });
    });
    var peak = 0, i;
    for (i = 0; i < len; i++) peak = Math.max(peak, Math.abs(L[i]), Math.abs(R[i]));
    var k = peak > 0 ? 0.7 / peak : 0;
    var l = new Float32Array(len), r = new Float32Array(len);
    for (i = 0; i < len; i++) { l[i] = L[i] * k; r[i] = R[i] * k; }
    return [l, r];
  }

  /** Eight seconds of pink noise, each channel on its own, at an RMS of −18 dBFS. */
  function pink(rate) {
    var len = Math.round(8 * rate), out = [];
    for (var ch = 0; ch < 2; ch++) {
      var x = new Float64Array(len), b0 = 0, b1 = 0, b2 = 0, b3 = 0, b4 = 0, b5 = 0, b6 = 0, sum = 0, i;
      for (i = 0; i < len; i++) {
        var white = Math.random() * 2 - 1;
        b0 = 0.99886 * b0 + white * 0.0555179;
        b1 = 0.99332 * b1 + white * 0.0750759;
        b2 = 0.969 * b2 + white * 0.153852;
        b3 = 0.8665 * b3 + white * 0.3104856;
        b4 = 0.55 * b4 + white * 0.5329522;
        b5 = -0.7616 * b5 - white * 0.016898;
        x[i] = b0 + b1 + b2 + b3 + b4 + b5 + b6 + white * 0.5362;
        b6 = white * 0.115926;
        sum += x[i] * x[i];
      }
      var k = Math.pow(10, -18 / 20) / Math.sqrt(sum / len), y = new Float32Array(len);
      for (i = 0; i < len; i++) y[i] = x[i] * k;
      out.push(y);
    }
    return out;
  }

  /** An audio buffer of the context holding the given channels. */
  function toBuffer(ctx, chans) {
    var buf = ctx.createBuffer(chans.length, chans[0].length, ctx.sampleRate);
    for (var c = 0; c < chans.length; c++) buf.copyToChannel(chans[c], c);
    return buf;
  }

  V.sounds = { drums: drums, pink: pink, toBuffer: toBuffer };

  // ---- the preview ---------------------------------------------------------------------------

  /** The sample rate the page address asks for ("rate", 8000 … 192000), or 0 for the browser's. */
  function askedRate() {
    var q = typeof location !== 'undefined' ? new URLSearchParams(location.search) : null;
    var r = q ? Number(q.get('rate')) : NaN;
    return r >= 8000 && r <= 192000 ? r : 0;
  }

  /** Builds the preview around a worklet processor: o.code is the module's source, o.name the
      processor's, o.els the page's controls, o.onMessage takes the processor's messages and
      o.onReady the preview once it is up. Optional: o.inputs 2 for a side-chain input, o.custom
      sound makers by list value, and o.tap, called with the preview whenever a source starts. */
  V.preview = function (o) {
    var els = o.els || {};
    var a = {
      ctx: null,          // the audio context, made on the first start
      node: null,         // the worklet node
      monitor: null,      // the monitor gain node
      sideIn: null,       // gain node feeding the side-chain input, with inputs 2
      src: null,          // the current buffer source
      sideSrc: null,      // its side-chain source
      stream: null,       // a live input's stream
      live: null,         // its source node
      file: null,         // the decoded file
      fileName: '',
      playing: false,
      buffers: {},        // sounds made so far, by list value
      ensure: ensure, post: post, start: start, stop: stop, loadFile: loadFile,
    };
    var making = null;

    function say(s) { if (els.status) els.status.textContent = s; }

    function monitorGain(v) { v = Number(v); return !(v > -60) ? 0 : Math.pow(10, v / 20); }

    function setMonitor(v) {
      if (!a.monitor) return;
      a.monitor.gain.setTargetAtTime(monitorGain(v), a.ctx.currentTime, 0.02);
    }

    /** Makes the audio context and the worklet node, once. */
    function ensure() {
      if (making) return making;
      making = (async function () {
        var AC = window.AudioContext || window.webkitAudioContext;
        var rate = askedRate();
        var ctx = rate ? new AC({ latencyHint: 'interactive', sampleRate: rate }) : new AC({ latencyHint: 'interactive' });
        a.ctx = ctx;
        await ctx.audioWorklet.addModule('data:application/javascript;charset=utf-8,' + encodeURIComponent(o.code));
        var two = o.inputs === 2;
        var node = new AudioWorkletNode(ctx, o.name, {
          numberOfInputs: two ? 2 : 1, numberOfOutputs: 1, outputChannelCount: [2],
          channelCount: 2, channelCountMode: 'explicit',
        });
        if (two) {
          a.sideIn = ctx.createGain();
          a.sideIn.connect(node, 0, 1);
        }
        a.monitor = ctx.createGain();
        a.monitor.gain.value = els.monitor ? monitorGain(els.monitor.value) : 1;
        node.connect(a.monitor);
        a.monitor.connect(ctx.destination);
        node.port.onmessage = function (e) { if (typeof o.onMessage === 'function') o.onMessage(e.data); };
        a.node = node;
        if (typeof o.onReady === 'function') o.onReady(a);
        return a;
      })();
      making.catch(function () { making = null; });
      return making;
    }

    function post(msg) { if (a.node) a.node.port.postMessage(msg); }

    function buffer(kind) {
      if (a.buffers[kind]) return a.buffers[kind];
      var b;
      if (o.custom && typeof o.custom[kind] === 'function') {
        var c = o.custom[kind](a.ctx);
        b = c && c.main ? c : { main: c };
      } else if (kind === 'pink') b = { main: toBuffer(a.ctx, pink(a.ctx.sampleRate)) };
      else b = { main: toBuffer(a.ctx, drums(a.ctx.sampleRate)) };
      a.buffers[kind] = b;
      return b;
    }

    function setPlaying(label) {
      a.playing = true;
      post({ type: 'host', playing: true, ppq: 0 });
      if (els.play) { els.play.textContent = 'Stop'; els.play.classList.add('on'); }
      say(label + ' \u00b7 ' + (a.ctx.sampleRate / 1000).toFixed(1) + ' kHz');
    }

    function startBuffers(main, side) {
      var when = a.ctx.currentTime + 0.05;
      a.src = a.ctx.createBufferSource();
      a.src.buffer = main;
      a.src.loop = true;
      a.src.connect(a.node, 0, 0);
      if (side && a.sideIn) {
        a.sideSrc = a.ctx.createBufferSource();
        a.sideSrc.buffer = side;
        a.sideSrc.loop = true;
        a.sideSrc.connect(a.sideIn);
        a.sideSrc.start(when);
      }
      a.src.start(when);
      if (typeof o.tap === 'function') o.tap(a);
    }

    function label(kind) {
      var s = els.source;
      if (s) for (var i = 0; i < s.options.length; i++) if (s.options[i].value === kind) return s.options[i].textContent;
      return kind;
    }

    /** Starts the sound the list names. */
    async function start() {
      try {
        await ensure();
        // Without a user's gesture a browser may hold the context until the next click.
        if (a.ctx.state !== 'running') a.ctx.resume().catch(function () { /* waits for a click */ });
        stop();
        var kind = els.source ? els.source.value : 'loop';
        if (kind === 'input') {
          if (els.monitor) els.monitor.value = '-60';
          setMonitor(-60);
          a.stream = await navigator.mediaDevices.getUserMedia({
            audio: { echoCancellation: false, noiseSuppression: false, autoGainControl: false },
          });
          a.live = a.ctx.createMediaStreamSource(a.stream);
          a.live.connect(a.node, 0, 0);
          if (typeof o.tap === 'function') o.tap(a);
          setPlaying('Live input \u00b7 monitor muted');
          return;
        }
        if (kind === 'file') {
          if (!a.file) { if (els.file) els.file.click(); return; }
          startBuffers(a.file, null);
          setPlaying(a.fileName);
          return;
        }
        var b = buffer(kind);
        startBuffers(b.main, b.side || null);
        setPlaying(label(kind));
      } catch (e) {
        stop();
        say('Audio could not start: ' + (e && e.message ? e.message : String(e)));
      }
    }

    /** Stops every source; the engine stays. */
    function stop() {
      [a.src, a.sideSrc].forEach(function (s) {
        if (!s) return;
        try { s.stop(); } catch (e) { /* never started */ }
        s.disconnect();
      });
      a.src = null;
      a.sideSrc = null;
      if (a.live) { a.live.disconnect(); a.live = null; }
      if (a.stream) { a.stream.getTracks().forEach(function (t) { t.stop(); }); a.stream = null; }
      a.playing = false;
      post({ type: 'host', playing: false });
      if (els.play) { els.play.textContent = 'Play'; els.play.classList.remove('on'); }
    }

    /** Decodes a chosen file and plays it. */
    async function loadFile(file) {
      try {
        await ensure();
      } catch (e) {
        say('Audio could not start: ' + (e && e.message ? e.message : String(e)));
        return;
      }
      say('Reading ' + file.name + '\u2026');
      var decoded;
      try {
        decoded = await a.ctx.decodeAudioData(await file.arrayBuffer());
      } catch (e) {
        say('That file could not be read as audio');
        return;
      }
      a.file = decoded;
      a.fileName = file.name;
      if (els.source) els.source.value = 'file';
      await start();
    }

    if (els.play) {
      els.play.addEventListener('click', function () {
        if (a.playing) { stop(); say('Audio idle'); } else start();
      });
    }
    if (els.source) {
      els.source.addEventListener('change', function () {
        if (els.source.value === 'file') { if (els.file) els.file.click(); }
        else if (a.playing) start();
      });
    }
    if (els.file) {
      els.file.addEventListener('change', function () {
        var f = els.file.files && els.file.files[0];
        if (f) loadFile(f);
        els.file.value = '';
      });
    }
    if (els.monitor) els.monitor.addEventListener('input', function () { setMonitor(els.monitor.value); });

    if (typeof location !== 'undefined' && new URLSearchParams(location.search).has('play')) {
      setTimeout(start, 50);
      // A browser that held the sound back for want of a gesture lets it go at the first one.
      var wake = function () {
        if (a.ctx && a.ctx.state === 'suspended') a.ctx.resume().catch(function () { /* still held */ });
      };
      document.addEventListener('pointerdown', wake, true);
      document.addEventListener('keydown', wake, true);
    }
    return a;
  };
})(typeof Velmora === 'object' ? Velmora : null);
