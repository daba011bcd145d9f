/*
 * Takes the settings and the host's position, hands MIDI and audio to the engine, and mixes its
 * output with a delayed dry copy for the bypass while measuring peak and rms. Preparation sizes
 * the buffers and the delay ring the block code relies on; a block is then cut into pieces that
 * fit them, with the crossfade and ring position carried from piece to piece. A timer, held back
 * until the first preparation, makes the engine's idle calls and reports latency changes.
 */
#include "BwShell.h"
#include "BwExact.h"

#include "BwAccumulate.h"

#include <algorithm>
#include <cmath>

namespace bw
{
namespace
{
    inline float finiteOrZero (float x) { return std::isfinite (x) ? x : 0.0f; }

    // n samples of `in`, cleaned, into the ring from position `at` (which moves on), and what they
    // replace into `out`: the ring's delay of R samples, taken in straight runs between its wraps.
    void throughRing (const float* in, float* out, float* ring, int R, int at, int n)
    {
        // With R = 5, at = 3 and n = 4 this makes a run of 2 up to the ring's end and one of 2
        // from its start. R must be at least 1, or a run would have no length and the loop would
        // not end. The caller moves its own position.
        for (int done = 0; done < n;)
        {
            const int run = std::min (n - done, R - at);
            for (int i = 0; i < run; ++i)
            {
                // Read before write: the slot still holds the sample from R samples ago.
                out[done + i] = ring[at + i];
                ring[at + i] = finiteOrZero (in[done + i]);
            }
            done += run;
            at = at + run == R ? 0 : at + run;
        }
    }

    bool legalDenominator (int d) { return d == 1 || d == 2 || d == 4 || d == 8 || d == 16 || d == 32; }
}

void ShellProcessor::snapshot (float* dest) const
{
    // Each value is loaded on its own, so a change arriving midway can show in some entries and
    // not in others.
    for (size_t i = 0; i < rawValues.size(); ++i)
        dest[i] = rawValues[i]->load();
}

bool ShellProcessor::bypassOn() const
{
    return bypassIndex >= 0 && rawValues[(size_t) bypassIndex]->load() > 0.5f;
}

HostInfo ShellProcessor::readPosition()
{
    // Starts from HostInfo's defaults; a tempo, position or time signature that is absent or out
    // of range leaves them in place.
    HostInfo info;

    if (auto* head = getPlayHead())
    {
        if (const auto pos = head->getPosition())
        {
            if (const auto tempo = pos->getBpm(); tempo && std::isfinite (*tempo) && *tempo > 1.0)
            {
                info.bpm = *tempo;
                info.hasBpm = true;
            }

            info.playing = pos->getIsPlaying();

            if (const auto q = pos->getPpqPosition(); q && std::isfinite (*q))
            {
                info.ppq = *q;
                info.hasPosition = true;
            }

            // Both numbers or neither: 7/8 is taken, while 4/3 leaves the numerator at its default
            // too.
            if (const auto sig = pos->getTimeSignature();
                sig && sig->numerator >= 1 && sig->numerator <= 64 && legalDenominator (sig->denominator))
            {
                info.numerator = sig->numerator;
                info.denominator = sig->denominator;
            }
        }
    }

    bpm.store ((float) info.bpm);
    playing.store (info.playing);
    ppq.store (info.ppq);
    hasPosition.store (info.hasPosition);
    return info;
}

void ShellProcessor::prepareToPlay (double sampleRate, int maxBlock)
{
    snapshot (values.data());
    engine->prepare (sampleRate, maxBlock, config.midiEffect ? 0 : getTotalNumOutputChannels());
    setLatencySamples (engine->latencyHint (values.data()));

    if (dryBuffer.getNumChannels() != 2 || dryBuffer.getNumSamples() != maxBlock)
        dryBuffer.setSize (2, maxBlock);
    if (sideBuffer.getNumChannels() != 2 || sideBuffer.getNumSamples() != maxBlock)
        sideBuffer.setSize (2, maxBlock);

    // Starts at its end position, so playback does not open with a fade.
    crossfade = bypassOn() ? 1.0f : 0.0f;
    // A full fade takes 20 ms: at 48000 Hz the step is 1/960.
    crossfadeStep = 1.0f / (float) (sampleRate * 0.02);

    // The extra sample keeps the buffer from being empty at zero latency; runPiece takes it off
    // again to get R, so a latency of 64 gives 65 samples and a delay of 64.
    const int latency = juce::jmax (0, engine->latencySamples());
    if (dryDelay.getNumChannels() != 2 || dryDelay.getNumSamples() != latency + 1)
        dryDelay.setSize (2, latency + 1);
    // Cleared even when the size stayed the same, or the dry copy would begin with sound from
    // before.
    dryDelay.clear();
    delayWrite = 0;

    // Set last: until then timerCallback leaves the engine alone.
    prepared = true;
}

void ShellProcessor::releaseResources() {}

void ShellProcessor::runMidi (juce::MidiBuffer& midi, int numSamples)
{
    snapshot (values.data());
    const auto host = readPosition();
    engine->processMidi (midi, numSamples, values.data(), host);
}

void ShellProcessor::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi)
{
    juce::ScopedNoDenormals noDenormals;
    const int numSamples = buffer.getNumSamples();

    if (config.midiEffect)
    {
        buffer.clear();
        runMidi (midi, numSamples);
        for (const auto event : midi)
            if (event.getMessage().isNoteOn())
            {
                raiseTo (peak, 1.0f);
                break;
            }
        return;
    }

    if (config.wantsMidi)
        runMidi (midi, numSamples);

    if (config.synth)
    {
        buffer.clear();
        runMidi (midi, numSamples);
    }

    const int outputs = getTotalNumOutputChannels();
    const int ch = getBus (false, 0) != nullptr ? juce::jmin (buffer.getNumChannels(), getMainBusNumOutputChannels()) : 0;
    const int n = juce::jmin (ch, 2);

    // Comes after the MIDI, so that a block without audio still delivers its events; it also keeps
    // the division for rms from a zero count.
    if (numSamples == 0 || ch == 0)
        return;

    // Only a host that never prepared gives no room: its block is left as it came.
    const int room = juce::jmin (dryBuffer.getNumSamples(), sideBuffer.getNumSamples());
    if (room < 1)
        return;

    const bool monoInput = getBus (true, 0) != nullptr && getMainBusNumInputChannels() == 1;
    if (monoInput && ch >= 2)
        buffer.copyFrom (1, 0, buffer, 0, 0, numSamples);

    // Outputs beyond the processed pair and without an input of their own would carry whatever the
    // host left: with 2 inputs and 4 outputs, channels 2 and 3 are cleared.
    for (int c = juce::jmax (getTotalNumInputChannels(), n); c < juce::jmin (outputs, buffer.getNumChannels()); ++c)
        buffer.clear (c, 0, numSamples);

    snapshot (values.data());
    const auto host = readPosition();

    // A block longer than prepared runs as pieces of the prepared length, through the buffers
    // sized when preparing: nothing grows on the audio thread.
    float blockPeak = 0.0f;
    double sumSquares = 0.0;
    // A block of 1200 with room for 512 runs as 512, 512 and 176; peak and sum of squares build up
    // over the pieces.
    for (int start = 0; start < numSamples; start += room)
        runPiece (buffer, n, start, juce::jmin (room, numSamples - start), host, blockPeak, sumSquares);

    raiseTo (peak, blockPeak);
    rms.store ((float) std::sqrt (sumSquares / ((double) n * numSamples)));
}

void ShellProcessor::runPiece (juce::AudioBuffer<float>& buffer, int n, int start, int numSamples,
                               const HostInfo& host, float& blockPeak, double& sumSquares)
{
    const float* sideL = nullptr;
    const float* sideR = nullptr;

    if (config.sidechain && getBusCount (true) >= 2 && getBus (true, 1)->isEnabled())
    {
        const auto side = getBusBuffer (buffer, true, 1);
        const int s = side.getNumChannels();

        if (s > 0)
        {
            sideBuffer.copyFrom (0, 0, side, 0, start, numSamples);
            // A mono side signal fills both channels: s = 1 picks channel 0 again, s = 2 or more
            // picks channel 1.
            sideBuffer.copyFrom (1, 0, side, juce::jmin (s, 2) - 1, start, numSamples);
            sideL = sideBuffer.getReadPointer (0);
            sideR = sideBuffer.getReadPointer (1);
        }
    }

    // Without a bypass of the shell's own (none, or the engine's) the crossfade's target is
    // always 0: once it is there, the dry copy is not read again until the next preparation.
    const bool dryUnread = (bypassIndex < 0 || config.engineBypass) && exactlyEqual (crossfade, 0.0f);

    // The dry copy: the cleaned input delayed by the latency measured at preparation.
    const int R = dryDelay.getNumSamples() - 1;
    // Must happen before the engine runs, which works in place on the same buffer.
    if (! dryUnread)
    {
        for (int c = 0; c < n; ++c)
        {
            const float* in = buffer.getReadPointer (c, start);
            float* dry = dryBuffer.getWritePointer (c);

            if (R >= 1)
                throughRing (in, dry, dryDelay.getWritePointer (c), R, delayWrite, numSamples);
            else
                for (int i = 0; i < numSamples; ++i)
                    dry[i] = finiteOrZero (in[i]);
        }
        // Moves once, after the channels, since each of them starts from the same position; the
        // sum is made in a wider type so that it cannot overflow an int.
        if (R >= 1)
            delayWrite = (int) (((long long) delayWrite + numSamples) % R);
    }

    juce::AudioBuffer<float> view (buffer.getArrayOfWritePointers(), n, start, numSamples);
    engine->setSidechain (sideL, sideR);
    engine->process (view, values.data(), host);

    // An engine with its own bypass gets the setting through its values; the shell then fades in
    // no dry signal.
    const float target = (bypassIndex >= 0 && ! config.engineBypass && bypassOn()) ? 1.0f : 0.0f;
    float* out[2] = { buffer.getWritePointer (0, start), n > 1 ? buffer.getWritePointer (1, start) : nullptr };
    const float* dry[2] = { dryBuffer.getReadPointer (0), dryBuffer.getReadPointer (1) };

    if (dryUnread && n == 1)
    {
        float* const o = out[0];
        for (int i = 0; i < numSamples; ++i)
        {
            // One NaN would spoil the running sum, and with it the rms of the whole block, hence
            // the cleaning before anything is measured.
            const float y = finiteOrZero (o[i]) + 0.0f;
            o[i] = y;
            blockPeak = juce::jmax (blockPeak, std::abs (y));
            sumSquares += (double) y * (double) y;
        }
    }
    else if (dryUnread)
    {
        // The engine's output as it is; adding 0 turns a -0 into 0 as the dry share's +0 did.
        // The sum of squares in four parts, so that its additions do not wait on each other.
        float* const outL = out[0];
        float* const outR = out[1];
        double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
        int i = 0;
        for (; i + 2 <= numSamples; i += 2)
        {
            const float yl0 = finiteOrZero (outL[i]) + 0.0f, yr0 = finiteOrZero (outR[i]) + 0.0f;
            const float yl1 = finiteOrZero (outL[i + 1]) + 0.0f, yr1 = finiteOrZero (outR[i + 1]) + 0.0f;
            outL[i] = yl0;
            outR[i] = yr0;
            outL[i + 1] = yl1;
            outR[i + 1] = yr1;
            blockPeak = juce::jmax (blockPeak, juce::jmax (std::abs (yl0), std::abs (yr0), std::abs (yl1), std::abs (yr1)));
            s0 += (double) yl0 * (double) yl0;
            s1 += (double) yr0 * (double) yr0;
            s2 += (double) yl1 * (double) yl1;
            s3 += (double) yr1 * (double) yr1;
        }
        for (; i < numSamples; ++i)
        {
            const float yl = finiteOrZero (outL[i]) + 0.0f, yr = finiteOrZero (outR[i]) + 0.0f;
            outL[i] = yl;
            outR[i] = yr;
            blockPeak = juce::jmax (blockPeak, std::abs (yl), std::abs (yr));
            s0 += (double) yl * (double) yl;
            s1 += (double) yr * (double) yr;
        }
        sumSquares += (s0 + s1) + (s2 + s3);
    }
    else if (exactlyEqual (crossfade, target) && n == 2)
    {
        // Settled (the usual case): the crossfade is the same for every sample of the block.
        const float wet = 1.0f - crossfade, dryShare = crossfade;
        float* const outL = out[0];
        float* const outR = out[1];
        for (int i = 0; i < numSamples; ++i)
        {
            // The engine's sample is cleaned even at full bypass, where wet is 0: 0 times a NaN is
            // still NaN.
            const float yl = wet * finiteOrZero (outL[i]) + dryShare * dry[0][i];
            const float yr = wet * finiteOrZero (outR[i]) + dryShare * dry[1][i];
            outL[i] = yl;
            outR[i] = yr;
            blockPeak = juce::jmax (blockPeak, std::abs (yl), std::abs (yr));
            sumSquares += (double) yl * (double) yl;
            sumSquares += (double) yr * (double) yr;
        }
    }
    else
    {
        for (int i = 0; i < numSamples; ++i)
        {
            // One step per frame, shared by the channels so that they fade together. The clamps
            // land exactly on the target, which lets the comparison above see a stereo block as
            // settled; once there, jmax holds the value in place, as for a settled mono channel.
            crossfade = target > crossfade ? juce::jmin (target, crossfade + crossfadeStep)
                                           : juce::jmax (target, crossfade - crossfadeStep);

            for (int c = 0; c < n; ++c)
            {
                const float w = finiteOrZero (out[c][i]);
                const float y = (1.0f - crossfade) * w + crossfade * dry[c][i];
                out[c][i] = y;
                blockPeak = juce::jmax (blockPeak, std::abs (y));
                sumSquares += (double) y * (double) y;
            }
        }
    }
}

double ShellProcessor::getTailLengthSeconds() const
{
    // A buffer of its own, as `values` is the audio code's and this method is const.
    std::vector<float> settings (rawValues.size());
    snapshot (settings.data());
    return engine->tailSeconds (settings.data());
}

void ShellProcessor::timerCallback()
{
    if (! prepared)
        return;

    snapshot (timerValues.data());
    engine->idle (timerValues.data());

    // Read after idle, so that a latency changed there is reported in the same tick.
    const int latency = engine->latencySamples();
    if (latency != getLatencySamples())
        setLatencySamples (latency);
}

} // namespace bw
