/* The family's effect frame for the browser's audio thread, and the building blocks its
   processors share. The face turns velmoraWorkletBase into source text and loads it into the
   audio worklet together with a product's processor, so the function refers to nothing outside
   itself. Loaded as a page script it only defines the function. */
function velmoraWorkletBase() {
  'use strict';

  var DLEN = 131072;                // delay line length, a power of two
  var DMASK = DLEN - 1;
  var MAX_DELAY = DLEN - 4096;      // the largest delay the frame applies
  var BOUND = 64;                   // input samples are held within ±64
  var BLOW = 1e9;                   // an output this large counts as a blow-up
  var OS_LATENCY = 80;              // the 4x oversampler's delay, base-rate samples
  var ADAA_LATENCY = 1;             // the averaged curve's delay at the base rate

  /** A magnitude too small to matter. */
  function tiny(x) { return Math.abs(x) < 1e-20; }

  /** The cleaning rule for every sample entering the frame; anything not a number becomes 0. */
  function clean(x) {
    if (typeof x !== 'number' || x !== x || Math.abs(x) < 1e-20) return 0;
    return x > BOUND ? BOUND : x < -BOUND ? -BOUND : x;
  }

  /** v held to lo … hi when it is a number, else the fallback. */
  function num(v, lo, hi, fallback) {
    if (typeof v !== 'number' || v !== v) return fallback;
    return v < lo ? lo : v > hi ? hi : v;
  }

  /** The textbook second-order filters: type "lowpass", "highpass", "bandpass", "notch",
      "peak", "lowshelf" or "highshelf" at f Hz; returns { b0, b1, b2, a1, a2 } (a0 divided out). */
  function biquad(type, fs, f, q, db) {
    var w = 2 * Math.PI * f / fs, cw = Math.cos(w), sw = Math.sin(w);
    var alpha = sw / (2 * (q > 0 ? q : 0.7071067811865476));
    var A = Math.pow(10, (db || 0) / 40);
    var b0, b1, b2, a0, a1, a2, s;
    switch (type) {
      case 'highpass': b0 = (1 + cw) / 2; b1 = -(1 + cw); b2 = b0; a0 = 1 + alpha; a1 = -2 * cw; a2 = 1 - alpha; break;
      case 'bandpass': b0 = alpha; b1 = 0; b2 = -alpha; a0 = 1 + alpha; a1 = -2 * cw; a2 = 1 - alpha; break;
      case 'notch': b0 = 1; b1 = -2 * cw; b2 = 1; a0 = 1 + alpha; a1 = -2 * cw; a2 = 1 - alpha; break;
      case 'peak': b0 = 1 + alpha * A; b1 = -2 * cw; b2 = 1 - alpha * A; a0 = 1 + alpha / A; a1 = -2 * cw; a2 = 1 - alpha / A; break;
      case 'lowshelf':
        s = 2 * Math.sqrt(A) * alpha;
        b0 = A * ((A + 1) - (A - 1) * cw + s); b1 = 2 * A * ((A - 1) - (A + 1) * cw); b2 = A * ((A + 1) - (A - 1) * cw - s);
        a0 = (A + 1) + (A - 1) * cw + s; a1 = -2 * ((A - 1) + (A + 1) * cw); a2 = (A + 1) + (A - 1) * cw - s;
        break;
      case 'highshelf':
        s = 2 * Math.sqrt(A) * alpha;
        b0 = A * ((A + 1) + (A - 1) * cw + s); b1 = -2 * A * ((A - 1) + (A + 1) * cw); b2 = A * ((A + 1) + (A - 1) * cw - s);
        a0 = (A + 1) - (A - 1) * cw + s; a1 = 2 * ((A - 1) - (A + 1) * cw); a2 = (A + 1) - (A - 1) * cw - s;
        break;
      default: b0 = (1 - cw) / 2; b1 = 1 - cw; b2 = b0; a0 = 1 + alpha; a1 = -2 * cw; a2 = 1 - alpha;
    }
    return { b0: b0 / a0, b1: b1 / a0, b2: b2 / a0, a1: a1 / a0, a2: a2 / a0 };
  }

  /** One step of x through filter c (transposed direct form II) with its memory z[o], z[o + 1]. */
  function filt(c, z, x, o) {
    o = o || 0;
    var y = c.b0 * x + z[o];
    z[o] = c.b1 * x - c.a1 * y + z[o + 1];
    z[o + 1] = c.b2 * x - c.a2 * y;
    return y;
  }

  /** Zeroes filter memories that are not finite or too small to matter. */
  function flush(z) {
    for (var i = 0; i < z.length; i++) if (!isFinite(z[i]) || Math.abs(z[i]) < 1e-20) z[i] = 0;
  }

  // Modified Bessel function of the first kind, order 0: the first 40 terms of its series.
  function besselI0(x) {
    var sum = 1, term = 1;
    for (var k = 1; k < 40; k++) {
      var r = x / (2 * k);
      term *= r * r;
      sum += term;
    }
    return sum;
  }

  // A Kaiser-windowed half-band low-pass: the taps at the odd offsets 1, 3, …, N, adding up to 0.25.
  function halfband(N, beta) {
    var M = (N + 1) / 2 | 0, c = new Float64Array(M), i0 = besselI0(beta), sum = 0;
    for (var k = 0; k < M; k++) {
      var d = 2 * k + 1, x = d / (N + 1);
      c[k] = besselI0(beta * Math.sqrt(1 - x * x)) / i0 * Math.sin(Math.PI * d / 2) / (Math.PI * d);
      sum += c[k];
    }
    for (k = 0; k < M; k++) c[k] *= 0.25 / sum;
    return c;
  }
  var HB = halfband(71, 10.5), HB2 = halfband(15, 13);

  /** Runs fn(value, phase) at four times the rate through two half-band stages up and two
      down; step() returns one base-rate sample, 80 samples late. */
  function Oversampler() {
    this.baseIn = new Float64Array(128);
    this.twiceOut = new Float64Array(256);
    this.twiceIn = new Float64Array(64);
    this.quadOut = new Float64Array(128);
    this.pair = new Float64Array(2);
    this.i = 0;
    this.j = 0;
  }
  Oversampler.prototype.reset = function () {
    this.baseIn.fill(0); this.twiceOut.fill(0); this.twiceIn.fill(0); this.quadOut.fill(0);
    this.i = 0; this.j = 0;
  };
  Oversampler.prototype.step = function (v, fn) {
    var D = 36, D2 = 8, hb = HB, hb2 = HB2;
    var bi = this.baseIn, to = this.twiceOut, ti = this.twiceIn, qo = this.quadOut, i = this.i, t;
    bi[i & 127] = v;
    var o = 0;
    for (t = 0; t < D; t++) o += hb[t] * (bi[(i - D - t) & 127] + bi[(i - D + 1 + t) & 127]);
    this.pair[0] = bi[(i - D) & 127];
    this.pair[1] = 2 * o;
    for (var h = 0; h < 2; h++) {
      var j = this.j;
      ti[j & 63] = this.pair[h];
      var o2 = 0;
      for (t = 0; t < D2; t++) o2 += hb2[t] * (ti[(j - D2 - t) & 63] + ti[(j - D2 + 1 + t) & 63]);
      qo[(2 * j) & 127] = fn(ti[(j - D2) & 63], 2 * h);
      qo[(2 * j + 1) & 127] = fn(2 * o2, 2 * h + 1);
      var c2 = 2 * (j - D2);
      var y2 = 0.5 * qo[c2 & 127];
      for (t = 0; t < D2; t++) y2 += hb2[t] * (qo[(c2 - 2 * t - 1) & 127] + qo[(c2 + 2 * t + 1) & 127]);
      to[(2 * i + h) & 255] = y2;
      this.j = j + 1;
    }
    var c = 2 * (i - D);
    var y = 0.5 * to[c & 255];
    for (t = 0; t < D; t++) y += hb[t] * (to[(c - 2 * t - 1) & 255] + to[(c + 2 * t + 1) & 255]);
    this.i = (i + 1) & 0xffff;
    this.j = this.j & 0xffff;
    return y;
  };

  // Correction taps from the centre outwards, and the factor that makes their DC gain 1.
  var ADAA_TAP = [0.7368669226425726, -0.30801216332569653, 0.08130957840902053, -0.010165467411389073];
  var ADAA_NORM = 1.0000022593760896;

  /** A curve with its corner averaged between samples (first-order antiderivative
      anti-aliasing) and an 8-tap correction giving back the top the averaging rolls off. */
  function Adaa() {
    this.z = new Float64Array(8);
    this.clear();
  }
  Adaa.prototype.clear = function () {
    this.x1 = 0; this.F1 = 0; this.z.fill(0); this.zi = 0; this.valid = false;
  };
  /** The averaged, corrected value of curve f (antiderivative F) for input x, 4 inputs late. */
  Adaa.prototype.flat = function (x, f, F) {
    if (!this.valid) { this.F1 = F(this.x1); this.valid = true; }
    var d = x - this.x1, Fx = F(x);
    // Two inputs this close would give 0 / 0: the curve at their mean is the same limit.
    var y = Math.abs(d) > 1e-5 ? (Fx - this.F1) / d : f((x + this.x1) / 2);
    this.x1 = x; this.F1 = Fx;
    var z = this.z, zi = this.zi;
    z[zi] = y;
    var out = (ADAA_TAP[0] * (z[(zi - 3) & 7] + z[(zi - 4) & 7]) +
               ADAA_TAP[1] * (z[(zi - 2) & 7] + z[(zi - 5) & 7]) +
               ADAA_TAP[2] * (z[(zi - 1) & 7] + z[(zi - 6) & 7]) +
               ADAA_TAP[3] * (z[zi] + z[(zi - 7) & 7])) * ADAA_NORM;
    this.zi = (zi + 1) & 7;
    return out;
  };

  // One glide step of c towards t by the fraction k, snapping within 1e-5.
  function glide(c, t, k) {
    var v = c + (t - c) * k;
    return Math.abs(t - v) < 1e-5 ? t : v;
  }

  function clock() {
    return typeof performance !== 'undefined' && performance && typeof performance.now === 'function' ? performance.now() : Date.now();
  }

  var Base = typeof AudioWorkletProcessor === 'function' ? AudioWorkletProcessor : function () {};

  /** The effect frame on the browser's render quanta. A processor passes its settings
      description and supplies run(left, right, n) and whichever of start, reset, latencyFor,
      changed, message, report and after it needs. Its constructor must set its own fields in
      start(), which this constructor calls, not in class fields. */
  class VelmoraProcessor extends Base {
    constructor(desc, options) {
      super(options);
      var d = { mix: { min: 0, max: 100, def: 100 }, out: { min: -48, max: 48, def: 0 }, bypass: { bool: true, def: false } };
      for (var k in desc) d[k] = desc[k];
      this.desc = d;                      // setting name -> { min, max, def } | { options, def } | { bool, def }
      this.p = {};                        // current settings by name
      for (k in d) this.p[k] = d[k].def;
      this.fs = typeof sampleRate === 'number' ? sampleRate : 48000;   // the context's rate
      this.ready = false;                 // settings arrived; mix, output and bypass taken straight once
      this.mix = 1;                       // smoothed mix fraction
      this.gain = 1;                      // smoothed output gain, linear
      this.byp = 0;                       // smoothed bypass amount
      this.gate = 1;                      // the fade at changes of delay
      this.lat = 0;                       // the delay applied now
      this.wait = 0;                      // samples left to stay silent after a change of delay
      this.started = false;               // a block was rendered
      this.dry = [new Float32Array(DLEN), new Float32Array(DLEN)];   // dry delay lines, stored as floats
      this.dpos = 0;                      // write position in the delay lines
      this.blk = 0;                       // length the per-block arrays are made for
      this.L = null; this.R = null;       // the block's cleaned input, processed in place
      this.dryL = null; this.dryR = null; // the block's input delayed by lat
      this.sideL = null; this.sideR = null; // the block's cleaned side-chain, not delayed
      this.hasSide = false;
      this.host = { bpm: 120, hasBpm: false, playing: false, hasPosition: false, ppq: 0 };
      this.faults = 0;                    // faults since the processor was made
      this.peak = { inPk: 0, outPk: 0 };  // input and output peaks since the last meter message
      this.count = 0;                     // samples since the last meter message
      this.busyMs = 0; this.spanMs = 0;   // time taken and audio length since the load was renewed
      this.load = 0;                      // share of real time the blocks take
      this.overruns = 0;                  // blocks that took longer than their own length
      this.makeArrays(128);
      var self = this;
      if (this.port) this.port.onmessage = function (e) { self.onPort(e.data); };
      if (typeof this.start === 'function') this.start();
      if (typeof this.reset === 'function') this.reset();
    }

    makeArrays(n) {
      this.blk = n;
      this.L = new Float64Array(n); this.R = new Float64Array(n);
      this.dryL = new Float64Array(n); this.dryR = new Float64Array(n);
      this.sideL = new Float64Array(n); this.sideR = new Float64Array(n);
    }

    onPort(d) {
      try {
        if (!d || typeof d !== 'object') return;
        if (d.type === 'state') this.takeState(d.state);
        else if (d.type === 'host') this.takeHost(d);
        else if (typeof this.message === 'function') this.message(d);
      } catch (e) {
        this.fault(e);
      }
    }

    takeState(st) {
      if (!st || typeof st !== 'object') return;
      var d = this.desc, p = this.p;
      for (var k in d) {
        var s = d[k], v = st[k];
        if (s.bool) p[k] = v === true;
        else if (s.options) { if (s.options.indexOf(v) >= 0) p[k] = v; }
        else p[k] = num(v, s.min, s.max, p[k]);
      }
      if (!this.ready) {
        this.mix = this.mixTarget();
        this.gain = this.gainTarget();
        this.byp = this.bypassTarget();
        this.ready = true;
      }
      if (typeof this.changed === 'function') this.changed(p);
    }

    takeHost(d) {
      var h = this.host;
      if (typeof d.bpm === 'number' && d.bpm > 1 && d.bpm < 2000) { h.bpm = d.bpm; h.hasBpm = true; }
      else if (d.bpm === null) h.hasBpm = false;
      if (typeof d.playing === 'boolean') h.playing = d.playing;
      if (typeof d.ppq === 'number' && isFinite(d.ppq)) { h.ppq = d.ppq; h.hasPosition = true; }
      else if (d.ppq === null) h.hasPosition = false;
    }

    mixTarget() { return this.p.mix / 100; }
    gainTarget() { return Math.pow(10, this.p.out / 20); }
    bypassTarget() { return this.p.bypass === true ? 1 : 0; }

    clearLines() { this.dry[0].fill(0); this.dry[1].fill(0); }

    /** The delay wanted for the current settings, whole samples within 0 … 126976. */
    wanted() {
      var v = typeof this.latencyFor === 'function' ? Math.round(this.latencyFor(this.p)) : 0;
      if (typeof v !== 'number' || v !== v) v = 0;
      return v < 0 ? 0 : v > MAX_DELAY ? MAX_DELAY : v;
    }

    /** Counts a fault, starts the processor clean and says so for the first three. */
    fault(e) {
      this.faults++;
      try { if (typeof this.reset === 'function') this.reset(); } catch (x) { /* already recovering */ }
      this.clearLines();
      if (!isFinite(this.mix)) this.mix = 1;
      if (!isFinite(this.gain)) this.gain = 1;
      if (!isFinite(this.byp)) this.byp = 0;
      if (this.faults <= 3 && this.port) {
        var m = e && typeof e === 'object' && 'message' in e ? String(e.message) : String(e);
        this.port.postMessage({ type: 'fault', message: m });
      }
    }

    process(inputs, outputs) {
      var t0 = clock();
      var out = outputs[0];
      if (!out || !out.length) return true;
      var oL = out[0], oR = out.length > 1 ? out[1] : out[0];
      var n = oL.length;
      if (n !== this.blk) this.makeArrays(n);

      var inp = inputs[0] || [];
      var iL = inp.length > 0 && inp[0].length === n ? inp[0] : null;
      var iR = iL && inp.length > 1 && inp[1].length === n ? inp[1] : iL;
      var sd = inputs[1] || [];
      var sL = sd.length > 0 && sd[0].length === n ? sd[0] : null;
      var sR = sL && sd.length > 1 && sd[1].length === n ? sd[1] : sL;

      try {
        this.render(iL, iR, sL, sR, oL, oR, n);
      } catch (e) {
        for (var i = 0; i < n; i++) {
          oL[i] = iL ? clean(iL[i]) : 0;
          if (oR !== oL) oR[i] = iR ? clean(iR[i]) : 0;
        }
        this.fault(e);
      }

      var h = this.host;
      if (h.playing && h.hasPosition) h.ppq += n / this.fs * h.bpm / 60;

      this.count += n;
      if (this.count >= 512) {
        if (this.ready && this.port) {
          var m = { type: 'meter', inPk: this.peak.inPk, outPk: this.peak.outPk, latency: this.lat,
            load: this.load, overruns: this.overruns, span: this.count };
          if (typeof this.report === 'function') {
            var r = this.report();
            for (var k in r) m[k] = r[k];
          }
          this.port.postMessage(m);
        }
        this.peak.inPk = 0;
        this.peak.outPk = 0;
        this.count = 0;
      }

      var ms = n / this.fs * 1000, took = clock() - t0;
      this.busyMs += took;
      this.spanMs += ms;
      if (took >= Math.ceil(ms) + 1) this.overruns++;
      if (this.spanMs >= 1000) {
        this.load = this.busyMs / this.spanMs;
        this.busyMs = 0;
        this.spanMs = 0;
      }
      return true;
    }

    render(iL, iR, sL, sR, oL, oR, n) {
      var fs = this.fs, L = this.L, R = this.R, i;
      this.hasSide = sL !== null;
      for (i = 0; i < n; i++) {
        this.sideL[i] = sL ? clean(sL[i]) : 0;
        this.sideR[i] = sL ? clean(sR[i]) : 0;
      }
      var pin = 0;
      for (i = 0; i < n; i++) {
        L[i] = iL ? clean(iL[i]) : 0;
        R[i] = iL ? clean(iR[i]) : 0;
        pin = Math.max(pin, Math.max(Math.abs(L[i]), Math.abs(R[i])));
      }

      // Changes of delay: fade down, apply with a clean start, stay silent while the lines refill, fade up.
      var want = this.wanted();
      var step = n / (0.010 * fs), g0 = this.gate, g1;
      if (this.wait > 0) this.wait -= n;
      if (want === this.lat) g1 = this.wait > 0 ? Math.max(0, g0 - step) : Math.min(1, g0 + step);
      else if (g0 === 0 || !this.started) {
        this.lat = want;
        this.wait = this.started ? want : 0;
        if (typeof this.reset === 'function') this.reset();
        this.clearLines();
        g1 = this.started ? 0 : 1;
      } else g1 = Math.max(0, g0 - step);
      this.gate = g1;
      this.started = true;

      var lineL = this.dry[0], lineR = this.dry[1], dp = this.dpos, lat = this.lat;
      for (i = 0; i < n; i++) {
        var w = (dp + i) & DMASK;
        lineL[w] = L[i];
        lineR[w] = R[i];
        var r = (dp + i - lat) & DMASK;
        this.dryL[i] = lineL[r];
        this.dryR[i] = lineR[r];
      }
      this.dpos = (dp + n) & DMASK;

      this.run(L, R, n);

      // Mix, output level and bypass glide once per block and are interpolated across it.
      var k = 1 - Math.exp(-n / (0.02 * fs));
      var m0 = this.mix, gn0 = this.gain, b0 = this.byp;
      var m1 = glide(m0, this.mixTarget(), k), gn1 = glide(gn0, this.gainTarget(), k), b1 = glide(b0, this.bypassTarget(), k);
      this.mix = m1; this.gain = gn1; this.byp = b1;

      var broken = false, pout = 0, dL = this.dryL, dR = this.dryR;
      for (i = 0; i < n; i++) {
        var t = (i + 1) / n;
        var b = b0 + (b1 - b0) * t;
        var wet = (m0 + (m1 - m0) * t) * (1 - b);
        var gn = gn0 + (gn1 - gn0) * t;
        var g = gn * (1 - b) + b;
        var f = g0 + (g1 - g0) * t;
        var fade = f * f * (3 - 2 * f);
        var l = fade * g * (dL[i] + wet * (L[i] - dL[i]));
        var rr = fade * g * (dR[i] + wet * (R[i] - dR[i]));
        if (!(Math.abs(l) < BLOW) || !(Math.abs(rr) < BLOW)) { l = 0; rr = 0; broken = true; }
        oL[i] = l;
        if (oR !== oL) oR[i] = rr;
        pout = Math.max(pout, Math.max(Math.abs(l), Math.abs(rr)));
      }
      // The meters keep single precision, as the plug-in's do.
      this.peak.inPk = Math.max(this.peak.inPk, Math.fround(pin));
      this.peak.outPk = Math.max(this.peak.outPk, Math.fround(pout));

      if (broken) this.fault(new Error('the output ran away'));
      if (typeof this.after === 'function') this.after(oL, oR, n);
    }
  }

  return {
    VelmoraProcessor: VelmoraProcessor, tiny: tiny, clean: clean, num: num, DLEN: DLEN,
    biquad: biquad, filt: filt, flush: flush, Oversampler: Oversampler, OS_LATENCY: OS_LATENCY,
    Adaa: Adaa, ADAA_LATENCY: ADAA_LATENCY, halfband: halfband,
  };
}
