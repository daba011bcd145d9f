// A long render: its memory stays flat, and an interrupted one leaves nothing behind.
#include "TempFolder.h"
#include "RenderRun.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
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

// However little memory the program is given, it ends with a plain error or a complete output:
// never by a signal, never leaving a temporary file or a partial output behind.
TEST_F (LongFile, RunningOutOfMemoryIsAPlainError)
{
    if (underAddressSanitizer)
        GTEST_SKIP() << "AddressSanitizer reserves more address space than any limit here allows";

    const auto target = dir->getChildFile ("out.wav");
    const auto errors = dir->getChildFile ("errors.txt");
    int plain = 0;
    for (long mb = 120; mb <= 480; mb += 20)
    {
        SCOPED_TRACE (std::to_string (mb) + " MB of address space");
        target.deleteFile();
        const pid_t pid = fork();
        ASSERT_GE (pid, 0);
        if (pid == 0)
        {
            const rlimit limit { (rlim_t) mb << 20, (rlim_t) mb << 20 };
            setrlimit (RLIMIT_AS, &limit);
            const int err = open (errors.getFullPathName().toRawUTF8(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2 (err, 2);
            const int null = open ("/dev/null", O_WRONLY);
            dup2 (null, 1);
            if (chdir (dir->getFullPathName().toRawUTF8()) != 0)
                _exit (126);
            execl (CRESTEL_RENDER, CRESTEL_RENDER, "--plot", "plot.png", "one.wav", "out.wav", (char*) nullptr);
            _exit (126);
        }
        int status = 0;
        waitpid (pid, &status, 0);
        const auto said = errors.loadFileAsString().toStdString();

        ASSERT_TRUE (WIFEXITED (status)) << "ended by signal " << WTERMSIG (status) << ": " << said;
        EXPECT_TRUE (temporaries (*dir).empty());
        if (WEXITSTATUS (status) == 127)
            continue;   // the system's loader could not map the program's libraries: it never started
        if (WEXITSTATUS (status) == 0)
        {
            FileAudio out;
            EXPECT_TRUE (readFile (target, out));
            EXPECT_EQ (out.samples.getNumSamples(), (int) (60 * rate));
            continue;
        }
        EXPECT_EQ (WEXITSTATUS (status), 1) << said;
        EXPECT_NE (said.find ("out of memory"), std::string::npos) << said;
        EXPECT_EQ (std::count (said.begin(), said.end(), '\n'), 1) << said;
        ++plain;
    }
    std::cout << "[ figures  ] " << plain << " limits gave the plain out-of-memory error" << std::endl;
}

} // namespace
