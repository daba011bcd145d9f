#include "Interrupt.h"
#include "Job.h"
#include "Options.h"
#include "OutputCheck.h"
#include "Progress.h"

#include "BwShell.h"

#include <juce_events/juce_events.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <thread>

namespace
{
using namespace render;

/** A failure as a script reads it with --json: one object with "error" on stdout (and "file" when one file failed). */
std::string errorJson (const std::string& message, const std::string& file = {})
{
    auto* o = new juce::DynamicObject();
    juce::var root (o);
    if (! file.empty())
        o->setProperty ("file", juce::String (file));
    o->setProperty ("error", juce::String (message));
    return juce::JSON::toString (root, true).toStdString();
}

/** Says what went wrong on stderr and, with --json, on stdout too. */
void reportFailure (bool json, const std::string& message, const std::string& file = {})
{
    if (json)
        std::cout << errorJson (message, file) << std::endl;
    std::cerr << "crestel-render: " << message << std::endl;
}

/** --json as given before any "--", for a command line that could not be read as a whole. */
bool asksForJson (const std::vector<std::string>& args)
{
    for (const auto& a : args)
    {
        if (a == "--")
            return false;
        if (a == "--json")
            return true;
    }
    return false;
}

/** Prints reports and errors whole, one file at a time, from any worker. */
class Printer
{
public:
    Printer (const Options& o, ProgressBar& bar) : options (o), progress (bar) {}

    void result (const FileReport& r)
    {
        const std::lock_guard<std::mutex> guard (lock);
        progress.clear();
        if (options.json)
            std::cout << reportJson (r) << std::endl;
        else if (! options.quiet)
            std::cout << reportText (r) << std::flush;
    }

    void error (const std::string& message, const std::string& file = {})
    {
        const std::lock_guard<std::mutex> guard (lock);
        progress.clear();
        reportFailure (options.json, message, file);
    }

private:
    const Options& options;
    ProgressBar& progress;
    std::mutex lock;
};

/** Batch outputs keep the input's name; AIFF and Ogg inputs become WAV. */
std::string batchOutputName (const std::string& input, const std::string& dir)
{
    const std::filesystem::path in (input);
    auto name = in.filename();
    const auto ext = juce::String (in.extension().string()).toLowerCase();
    if (ext != ".wav" && ext != ".flac")
        name.replace_extension (".wav");
    return (std::filesystem::path (dir) / name).string();
}

/** Runs the jobs, `jobs` at a time; returns how many failed. */
int runAll (const std::vector<Job>& list, const Options& options, Printer& printer, ProgressBar& bar)
{
    std::atomic<size_t> next { 0 };
    std::atomic<int> failed { 0 }, done { 0 };
    const auto total = list.size();

    auto worker = [&]
    {
        for (size_t k = next++; k < total; k = next++)
        {
            const auto& job = list[k];
            const std::string label = job.input.empty() ? "demo loop" : job.input;
            StageProgress progress;
            if (options.jobs == 1 || total == 1)
                progress = [&bar, label] (const std::string& stage, double f) { bar.show (label + ": " + stage, f); };

            FileReport report;
            std::string error;
            try
            {
                if (runJob (job, options, report, error, progress))
                    printer.result (report);
                else
                {
                    printer.error (error, report.inputName);
                    ++failed;
                }
            }
            catch (const std::bad_alloc&)
            {
                printer.error (label + ": out of memory", report.inputName);
                ++failed;
            }
            ++done;
            if (options.jobs > 1 && total > 1)
                bar.show (std::to_string (done.load()) + " of " + std::to_string (total) + " files", (double) done / total);
        }
    };

    const int threads = (int) std::min<size_t> ((size_t) options.jobs, total);
    std::vector<std::thread> pool;
    for (int t = 1; t < threads; ++t)
        pool.emplace_back (worker);
    worker();
    for (auto& t : pool)
        t.join();
    bar.clear();
    return failed;
}
} // namespace

static int runProgram (int argc, char** argv)
{
    const std::vector<std::string> args (argv + 1, argv + argc);
    std::string error;
    const auto parsed = parseOptions (args, error);
    if (! parsed)
    {
        reportFailure (asksForJson (args), error);
        return 2;
    }
    const auto& options = *parsed;

    if (options.mode == Options::Mode::help)
    {
        std::cout << usageText();
        return 0;
    }
    if (options.mode == Options::Mode::version)
    {
        std::cout << "crestel-render " << bw::productVersion << " (" << bw::productName << ")" << std::endl;
        return 0;
    }

    // A codec this system's FFmpeg lacks is reported before any work is done.
    for (const auto& codec : options.codecs)
        if (! codecAvailable (codec.name, error))
        {
            std::string here;
            for (const auto& name : codecNames())
                if (std::string ignored; codecAvailable (name, ignored))
                    here += (here.empty() ? "" : ", ") + name;
            reportFailure (options.json, "option --codec: " + error + " (available here: " + (here.empty() ? "none" : here) + ")");
            return 2;
        }

    // The plug-in's processor keeps a timer, which wants JUCE's message manager to exist.
    juce::ScopedJuceInitialiser_GUI juceRuntime;
    removeUnfinishedFilesOnSignals();

    ProgressBar bar (! options.quiet && ProgressBar::stderrIsTerminal());
    Printer printer (options, bar);

    std::vector<Job> jobs;
    switch (options.mode)
    {
        case Options::Mode::single:
            jobs.push_back ({ options.inputs[0], options.output, options.plot });
            break;
        case Options::Mode::demo:
            jobs.push_back ({ {}, options.output, options.plot });
            break;
        case Options::Mode::analyze:
            for (const auto& in : options.inputs)
                jobs.push_back ({ in, {}, {} });
            break;
        case Options::Mode::batch:
            if (! std::filesystem::is_directory (options.outDir))
            {
                printer.error ("--out-dir " + options.outDir + ": no such folder");
                return 2;
            }
            for (const auto& in : options.inputs)
                jobs.push_back ({ in, batchOutputName (in, options.outDir), options.plot });
            break;
        case Options::Mode::help:
        case Options::Mode::version:
            break;
    }

    // Every output against every input and every other output, before anything is read or written.
    if (const auto clashes = outputClashes (jobs); ! clashes.empty())
    {
        for (const auto& clash : clashes)
            printer.error (clash);
        return 2;
    }

    const int failed = runAll (jobs, options, printer, bar);
    if (options.mode == Options::Mode::batch && failed > 0 && ! options.quiet)
        std::cerr << "crestel-render: " << failed << " of " << options.inputs.size() << " files failed" << std::endl;
    return failed > 0 ? 1 : 0;
}

int main (int argc, char** argv)
{
    try
    {
        return runProgram (argc, argv);
    }
    catch (const std::bad_alloc&)
    {
        std::cerr << "crestel-render: out of memory" << std::endl;   // the unfinished files went with the stack
        return 1;
    }
}
