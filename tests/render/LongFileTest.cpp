// A long render: its memory stays flat, and an interrupted one leaves nothing behind.
#include "TempFolder.h"
#include "RenderRun.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <functional>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace
{
using namespace rendertest;

constexpr double rate = 48000.0;
constexpr long limitKb = 150 * 1024;

// Under AddressSanitizer the renderer's memory is mostly the sanitizer's (shadow memory, the freed
// blocks it holds back, terabytes of reserved address space): neither a peak nor an address-space
// limit then says anything of the renderer's own. The native build runs those tests.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool underAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool underAddressSanitizer = true;
#else
constexpr bool underAddressSanitizer = false;
#endif
#else
constexpr bool underAddressSanitizer = false;
#endif

/** `minutes` of stereo 16-bit audio at 48 kHz: one minute of the test signal written again and again. */
void writeLong (const juce::File& file, int minutes)
{
    const auto minute = testSignal (rate, 60.0, 0.9f);
    file.deleteFile();
    auto stream = std::make_unique<juce::FileOutputStream> (file);
    std::unique_ptr<juce::AudioFormatWriter> writer (juce::WavAudioFormat().createWriterFor (stream.get(), rate, 2, 16, {}, 0));
    ASSERT_NE (writer, nullptr);
    stream.release();
    for (int k = 0; k < minutes; ++k)
        ASSERT_TRUE (writer->writeFromAudioSampleBuffer (minute, 0, minute.getNumSamples()));
}

/** The hidden temporary files a render leaves beside its output while it writes. */
std::vector<std::string> temporaries (const juce::File& dir)
{
    std::vector<std::string> names;
    for (const auto& name : filesIn (dir))
        if (name.rfind (".out_temp", 0) == 0)
            names.push_back (name);
    return names;
}

class LongFile : public testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        dir = new juce::File (testsupport::makeTempFolder ("crestel-render-long"));
        writeLong (dir->getChildFile ("one.wav"), 1);
        writeLong (dir->getChildFile ("ten.wav"), 10);
    }
    static void TearDownTestSuite()
    {
        dir->deleteRecursively();
        delete dir;
        dir = nullptr;
    }

    static juce::File* dir;
};

juce::File* LongFile::dir = nullptr;

// Peak memory is measured by the kernel for the child alone (getrusage through wait4); no time is asserted.
TEST_F (LongFile, PeakMemoryDoesNotGrowWithTheLength)
{
    if (underAddressSanitizer)
        GTEST_SKIP() << "peak memory under AddressSanitizer is the sanitizer's";

    struct Case
    {
        const char* input;
        std::vector<std::string> options;
    };
    const Case cases[] = {
        { "one.wav", {} },
        { "ten.wav", {} },
        { "ten.wav", { "--plot", "plot.png", "--bits", "24" } },
        { "ten.wav", { "--target-lufs", "-11" } },
    };
    for (const auto& c : cases)
    {
        auto args = c.options;
        args.insert (args.end(), { c.input, "out.flac" });
        SCOPED_TRACE (juce::StringArray (std::vector<juce::String> (args.begin(), args.end()).data(), (int) args.size()).joinIntoString (" "));
        const auto run = runRender (*dir, args);
        ASSERT_EQ (run.exitCode, 0) << run.err;
        EXPECT_GT (run.peakKb, 0);
        EXPECT_LT (run.peakKb, limitKb) << "peak resident set " << run.peakKb / 1024 << " MB";
        std::cout << "[ figures  ] " << c.input << ": peak " << run.peakKb / 1024 << " MB" << std::endl;
    }
}

// Ctrl-C, SIGTERM and SIGHUP part way through: the program ends by the signal, its temporary file
// is gone and the file it was to replace keeps its bytes.
TEST_F (LongFile, AnInterruptedRenderLeavesNoTemporaryFileAndTheTargetIntact)
{
    const auto target = dir->getChildFile ("out.wav");
    for (const int sig : { SIGINT, SIGTERM, SIGHUP })
    {
        SCOPED_TRACE (sig);
        ASSERT_TRUE (target.replaceWithText ("the user's earlier render"));
        ASSERT_TRUE (temporaries (*dir).empty());

        // The codec pass keeps the render going long after its temporary file appears.
        const int pid = startRender (*dir, { "--codec", "aac", "ten.wav", "out.wav" });
        ASSERT_GT (pid, 0);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds (120);
        while (temporaries (*dir).empty() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for (std::chrono::milliseconds (5));
        const bool writing = ! temporaries (*dir).empty();
        kill (pid, sig);
        int status = 0;
        waitpid (pid, &status, 0);

        ASSERT_TRUE (writing) << "no temporary file appeared";
        EXPECT_TRUE (WIFSIGNALED (status) && WTERMSIG (status) == sig) << "status " << status;
        EXPECT_TRUE (temporaries (*dir).empty());
        EXPECT_EQ (target.loadFileAsString(), "the user's earlier render");
    }
}

/** How a renderer started by `runChild` ended, and what it wrote on stderr. */
struct Ended
{
    int status = 0;
    std::string said;
};

/** Runs the renderer in `dir` on `args`, after `inChild` has run in the child; stdout is dropped. */
Ended runChild (const juce::File& dir, const std::vector<std::string>& args, const std::function<void()>& inChild)
{
    const auto errors = dir.getChildFile ("errors.txt");
    std::vector<const char*> argv { CRESTEL_RENDER };
    for (const auto& a : args)
        argv.push_back (a.c_str());
    argv.push_back (nullptr);
    const pid_t pid = fork();
    if (pid == 0)
    {
        inChild();
        const int err = open (errors.getFullPathName().toRawUTF8(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2 (err, 2);
        const int null = open ("/dev/null", O_WRONLY);
        dup2 (null, 1);
        if (chdir (dir.getFullPathName().toRawUTF8()) != 0)
            _exit (126);
        execv (CRESTEL_RENDER, const_cast<char* const*> (argv.data()));
        _exit (126);
    }
    Ended ended;
    if (pid < 0 || waitpid (pid, &ended.status, 0) != pid)
        ended.status = -1;
    ended.said = errors.loadFileAsString().toStdString();
    return ended;
}

/** The one line a render that ran out of memory ends with, exit 1, and nothing left behind. */
void expectPlainOutOfMemory (const Ended& ended, const juce::File& dir)
{
    ASSERT_TRUE (WIFEXITED (ended.status)) << "ended by signal " << WTERMSIG (ended.status) << ": " << ended.said;
    EXPECT_EQ (WEXITSTATUS (ended.status), 1) << ended.said;
    EXPECT_NE (ended.said.find ("out of memory"), std::string::npos) << ended.said;
    EXPECT_EQ (std::count (ended.said.begin(), ended.said.end(), '\n'), 1) << ended.said;
    EXPECT_TRUE (temporaries (dir).empty());
}

// However little memory the program is given, it ends with a plain error or a complete output:
// never by a signal, never leaving a temporary file or a partial output behind.
TEST_F (LongFile, RunningOutOfMemoryIsAPlainError)
{
    if (underAddressSanitizer)
        GTEST_SKIP() << "AddressSanitizer reserves more address space than any limit here allows";

    const auto target = dir->getChildFile ("out.wav");
    int plain = 0;
    for (long mb = 120; mb <= 480; mb += 20)
    {
        SCOPED_TRACE (std::to_string (mb) + " MB of address space");
        target.deleteFile();
        const auto ended = runChild (*dir, { "--plot", "plot.png", "one.wav", "out.wav" }, [mb]
        {
            const rlimit limit { (rlim_t) mb << 20, (rlim_t) mb << 20 };
            setrlimit (RLIMIT_AS, &limit);
        });

        ASSERT_TRUE (WIFEXITED (ended.status)) << "ended by signal " << WTERMSIG (ended.status) << ": " << ended.said;
        EXPECT_TRUE (temporaries (*dir).empty());
        if (WEXITSTATUS (ended.status) == 127)
            continue;   // the system's loader could not map the program's libraries: it never started
        if (WEXITSTATUS (ended.status) == 0)
        {
            FileAudio out;
            EXPECT_TRUE (readFile (target, out));
            EXPECT_EQ (out.samples.getNumSamples(), (int) (60 * rate));
            continue;
        }
        expectPlainOutOfMemory (ended, *dir);
        ++plain;
    }
    // Between the limits too tight to start the program and those it completes under, some must
    // meet running out of memory, or the test has shown nothing.
    EXPECT_GT (plain, 0);
    std::cout << "[ figures  ] " << plain << " limits gave the plain out-of-memory error" << std::endl;
}

// Under a tight limit the first allocation on a new thread is the likeliest to fail: glibc gives
// each thread an arena of its own. Whatever fails on the renderer's threads that measure and write,
// the program still ends with the plain error, and the user's earlier file is left as it was.
TEST_F (LongFile, AThreadThatCannotAllocateEndsInThePlainError)
{
    if (underAddressSanitizer)
        GTEST_SKIP() << "the sanitizer's own allocator stands where the preloaded one would";

    const auto target = dir->getChildFile ("out.wav");
    const std::vector<std::vector<std::string>> cases {
        { "one.wav", "out.wav" },
        { "--plot", "plot.png", "one.wav", "out.wav" },
        { "--target-lufs", "-11", "one.wav", "out.wav" },
    };
    for (const auto& args : cases)
    {
        SCOPED_TRACE (juce::StringArray (std::vector<juce::String> (args.begin(), args.end()).data(), (int) args.size()).joinIntoString (" "));
        ASSERT_TRUE (target.replaceWithText ("the user's earlier render"));
        const auto ended = runChild (*dir, args, [] { setenv ("LD_PRELOAD", CRESTEL_FAILING_THREADS, 1); });
        expectPlainOutOfMemory (ended, *dir);
        EXPECT_EQ (target.loadFileAsString(), "the user's earlier render");
    }
}

} // namespace
