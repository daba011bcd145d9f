#include "RenderRun.h"

#include <cmath>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace rendertest
{

namespace
{

/** Starts the built crestel-render with `args` in `dir`, stdout and stderr sent to the two paths;
    returns its process id, or -1. */
pid_t spawnRender (const juce::File& dir, const std::vector<std::string>& args, const char* outPath, const char* errPath)
{
    std::vector<std::string> all { CRESTEL_RENDER };
    all.insert (all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all)
        argv.push_back (a.data());
    argv.push_back (nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init (&actions);
    posix_spawn_file_actions_addopen (&actions, 1, outPath, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen (&actions, 2, errPath, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addchdir_np (&actions, dir.getFullPathName().toRawUTF8());
    pid_t pid = -1;
    if (posix_spawn (&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy (&actions);
    return pid;
}

} // namespace

Run runRender (const juce::File& dir, const std::vector<std::string>& args)
{
    const auto outFile = dir.getChildFile (".stdout.txt");
    const auto errFile = dir.getChildFile (".stderr.txt");

    Run run;
    const pid_t pid = spawnRender (dir, args, outFile.getFullPathName().toRawUTF8(), errFile.getFullPathName().toRawUTF8());
    if (pid > 0)
    {
        int status = 0;
        rusage usage {};
        wait4 (pid, &status, 0, &usage);   // the child's own figures, not every child's so far
        run.exitCode = WIFEXITED (status) ? WEXITSTATUS (status) : 128 + WTERMSIG (status);
        run.peakKb = usage.ru_maxrss;
    }

    run.out = outFile.loadFileAsString().toStdString();
    run.err = errFile.loadFileAsString().toStdString();
    outFile.deleteFile();
    errFile.deleteFile();
    return run;
}

int startRender (const juce::File& dir, const std::vector<std::string>& args)
{
    return spawnRender (dir, args, "/dev/null", "/dev/null");
}

bool readFile (const juce::File& file, FileAudio& out)
{
    juce::AudioFormatManager formats;
    formats.registerBasicFormats();
    std::unique_ptr<juce::AudioFormatReader> reader (formats.createReaderFor (file));
    if (reader == nullptr)
        return false;
    out.samples.setSize ((int) reader->numChannels, (int) reader->lengthInSamples);
    out.rate = reader->sampleRate;
    out.bits = (int) reader->bitsPerSample;
    out.isFloat = reader->usesFloatingPointData;
    return reader->read (&out.samples, 0, (int) reader->lengthInSamples, 0, true, true);
}

void writeFile (const juce::File& file, const juce::AudioBuffer<float>& audio, double rate, int bits)
{
    file.deleteFile();
    std::unique_ptr<juce::AudioFormat> format;
    if (file.hasFileExtension ("flac"))
        format = std::make_unique<juce::FlacAudioFormat>();
    else if (file.hasFileExtension ("aiff"))
        format = std::make_unique<juce::AiffAudioFormat>();
    else
        format = std::make_unique<juce::WavAudioFormat>();
    auto stream = std::make_unique<juce::FileOutputStream> (file);
    std::unique_ptr<juce::AudioFormatWriter> writer (format->createWriterFor (stream.get(), rate, (unsigned int) audio.getNumChannels(),
                                                                              bits, {}, 0));
    if (writer != nullptr)
    {
        stream.release();
        writer->writeFromAudioSampleBuffer (audio, 0, audio.getNumSamples());
    }
}

std::vector<juce::var> jsonLines (const std::string& text)
{
    std::vector<juce::var> lines;
    for (const auto& line : juce::StringArray::fromLines (juce::String (text)))
        if (line.trim().isNotEmpty())
            lines.push_back (juce::JSON::parse (line));
    return lines;
}

std::vector<std::string> filesIn (const juce::File& dir)
{
    std::vector<std::string> names;
    for (const auto& f : dir.findChildFiles (juce::File::findFilesAndDirectories | juce::File::ignoreHiddenFiles, false))
        names.push_back (f.getFileName().toStdString());
    // Hidden files too: a leftover temporary file would be one.
    for (const auto& f : dir.findChildFiles (juce::File::findFiles, false, ".*"))
        names.push_back (f.getFileName().toStdString());
    std::sort (names.begin(), names.end());
    names.erase (std::unique (names.begin(), names.end()), names.end());
    return names;
}

juce::AudioBuffer<float> testSignal (double rate, double seconds, float level, int channels)
{
    const int n = (int) std::lround (seconds * rate);
    juce::AudioBuffer<float> audio (channels, n);
    juce::Random random (1234);
    const double twoPi = juce::MathConstants<double>::twoPi;
    const double notes[] = { 110.0, 164.8, 220.0, 277.2 };
    const int beat = (int) (rate * 0.5);

    double peak = 0.0;
    for (int i = 0; i < n; ++i)
    {
        const double t = i / rate;
        double chord = 0.0;
        for (const double f : notes)
            chord += 0.2 * std::sin (twoPi * f * t);
        const double sinceBeat = (i % beat) / rate;
        const double hitEnvelope = std::exp (-sinceBeat / 0.04);
        for (int c = 0; c < channels; ++c)
        {
            const double hit = hitEnvelope * (std::sin (twoPi * 60.0 * sinceBeat) + 0.6 * (random.nextDouble() * 2.0 - 1.0));
            const double v = chord * (c == 0 ? 1.0 : 0.8) + 1.2 * hit;
            audio.setSample (c, i, (float) v);
            peak = std::max (peak, std::abs (v));
        }
    }
    audio.applyGain ((float) (level / peak));
    return audio;
}

} // namespace rendertest
