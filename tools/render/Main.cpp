#include "Interrupt.h"
#include "Job.h"
#include "Options.h"
#include "OutputCheck.h"
#include "Progress.h"

#include "BwShell.h"

#include <juce_events/juce_events.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <map>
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

/** Prints reports and errors whole, from any worker, in the order of the files given however
    the files finish: what a file's job says waits until every file before it has spoken. */
class Printer
{
public:
    Printer (const Options& o, ProgressBar& bar) : options (o), progress (bar) {}

    /** The report of job `k`. */
    void result (size_t k, const FileReport& r)
    {
        Said said;
        if (options.json)
            said.out = reportJson (r) + "\n";
        else if (! options.quiet)
            said.out = reportText (r);
        put (k, std::move (said));
    }

    /** The failure of job `k`: on stderr and, with --json, on stdout too. */
    void error (size_t k, const std::string& message, const std::string& file)
    {
        Said said;
        if (options.json)
            said.out = errorJson (message, file) + "\n";
        said.err = "crestel-render: " + message + "\n";
        put (k, std::move (said));
    }

    /** A failure before any job runs. */
    void error (const std::string& message, const std::string& file = {})
    {
        const std::lock_guard<std::mutex> guard (lock);
        progress.clear();
        reportFailure (options.json, message, file);
    }

private:
    struct Said
    {
        std::string out, err;
    };

    void put (size_t k, Said said)
    {
        const std::lock_guard<std::mutex> guard (lock);
        waiting[k] = std::move (said);
        progress.clear();
        for (auto it = waiting.find (next); it != waiting.end(); it = waiting.find (++next))
        {
            std::cout << it->second.out << std::flush;
            std::cerr << it->second.err << std::flush;
            waiting.erase (it);
        }
    }

    const Options& options;
    ProgressBar& progress;
    std::mutex lock;
    std::map<size_t, Said> waiting;   // what later files said, until the files before them have
    size_t next = 0;                  // the job whose turn it is to print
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
    // Unless told, a batch takes every core; each file's render runs its measures on threads of its own too.
    const int jobs = options.jobs > 0 ? options.jobs : (int) std::clamp (std::thread::hardware_concurrency(), 1u, 64u);

    auto worker = [&]
    {
        for (size_t k = next++; k < total; k = next++)
        {
            const auto& job = list[k];
            const std::string label = job.input.empty() ? "demo loop" : job.input;
            StageProgress progress;
            if (jobs == 1 || total == 1)
                progress = [&bar, label] (const std::string& stage, double f) { bar.show (label + ": " + stage, f); };

            FileReport report;
            std::string error;
            try
            {
                if (runJob (job, options, report, error, progress))
                    printer.result (k, report);
                else
                {
                    printer.error (k, error, report.inputName);
                    ++failed;
                }
            }
            catch (const std::bad_alloc&)
            {
                ++failed;
                try
                {
                    printer.error (k, label + ": out of memory", report.inputName);
                }
                catch (const std::bad_alloc&)
                {
                    // Not even room for the message: an exception leaving a worker would end the program.
                    std::fputs ("crestel-render: out of memory\n", stderr);
                }
            }
            ++done;
            if (jobs > 1 && total > 1)
                bar.show (std::to_string (done.load()) + " of " + std::to_string (total) + " files", (double) done / total);
        }
    };

    const int threads = (int) std::min<size_t> ((size_t) jobs, total);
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
