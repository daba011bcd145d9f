/* Crestel's limiter for the browser preview: the same gain computer, true-peak measure, clipper
   stage and loudness meters as the plug-in's engine, in double precision. Both functions are
   turned into source text by the face and run in the audio worklet, so neither refers to
   anything outside itself; loaded as a page script they only define the functions. */

/** The limiter's constants, style table, curves and filter tables. */
function velmoraCrestelMath() {
  'use strict';

  var PI = Math.PI;
  var LN2 = 0.69314718055994530942;

  // name, release factor, ramp shaping (1 straight, 2 S-shaped), knee dB, stage in front
  // (0 none, 1 soft clipper, 2 transient clipper), release at a steady dB per second
  var STYLES = [
    { name: 'transparent', rel: 1.0, smooth: 2, knee: 0.0, pre: 0, linear: false },
    { name: 'punch', rel: 0.6, smooth: 1, knee: 0.0, pre: 2, linear: false },
    { name: 'loud', rel: 0.4, smooth: 1, knee: 0.0, pre: 1, linear: false },
    { name: 'smooth', rel: 2.5, smooth: 2, knee: 3.0, pre: 0, linear: false },
    { name: 'vintage', rel: 1.5, smooth: 1, knee: 1.5, pre: 0, linear: true },
  ];

  var TPD = 65;                 // a Peak reading ends with the input sample of this many calls ago
  var TOPD = 32;                // delay of the top-band split in front of the measure
  var TPK = TOPD + TPD + 1;     // whole delay of the gain computer's true-peak reading
  var CLIP_DELAY = 81;          // the clipper stage: oversampler 80 plus 1 of the correction

  /** The style row for a style name; the first row for anything else. */
  function styleIndex(name) {
    for (var i = 0; i < STYLES.length; i++) if (STYLES[i].name === name) return i;
    return 0;
  }

  /** The wanted look-ahead in samples, at least 4. */
  function lookSamples(lookMs, fs) { return Math.max(4, Math.round(lookMs * fs / 1000)); }

  /** The gain ramp length for a look-ahead of L samples, 1 to L (single precision product, as the plug-in). */
  function rampLength(L, attack) {
    var S = Math.round(Math.fround((L - 2) * attack) / 100 + 2);
    return Math.max(1, Math.min(L, S));
  }

  /** The release time constant in seconds for a style row. */
  function releaseSeconds(releaseMs, row) { return releaseMs / 1000 * row.rel; }
  /** The fast release of the automatic mode, in seconds. */
  function fastReleaseSeconds(tau) { return Math.max(0.2 * tau, 0.0005); }

  function bessel(x) {
    var term = 1, sum = 1;
    for (var k = 1; k < 40; k++) {
      var f = x / (2 * k);
      term *= f * f;
      sum += term;
    }
    return sum;
  }

  // The taps of a Kaiser-windowed half-band low-pass that make the point half way between two samples.
  function halfTaps(N, beta) {
    var c = (N - 1) / 2 | 0, K = (N + 1) / 2 | 0, i0 = bessel(beta);
    var tap = new Float64Array(K), sum = 0, k;
    for (k = 0; k < K; k++) {
      var x = 2 * k - c, r = x / c;
      var w = bessel(beta * Math.sqrt(Math.max(0, 1 - r * r))) / i0;
      tap[k] = Math.sin(PI * x / 2) / (PI * x) * w;
      sum += tap[k];
    }
    for (k = 0; k < K; k++) tap[k] /= sum;
    return tap;
  }

  var H1 = halfTaps(255, 6), H2 = halfTaps(15, 6), H3 = halfTaps(11, 6);
  // A low-pass at 0.0421 of the rate, moved up to half the rate by flipping every other tap.
  var TOPH = new Float64Array(65);
  (function () {
    var i0 = bessel(5.65), w = 2 * PI * 0.0421, sum = 0, k;
    for (k = 0; k < 65; k++) {
      var x = k - 32, r = x / 33;
      var win = bessel(5.65 * Math.sqrt(Math.max(0, 1 - r * r))) / i0;
      var lp = k === 32 ? 2 * 0.0421 : Math.sin(w * x) / (PI * x);
      TOPH[k] = win * lp;
      sum += TOPH[k];
    }
    for (k = 0; k < 65; k++) TOPH[k] = (k % 2 !== 0 ? -TOPH[k] : TOPH[k]) / sum;
  })();

  // Soft (Loud) curve: nothing off up to 0.5, then the rest bends towards 1.4.
  var SOFT_KNEE = 0.5, SOFT_SPAN = 0.9;
  function softCut(v) {
    var a = Math.abs(v);
    if (a <= SOFT_KNEE) return 0;
    var u = a - SOFT_KNEE, cut = SOFT_SPAN * Math.tanh(u / SOFT_SPAN) - u;
    return v < 0 ? -cut : cut;
  }
  function softF(v) {
    var a = Math.abs(v);
    if (a <= SOFT_KNEE) return 0;
    var u = a - SOFT_KNEE, t = u / SOFT_SPAN;
    return 0.81 * (t + Math.log(1 + Math.exp(-2 * t)) - LN2) - u * u / 2;
  }

  // Transient (Punch) curve at clip level 1: flat at 1, never more than 0.369 of v off.
  var FLOOR_GAIN = 0.631, FLOOR_CUT = 1 - FLOOR_GAIN;
  var FLAT_END = 1.5847860538827259, FLAT_END2 = 2.511546836581182, FLAT_END_F = -0.1709873644078652;
  function transientCut(v) {
    var a = Math.abs(v);
    if (a <= 1) return 0;
    var cut = FLOOR_GAIN * a <= 1 ? 1 - a : -FLOOR_CUT * a;
    return v < 0 ? -cut : cut;
  }
  function transientF(v) {
    var a = Math.abs(v);
    if (a <= 1) return 0;
    if (a <= FLAT_END) return -(a - 1) * (a - 1) / 2;
    return -FLOOR_CUT * (a * a - FLAT_END2) / 2 + FLAT_END_F;
  }

  return {
    STYLES: STYLES, TPD: TPD, TOPD: TOPD, TPK: TPK, CLIP_DELAY: CLIP_DELAY,
    styleIndex: styleIndex, lookSamples: lookSamples, rampLength: rampLength,
    releaseSeconds: releaseSeconds, fastReleaseSeconds: fastReleaseSeconds,
    H1: H1, H2: H2, H3: H3, TOPH: TOPH,
    SOFT_KNEE: SOFT_KNEE, SOFT_SPAN: SOFT_SPAN, FLOOR_GAIN: FLOOR_GAIN, FLOOR_CUT: FLOOR_CUT,
    softCut: softCut, softF: softF, transientCut: transientCut, transientF: transientF,
  };
}

/** Builds the limiter processor on the frame B with the maths M and registers it as
    "velmora-crestel" when a worklet scope is there; returns its pieces. */
function velmoraCrestelWorklet(B, M) {
  'use strict';

  var TPD = M.TPD, TOPD = M.TOPD, TPK = M.TPK, CLIP_DELAY = M.CLIP_DELAY;
  var H1 = M.H1, H2 = M.H2, H3 = M.H3, TOPH = M.TOPH;
  var f32 = Math.fround;

  // ---- true peak ------------------------------------------------------------------------------

  /** Eight-times oversampled peak measure of one channel. */
  function Peak() {
    this.a = new Float64Array(512);   // base-rate ring, each sample at ai and ai + 256
    this.b = new Float64Array(32);    // twice-rate ring
    this.c = new Float64Array(32);    // four-times-rate ring
    this.clear();
  }
  Peak.prototype.clear = function () {
    this.a.fill(0); this.b.fill(0); this.c.fill(0);
    this.pa = 0;     // the point before the last one
    this.pb = 0;     // the last point
    this.m = 0;      // tallest point of the stretch being measured
    this.ai = 0; this.bi = 0; this.ci = 0;
  };
  // One point of the eight-times stream: the top of the parabola through the last three points
  // when the middle one stands over both neighbours, else the middle point itself.
  Peak.prototype.point = function (cur) {
    var pa = this.pa, pb = this.pb, best = pb;
    if (pb >= pa && pb >= cur) {
      var d = pa - 2 * pb + cur;
      if (d < -1e-300) best = pb - (pa - cur) * (pa - cur) / (8 * d);
    }
    if (best > this.m) this.m = best;
    this.pa = pb;
    this.pb = cur;
  };
  /** Takes the next sample; returns the tallest point of the stretch it completes, TPD samples back. */
  Peak.prototype.run = function (x) {
    var a = this.a, b = this.b, c = this.c, k;
    a[this.ai] = x;
    a[this.ai + 256] = x;
    var top = this.ai + 256;
    var e0 = 0;
    for (k = 0; k < 128; k++) e0 += H1[k] * a[top - k];
    var second = a[top - 63];
    this.ai = (this.ai + 1) & 255;
    this.m = 0;
    for (var h = 0; h < 2; h++) {
      var v = h === 0 ? e0 : second, bi = this.bi;
      b[bi & 31] = v;
      var s2 = 0;
      for (k = 0; k < 8; k++) s2 += H2[k] * b[(bi - k) & 31];
      var q1 = b[(bi - 3) & 31];
      this.bi = bi + 1;
      for (var g = 0; g < 2; g++) {
        var u = g === 0 ? s2 : q1, ci = this.ci;
        c[ci & 31] = u;
        var s3 = 0;
        for (k = 0; k < 6; k++) s3 += H3[k] * c[(ci - k) & 31];
        var g1 = c[(ci - 2) & 31];
        this.ci = ci + 1;
        this.point(Math.abs(s3));
        this.point(Math.abs(g1));
      }
    }
    this.bi &= 0xffff;
    this.ci &= 0xffff;
    return Math.max(this.pb, this.m);
  };

  /** The top band of the doubled delay line dl around the sample 32 before position top. */
  function topBand(dl, top) {
    var sum = TOPH[32] * dl[top - 32];
    for (var j = 0; j < 32; j++) sum += TOPH[j] * (dl[top - j] + dl[top - 64 + j]);
    return sum;
  }

  // ---- loudness ------------------------------------------------------------------------------

  var PIECES = 120, BINS = 800;
  function toLufs(power) { return power > 1e-20 ? -0.691 + 10 * Math.log10(power) : -200; }

  /** BS.1770 momentary, short-term and gated integrated loudness and the true peak of the output. */
  function Loudness() {
    this.E = new Float64Array(PIECES);   // mean powers of the last 120 pieces of 25 ms
    this.hE = new Float64Array(BINS);    // summed power of the gating blocks per 0.1 LU bin
    this.hN = new Float64Array(BINS);    // number of gating blocks per bin
    this.binE = new Float64Array(BINS);  // each bin's centre power
    this.z = new Float64Array(8);        // shelf then high-pass memories, left then right
    this.mL = new Peak();
    this.mR = new Peak();
    this.shelf = null;                   // pre-filter coefficients
    this.hp = null;                      // RLB high-pass coefficients
  }
  Loudness.prototype.start = function (fs) {
    var K = Math.tan(5284.078578647628 / fs), Q = 0.7071752369554196, Vh = 1.5848647011308556, Vb = 1.2587209302325617;
    var a0 = 1 + K / Q + K * K;
    this.shelf = { b0: (Vh + Vb * K / Q + K * K) / a0, b1: 2 * (K * K - Vh) / a0, b2: (Vh - Vb * K / Q + K * K) / a0,
      a1: 2 * (K * K - 1) / a0, a2: (1 - K / Q + K * K) / a0 };
    K = Math.tan(119.8061151453059 / fs);
    Q = 0.5003270373238773;
    a0 = 1 + K / Q + K * K;
    this.hp = { b0: 1, b1: -2, b2: 1, a1: 2 * (K * K - 1) / a0, a2: (1 - K / Q + K * K) / a0 };
    this.sub = Math.max(1, Math.round(0.025 * fs));   // samples per piece
    for (var b = 0; b < BINS; b++) this.binE[b] = Math.pow(10, ((b + 0.5) / 10 - 70 + 0.691) / 10);
    this.z.fill(0);
    this.E.fill(0);
    this.ep = 0; this.cnt = 0; this.eN = 0; this.eFill = 0;
    this.ss = 0;
    this.hE.fill(0); this.hN.fill(0);
    this.mL.clear(); this.mR.clear();
    this.lM = -200; this.lS = -200; this.lI = -200;
  };
  /** Starts the integrated reading again; momentary and short-term carry on. */
  Loudness.prototype.resetIntegrated = function () {
    this.hE.fill(0); this.hN.fill(0);
    this.lI = -200; this.eFill = 0; this.eN = 0;
  };
  /** Measures n samples of both output channels; returns their highest true peak. */
  Loudness.prototype.process = function (left, right, n) {
    var z = this.z, sh = this.shelf, hp = this.hp, filt = B.filt, tp = 0;
    for (var i = 0; i < n; i++) {
      var yl = filt(hp, z, filt(sh, z, left[i], 0), 2);
      var yr = filt(hp, z, filt(sh, z, right[i], 4), 6);
      this.ss += yl * yl + yr * yr;
      // A reading that is not a number is kept, so that the check at the end sees it.
      var r = this.mL.run(left[i]);
      if (r > tp || r !== r) tp = r;
      r = this.mR.run(right[i]);
      if (r > tp || r !== r) tp = r;
      if (++this.cnt >= this.sub) this.closePiece();
    }
    B.flush(z);
    if (!(this.ss >= 0 && this.ss < 1e30)) { z.fill(0); this.ss = 0; }
    if (!(tp >= 0 && tp < 1e9)) { this.mL.clear(); this.mR.clear(); tp = 0; }
    return tp;
  };
  Loudness.prototype.closePiece = function () {
    var E = this.E, k;
    E[this.ep] = this.ss / this.cnt;
    this.ep = (this.ep + 1) % PIECES;
    // Sums made afresh once per piece; pieces not yet seen are zero, so count as silence.
    var sumM = 0, sumS = 0;
    for (k = 1; k <= 16; k++) sumM += E[(this.ep - k + PIECES) % PIECES];
    for (k = 0; k < PIECES; k++) sumS += E[k];
    this.lM = toLufs(sumM / 16);
    this.lS = toLufs(sumS / PIECES);
    // A 400 ms block counts only when all of it lies after the start or the last reset.
    var take;
    if (this.eFill < 16) take = ++this.eFill === 16;
    else take = ++this.eN >= 4;
    if (take) this.gatingBlock(sumM / 16);
    this.ss = 0;
    this.cnt = 0;
  };
  Loudness.prototype.gatingBlock = function (Mp) {
    var hE = this.hE, hN = this.hN, b;
    this.eN = 0;
    if (this.lM >= -70) {
      var pos = Math.floor((this.lM + 70) * 10);
      var bin = pos < BINS - 1 ? pos : BINS - 1;
      hE[bin] += Mp;
      hN[bin] += 1;
    }
    var sumE = 0, sumN = 0;
    for (b = 0; b < BINS; b++) { sumE += hE[b]; sumN += hN[b]; }
    if (sumN <= 0) { this.lI = -200; return; }
    // Relative gate 10 LU under the mean of the counted blocks, judged by bin centres.
    var gate = sumE / sumN * 0.1, keptE = 0, keptN = 0;
    for (b = 0; b < BINS; b++) {
      if (hN[b] > 0 && this.binE[b] >= gate) { keptE += hE[b]; keptN += hN[b]; }
    }
    this.lI = keptN > 0 && keptE > 1e-20 ? -0.691 + 10 * Math.log10(keptE / keptN) : -200;
  };

  // ---- clipper stage -------------------------------------------------------------------------

  var softCut = M.softCut, softF = M.softF, transientCut = M.transientCut, transientF = M.transientF;
  var SOFT_KNEE = M.SOFT_KNEE, SOFT_SPAN = M.SOFT_SPAN, FLOOR_GAIN = M.FLOOR_GAIN, FLOOR_CUT = M.FLOOR_CUT;
  var NONE = 0, SOFT = 1, TRANSIENT = 2, DELAY_ONLY = 3;

  /** Links the transient cuts of two channels: the quieter one is turned down by the louder one's ratio. */
  function linkCuts(l4, r4, ol, orr, out) {
    out[0] = ol;
    out[1] = orr;
    var al = Math.abs(l4), ar = Math.abs(r4), qf;
    if (al > ar) {
      qf = Math.min(0, Math.max(-FLOOR_CUT, al > 1e-12 ? ol / l4 : 0));
      out[1] = r4 * qf;
    } else if (ar > al) {
      qf = Math.min(0, Math.max(-FLOOR_CUT, ar > 1e-12 ? orr / r4 : 0));
      out[0] = l4 * qf;
    }
  }

  /** The clipper in front of the limiter: the input 81 samples late plus what the soft or the
      linked transient curve takes off, worked out at four times the rate. */
  function ClipStage() {
    this.osL = new B.Oversampler(); this.osR = new B.Oversampler(); this.osP = new B.Oversampler();
    this.adL = new B.Adaa(); this.adR = new B.Adaa(); this.hdL = new B.Adaa(); this.hdR = new B.Adaa();
    this.pL = new Float64Array(256); this.pR = new Float64Array(256); this.pT = new Float64Array(256);
    this.vR = new Float64Array(4); this.dR = new Float64Array(4);
    this.xl = new Float64Array(4); this.xr = new Float64Array(4); this.xt = new Float64Array(4);
    this.cut = new Float64Array(2);
    this.tA = 1; this.tB = 1;       // clip levels of the previous and this sample, for the curve
    this.lowest = 1;                // lowest gain the stage asked for since the caller reset it
    var self = this;
    // Made once, so the audio path creates no functions.
    this.fSoftL = function (v) { return self.adL.flat(v, softCut, softF); };
    this.fSoftR = function (v) { return self.adR.flat(v, softCut, softF); };
    this.fProbe = function (v, ph) { self.vR[ph] = v; return 0; };
    this.fHard = function (v, ph) { return self.hard(v, ph); };
    this.fRight = function (v, ph) { return self.dR[ph]; };
    this.clearClip();
    this.clearFollower();
    this.setRate(48000);
  }
  ClipStage.prototype.clearClip = function () {
    this.osL.reset(); this.osR.reset(); this.osP.reset();
    this.adL.clear(); this.adR.clear(); this.hdL.clear(); this.hdR.clear();
    this.pL.fill(0); this.pR.fill(0); this.vR.fill(0); this.dR.fill(0); this.xl.fill(0); this.xr.fill(0);
    this.pT.fill(1); this.xt.fill(1);
    this.pw = 0; this.xi = 0; this.tPrev = 1;
  };
  ClipStage.prototype.clearFollower = function () { this.pk = 0; this.env = 0; this.hc = 0; };
  ClipStage.prototype.setRate = function (fs) {
    if (!(fs > 0)) return;
    this.holdN = Math.round(0.01 * fs);
    this.dec = 1 - Math.exp(-1 / (0.03 * fs));
    this.rise = 1 - Math.exp(-1 / (0.002 * fs));
    this.fall = 1 - Math.exp(-1 / (0.06 * fs));
  };
  ClipStage.prototype.hard = function (v, ph) {
    // The clip level glides from the last sample's to this one's over the four phases.
    var T = this.tA + (this.tB - this.tA) * (ph + 1) / 4;
    var nl = v / T, nr = this.vR[ph] / T;
    // Both curves always advance, so either can take the lead at the next phase.
    var ol = this.hdL.flat(nl, transientCut, transientF);
    var orr = this.hdR.flat(nr, transientCut, transientF);
    // The corrected values belong to the inputs of four phases ago.
    var xi = this.xi, l4 = this.xl[xi], r4 = this.xr[xi], T4 = this.xt[xi];
    this.xl[xi] = nl; this.xr[xi] = nr; this.xt[xi] = T;
    this.xi = (xi + 1) & 3;
    linkCuts(l4, r4, ol, orr, this.cut);
    this.dR[ph] = this.cut[1] * T4;
    return this.cut[0] * T4;
  };
  /** One sample of both channels (io[0], io[1] in place); lowers this.lowest to the gain asked for. */
  ClipStage.prototype.process = function (io, mode) {
    if (mode === NONE) return;
    var a = io[0], b = io[1], pw = this.pw;
    var am = Math.max(Math.abs(a), Math.abs(b));
    var r = (pw - CLIP_DELAY) & 255;
    this.pL[pw] = a;
    this.pR[pw] = b;
    if (mode === SOFT) {
      for (var c = 0; c < 2; c++) {
        var av = Math.abs(c === 0 ? a : b);
        if (av > SOFT_KNEE) {
          var y = SOFT_KNEE + SOFT_SPAN * Math.tanh((av - SOFT_KNEE) / SOFT_SPAN);
          if (y < av * this.lowest) this.lowest = y / av;
        }
      }
      io[0] = this.pL[r] + this.osL.step(a, this.fSoftL);
      io[1] = this.pR[r] + this.osR.step(b, this.fSoftR);
    } else if (mode === DELAY_ONLY) {
      io[0] = this.pL[r];
      io[1] = this.pR[r];
    } else {
      if (am >= this.pk) { this.pk = am; this.hc = this.holdN; }
      else if (this.hc > 0) this.hc -= 1;
      else this.pk -= this.pk * this.dec;
      this.env += (this.pk - this.env) * (this.pk > this.env ? this.rise : this.fall);
      // Lasting level is left to the limiter; only sudden level is shaved.
      var th = Math.max(this.env, 1);
      if (am > th) this.lowest = Math.min(this.lowest, Math.max(am * FLOOR_GAIN, th) / am);
      // The curve sees the input 40 samples late, so its clip level is taken as late.
      this.pT[pw] = th;
      this.tA = this.tPrev;
      this.tB = this.pT[(pw - 40) & 255];
      this.tPrev = this.tB;
      this.osP.step(b, this.fProbe);
      io[0] = this.pL[r] + this.osL.step(a, this.fHard);
      io[1] = this.pR[r] + this.osR.step(b, this.fRight);
    }
    this.pw = (pw + 1) & 255;
  };
  /** Flushes a follower that has died away to exact zeros. */
  ClipStage.prototype.endBlock = function () {
    if (Math.abs(this.pk) < 1e-20) this.pk = 0;
    if (Math.abs(this.env) < 1e-20) this.env = 0;
  };

  // ---- gain computer -------------------------------------------------------------------------

  /** One channel's request ring, sliding minimum, release and ramp averages. */
  function Chain(size) {
    this.rq = new Float64Array(size).fill(1);   // gain requests by sample time
    this.qv = new Float64Array(size);           // sliding-minimum queue values
    this.qi = new Float64Array(size);           // their sample times
    this.b1 = new Float64Array(size).fill(1);   // first moving average ring
    this.b2 = new Float64Array(size).fill(1);   // second moving average ring
    this.qh = 0; this.qt = 0;                   // queue head (oldest) and tail
    this.e = 1; this.slow = 1; this.g = 1;      // held gain, its slow follower, last gain out
    this.s1 = 1; this.s2 = 1;                   // running sums of b1 and b2
    this.p1 = 0; this.p2 = 0;                   // write positions in b1 and b2
  }

  /** A sliding maximum over the last `hold` samples. */
  function Tallest(size) {
    this.v = new Float64Array(size);
    this.tm = new Float64Array(size);
    this.head = 0; this.tail = 0;
  }
  Tallest.prototype.clear = function () { this.head = 0; this.tail = 0; };
  Tallest.prototype.push = function (value, now, hold, mask) {
    var v = this.v, tm = this.tm;
    while (this.tail > this.head && v[(this.tail - 1) & mask] <= value) --this.tail;
    v[this.tail & mask] = value;
    tm[this.tail & mask] = now;
    ++this.tail;
    while (tm[this.head & mask] <= now - hold) ++this.head;
    return v[this.head & mask];
  };

  var DESC = {
    style: { options: M.STYLES.map(function (s) { return s.name; }), def: 'transparent' },
    gain: { min: 0, max: 24, def: 6 },
    ceiling: { min: -12, max: 0, def: -1 },
    look: { min: 0.1, max: 10, def: 1.5 },
    attack: { min: 0, max: 100, def: 100 },
    release: { min: 1, max: 1000, def: 150 },
    link: { min: 0, max: 100, def: 100 },
    auto: { bool: true, def: true },
    tp: { bool: true, def: true },
    match: { bool: true, def: false },
    out: { min: -24, max: 0, def: 0 },
  };

  // Settings reach the plug-in's engine in single precision; read them the same way.
  function setting(p, k) { return f32(p[k]); }

  /** The look-ahead limiter on the page's frame. Levels inside are fractions of the ceiling. */
  class CrestelProcessor extends B.VelmoraProcessor {
    constructor(options) { super(DESC, options); }

    start() {
      var fs = this.fs;
      var needed = 0.0125 * fs + 98 + 16, size = 256;
      while (size < needed) size *= 2;
      this.RB = size;                                  // ring size
      this.RM = size - 1;                              // ring mask
      this.bL = new Float64Array(2 * size);            // delay lines, each sample written twice
      this.bR = new Float64Array(2 * size);
      this.w = 0;                                      // delay line write position
      this.c0 = new Chain(size);
      this.c1 = new Chain(size);
      this.t = 0;                                      // gain computer sample counter
      this.la = 0;                                     // look-ahead in force
      this.q = 0;                                      // delay of the requests before the window
      this.Wm = 3;                                     // window length
      this.S1 = 1; this.S2 = 1;                        // moving average lengths
      this.i1 = 1; this.i2 = 1;
      this.aF = 1; this.kF = 1; this.aX = 0; this.aSA = 0; this.aSR = 0;   // release coefficients
      this.dn = -1;                                    // drive over ceiling, gliding; -1 until the first block
      this.post = -1;                                  // output factor, gliding
      this.tpOn = false; this.preOn = false; this.autoOn = false; this.linear = false;
      this.kLo = 1; this.kHi = 1; this.kneeDb = 0;     // knee of the current block
      this.tpL = new Peak(); this.tpR = new Peak();    // true-peak measures of the gain computer
      this.AH = Math.round(0.0025 * fs) + 65;          // top-band hold length
      this.talL = new Tallest(size); this.talR = new Tallest(size);
      this.ht = 0;                                     // their common sample counter
      this.loud = new Loudness();
      this.loud.start(fs);
      this.clip = new ClipStage();
      this.clip.setRate(fs);
      this.io = new Float64Array(2);                   // one sample of both channels through the clipper
      // Meters gathered between messages.
      this.grMin = 1; this.clipMin = 1; this.inLvl = 0; this.tpk = 0; this.safety = 0;
      this.lufsM = -200; this.lufsS = -200; this.lufsI = -200;
      this.resetRequest = false;
      this.clearControl();
    }

    clearChain(c) {
      c.rq.fill(1); c.b1.fill(1); c.b2.fill(1);
      c.qh = 0; c.qt = 0;
      c.e = 1; c.slow = 1; c.g = 1;
      c.s1 = this.S1; c.s2 = this.S2;
      c.p1 = 0; c.p2 = 0;
    }

    clearControl() {
      this.clearChain(this.c0);
      this.clearChain(this.c1);
      this.t = 0;
    }

    reset() {
      var p = this.p;
      this.bL.fill(0); this.bR.fill(0);
      this.w = 0;
      this.tpL.clear(); this.tpR.clear();
      this.ht = 0;
      this.talL.clear(); this.talR.clear();
      this.clip.clearFollower();
      this.clip.clearClip();
      var L = M.lookSamples(setting(p, 'look'), this.fs);
      var tp = p.tp === true;
      var pre = M.STYLES[M.styleIndex(p.style)].pre !== 0;
      var want = L + (tp ? TPK : 0) + (pre ? CLIP_DELAY : 0);
      var lat = this.lat;
      if (want === lat) {
        this.la = L; this.tpOn = tp; this.preOn = pre;
      } else {
        if (this.preOn && lat < 85) this.preOn = false;
        if (this.tpOn && lat - (this.preOn ? CLIP_DELAY : 0) - TPK < 4) this.tpOn = false;
        this.la = lat - (this.tpOn ? TPK : 0) - (this.preOn ? CLIP_DELAY : 0);
      }
      // The read position must stay inside the delay line whatever the frame asks for.
      this.la = Math.min(Math.max(this.la, 0), this.RB - TPK - 16);
      this.clearControl();
    }

    latencyFor(p) {
      return M.lookSamples(setting(p, 'look'), this.fs) + (p.tp === true ? TPK : 0) +
        (M.STYLES[M.styleIndex(p.style)].pre !== 0 ? CLIP_DELAY : 0);
    }

    request(p) {
      if (p <= this.kLo) return 1;
      if (p >= this.kHi) return 1 / p;
      var x = 20 * Math.log10(p) + this.kneeDb;
      return Math.pow(10, -x * x / (4 * this.kneeDb) / 20);
    }

    /** One sample of one channel's gain computer: takes the newest request, returns the gain
        for the sample now leaving the delay line. */
    gainFor(c, r) {
      var RM = this.RM, t = this.t, k, sum;
      c.rq[t & RM] = r;
      var rd = c.rq[(t - this.q) & RM];
      while (c.qt > c.qh && c.qv[(c.qt - 1) & RM] >= rd) --c.qt;
      c.qv[c.qt & RM] = rd;
      c.qi[c.qt & RM] = t;
      ++c.qt;
      while (c.qi[c.qh & RM] <= t - this.Wm) ++c.qh;
      var m = c.qv[c.qh & RM];

      var slow = c.slow;
      if (this.autoOn) {
        if (m < slow) slow += (m - slow) * this.aSA;
        else {
          slow += (1 - slow) * this.aSR;
          if (slow > 0.999999999) slow = 1;
        }
      } else slow = 1;

      var e = c.e;
      if (e >= m) e = m;
      else {
        if (e < slow) {
          if (this.linear) {
            var up = e + (slow - e) * this.aX;
            e = Math.min(slow, Math.max(up, e * this.kF));
          } else {
            e += (slow - e) * this.aF;
            if (slow - e < 1e-9) e = slow;
          }
        }
        if (e > m) e = m;
      }
      c.e = e;
      c.slow = slow;

      var old1 = c.b1[c.p1];
      c.b1[c.p1] = e;
      if (++c.p1 < this.S1) c.s1 = c.s1 + e - old1;
      else {
        c.p1 = 0;
        sum = 0;
        for (k = 0; k < this.S1; k++) sum += c.b1[k];
        c.s1 = sum;
      }
      var u = c.s1 * this.i1;
      if (this.S2 > 1) {
        var old2 = c.b2[c.p2];
        c.b2[c.p2] = u;
        if (++c.p2 < this.S2) c.s2 = c.s2 + u - old2;
        else {
          c.p2 = 0;
          sum = 0;
          for (k = 0; k < this.S2; k++) sum += c.b2[k];
          c.s2 = sum;
        }
        u = c.s2 * this.i2;
      }
      c.g = Math.min(1, u);
      return c.g;
    }

    run(left, right, n) {
      if (n < 1) return;
      var fs = this.fs, p = this.p, lat = this.lat;
      var row = M.STYLES[M.styleIndex(p.style)];

      // Look-ahead, true-peak mode and clipper stage change only once the frame's delay matches.
      var wantL = M.lookSamples(setting(p, 'look'), fs), wantTp = p.tp === true, wantPre = row.pre !== 0;
      if ((wantL !== this.la || wantTp !== this.tpOn || wantPre !== this.preOn) &&
          wantL + (wantTp ? TPK : 0) + (wantPre ? CLIP_DELAY : 0) === lat) {
        this.la = wantL; this.tpOn = wantTp; this.preOn = wantPre;
        this.clearControl();
        this.clip.clearClip();
      }

      var S = M.rampLength(this.la, setting(p, 'attack'));
      var n1 = S, n2 = 1;
      if (row.smooth === 2 && S >= 4) { n1 = (S + 2) >> 1; n2 = S + 1 - n1; }
      if (n1 !== this.S1 || n2 !== this.S2) {
        for (var ci = 0; ci < 2; ci++) {
          var c = ci === 0 ? this.c0 : this.c1;
          c.b1.fill(c.g, 0, n1); c.s1 = c.g * n1; c.p1 = 0;
          c.b2.fill(c.g, 0, n2); c.s2 = c.g * n2; c.p2 = 0;
        }
        this.S1 = n1; this.S2 = n2;
        this.i1 = 1 / n1; this.i2 = 1 / n2;
      }

      this.q = this.la > S ? this.la - S : 0;
      this.Wm = S + 2 + (this.tpOn ? Math.round(0.0015 * fs) : 0);
      var room = this.tpOn ? Math.pow(10, (0.05 + 0.35 / S) / 20) : 1;

      var tau = M.releaseSeconds(setting(p, 'release'), row);
      this.autoOn = p.auto === true;
      var tauF = this.autoOn ? M.fastReleaseSeconds(tau) : tau;
      this.linear = row.linear;
      this.aF = 1 - Math.exp(-1 / (tauF * fs));
      this.kF = Math.pow(10, 6 / (tauF * fs) / 20);
      this.aX = 1 - Math.exp(-1 / (4 * tauF * fs));
      this.aSA = 1 - Math.exp(-1 / (fs * Math.min(0.1, Math.max(0.01, 0.4 * tau))));
      this.aSR = 1 - Math.exp(-1 / (fs * Math.min(8, Math.max(0.4, 8 * tau))));

      // GAIN and CEILING glide with a 20 ms time constant, in n equal steps across the block.
      var kg = 1 - Math.exp(-n / (0.02 * fs));
      var drive = Math.pow(10, setting(p, 'gain') / 20);
      var ceil = Math.pow(10, setting(p, 'ceiling') / 20);
      var dnT = drive / ceil;
      var postT = p.match === true ? ceil / drive : ceil;
      if (this.dn < 0) { this.dn = dnT; this.post = postT; }
      var dn0 = this.dn, post0 = this.post;
      var dn1 = dn0 + (dnT - dn0) * kg, post1 = post0 + (postT - post0) * kg;
      if (Math.abs(dnT - dn1) <= 1e-7 * dnT) dn1 = dnT;
      if (Math.abs(postT - post1) <= 1e-7 * postT) post1 = postT;
      this.dn = dn1;
      this.post = post1;

      this.kneeDb = row.knee;
      if (row.knee > 0) { this.kLo = Math.pow(10, -row.knee / 20); this.kHi = Math.pow(10, row.knee / 20); }
      else { this.kLo = 1; this.kHi = 1; }
      var k = setting(p, 'link') / 100;

      var mode = NONE;
      if (this.preOn) mode = row.pre === 1 ? SOFT : row.pre === 2 ? TRANSIENT : DELAY_ONLY;

      var lowest = 1, highest = 0, caught = 0;
      var readBack = this.la + (this.tpOn ? TPK : 0);
      var RB = this.RB, RM = this.RM, bL = this.bL, bR = this.bR, io = this.io, clip = this.clip;
      clip.lowest = 1;

      for (var i = 0; i < n; i++) {
        var f = (i + 1) / n;
        var dni = dn0 + (dn1 - dn0) * f;
        var posti = post0 + (post1 - post0) * f;
        var a = left[i] * dni, b = right[i] * dni;
        highest = Math.max(highest, Math.max(Math.abs(a), Math.abs(b)));
        if (mode !== NONE) {
          io[0] = a; io[1] = b;
          clip.process(io, mode);
          a = io[0]; b = io[1];
        }
        var w = this.w;
        bL[w] = bL[w + RB] = a;
        bR[w] = bR[w + RB] = b;
        var top = w + RB, pa, pb;
        if (this.tpOn) {
          var hL = topBand(bL, top), hR = topBand(bR, top);
          var readL = this.tpL.run(bL[top - TOPD] - hL);
          var readR = this.tpR.run(bR[top - TOPD] - hR);
          var tallL = this.talL.push(Math.abs(hL), this.ht, this.AH, RM);
          var tallR = this.talR.push(Math.abs(hR), this.ht, this.AH, RM);
          ++this.ht;
          pa = (readL + 1.5 * tallL) * room;
          pb = (readR + 1.5 * tallR) * room;
        } else {
          pa = Math.abs(a);
          pb = Math.abs(b);
        }
        var ra = this.request(pa), rb = this.request(pb);
        if (ra !== rb) {
          var mn = Math.min(ra, rb);
          ra += k * (mn - ra);
          rb += k * (mn - rb);
        }
        var gL = this.gainFor(this.c0, ra);
        var gR = this.gainFor(this.c1, rb);
        ++this.t;

        var d = top - readBack;
        var yL = bL[d] * gL, yR = bR[d] * gR;
        if (yL > 1) { caught += yL > 1.000001 ? 1 : 0; yL = 1; }
        else if (yL < -1) { caught += yL < -1.000001 ? 1 : 0; yL = -1; }
        if (yR > 1) { caught += yR > 1.000001 ? 1 : 0; yR = 1; }
        else if (yR < -1) { caught += yR < -1.000001 ? 1 : 0; yR = -1; }
        left[i] = yL * posti;
        right[i] = yR * posti;
        lowest = Math.min(lowest, Math.min(gL, gR));
        this.w = (w + 1) & RM;
      }

      clip.endBlock();
      var c0 = this.c0, c1 = this.c1;
      var check = c0.e + c0.slow + c0.s1 + c0.s2 + c1.e + c1.slow + c1.s1 + c1.s2 + clip.pk + clip.env +
        this.tpL.pa + this.tpL.pb + this.tpR.pa + this.tpR.pb + clip.tPrev;
      if (!(Math.abs(check) < 1e12)) {
        this.reset();
        this.dn = -1;
      }

      this.grMin = Math.min(this.grMin, f32(lowest));
      this.clipMin = Math.min(this.clipMin, f32(clip.lowest));
      this.inLvl = Math.max(this.inLvl, f32(Math.pow(10, setting(p, 'ceiling') / 20) * highest));
      this.safety += caught;
    }

    after(left, right, n) {
      if (this.resetRequest) { this.resetRequest = false; this.loud.resetIntegrated(); }
      var peak = this.loud.process(left, right, n);
      this.tpk = Math.max(this.tpk, f32(peak));
      this.lufsM = f32(this.loud.lM);
      this.lufsS = f32(this.loud.lS);
      this.lufsI = f32(this.loud.lI);
    }

    message(d) {
      if (d.type === 'resetMeter') this.resetRequest = true;
    }

    report() {
      var red = function (g) { return -20 * Math.log10(Math.max(g, 1e-6)); };
      var r = { gr: red(this.grMin), clip: red(this.clipMin), inLvl: this.inLvl, tpk: this.tpk,
        lufsM: this.lufsM, lufsS: this.lufsS, lufsI: this.lufsI, safety: this.safety };
      this.grMin = 1; this.clipMin = 1; this.inLvl = 0; this.tpk = 0;
      return r;
    }
  }

  if (typeof registerProcessor === 'function') registerProcessor('velmora-crestel', CrestelProcessor);
  return { CrestelProcessor: CrestelProcessor, Peak: Peak, Loudness: Loudness, ClipStage: ClipStage, topBand: topBand };
}
