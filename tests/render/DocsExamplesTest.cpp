// The crestel-render command lines shown to users, read from the README and the manual page as
// they are now: each must be accepted by the real option parser, use only options that --help and
// the manual page describe, and run to a good end with the built program on made-up input files.
// So the documents cannot drift from the program.

#include "TempFolder.h"
#include "RenderRun.h"

#include "Options.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>

namespace
{
using namespace rendertest;

/** One example command line, with where it was found. */
struct Example
{
    int line = 0;                    // line number in its document
    std::string text;                // the command line as shown
    std::vector<std::string> args;   // its words after the program's name
};

/** A document's text, by its path under the source tree. */
std::string sourceText (const std::string& path)
{
    return juce::File (BW_SOURCE_DIR).getChildFile (path).loadFileAsString().toStdString();
}

/** Words as a shell splits them: blanks separate, quotes group, a `#` starting a word comments out
    the rest. Globs are left as written. */
std::vector<std::string> shellWords (const std::string& line)
{
    std::vector<std::string> words;
    std::string word;
    bool inWord = false;
    char quote = 0;
    for (const char c : line)
    {
        if (quote != 0)
        {
            if (c == quote)
                quote = 0;
            else
                word += c;
            continue;
        }
        if (c == '\'' || c == '"')
        {
            quote = c;
            inWord = true;
        }
        else if (c == ' ' || c == '\t')
        {
            if (inWord)
                words.push_back (word);
            word.clear();
            inWord = false;
        }
        else if (c == '#' && ! inWord)
            break;
        else
        {
            word += c;
            inWord = true;
        }
    }
    if (inWord)
        words.push_back (word);
    return words;
}

/** An example from one line, when the line is a crestel-render command. */
void addExample (std::vector<Example>& out, int line, const std::string& command)
{
    auto words = shellWords (command);
    if (words.empty() || words[0] != "crestel-render")
        return;
    Example e;
    e.line = line;
    e.text = command;
    e.args.assign (words.begin() + 1, words.end());
    out.push_back (e);
}

/** The README's commands: every line of a code block (fenced, or indented by four spaces) that
    runs crestel-render. */
std::vector<Example> readmeExamples (const std::string& text)
{
    std::vector<Example> out;
    juce::StringArray lines;
    lines.addLines (text);
    bool fenced = false;
    for (int i = 0; i < lines.size(); ++i)
    {
        const auto line = lines[i].toStdString();
        if (line.rfind ("```", 0) == 0)
        {
            fenced = ! fenced;
            continue;
        }
        if (fenced)
            addExample (out, i + 1, line);
        else if (line.rfind ("    ", 0) == 0)
            addExample (out, i + 1, line.substr (4));
    }
    return out;
}

/** A manual page's text with roff's escaped hyphens as plain ones. */
std::string unescapeRoff (std::string text)
{
    for (size_t at = 0; (at = text.find ("\\-", at)) != std::string::npos;)
        text.replace (at, 2, "-");
    return text;
}

/** The manual page's EXAMPLES section: each `.B crestel-render ...` line in it. */
std::vector<Example> manExamples (const std::string& text)
{
    std::vector<Example> out;
    juce::StringArray lines;
    lines.addLines (text);
    bool inExamples = false;
    for (int i = 0; i < lines.size(); ++i)
    {
        const auto line = unescapeRoff (lines[i].toStdString());
        if (line.rfind (".SH", 0) == 0)
            inExamples = line == ".SH EXAMPLES";
        else if (inExamples && line.rfind (".B ", 0) == 0)
            addExample (out, i + 1, line.substr (3));
    }
    return out;
}

/** A document of examples and how to find them in it. */
struct Document
{
    const char* name;                                            // for the test's name
    const char* path;                                            // under the source tree
    std::function<std::vector<Example> (const std::string&)> examples;
    size_t atLeast;                                              // examples it shows today
};

/** Names the document in a test's listing (gtest would print its bytes). */
void PrintTo (const Document& d, std::ostream* os) { *os << d.path; }

std::string describe (const Document& d, const Example& e)
{
    return std::string (d.path) + ":" + std::to_string (e.line) + ": " + e.text;
}

class DocExamples : public testing::TestWithParam<Document>
{
protected:
    std::vector<Example> examples() const
    {
        const auto text = sourceText (GetParam().path);
        EXPECT_FALSE (text.empty()) << GetParam().path << " could not be read";
        return GetParam().examples (text);
    }
};

// A document that loses its examples (a broken code block, a renamed section) fails here, rather
// than passing with nothing checked.
TEST_P (DocExamples, AreFoundInTheDocument)
{
    EXPECT_GE (examples().size(), GetParam().atLeast) << GetParam().path;
}

TEST_P (DocExamples, AreAcceptedByTheOptionParser)
{
    for (const auto& e : examples())
    {
        std::string error;
        const auto options = render::parseOptions (e.args, error);
        EXPECT_TRUE (options.has_value()) << describe (GetParam(), e) << "\n  parser says: " << error;
        if (options)
        {
            EXPECT_NE (options->mode, render::Options::Mode::help) << describe (GetParam(), e);
        }
    }
}

/** A word that is a number (a value such as -14), not an option. */
bool isNumber (const std::string& word)
{
    char* end = nullptr;
    std::strtod (word.c_str(), &end);
    return end == word.c_str() + word.size();
}

/** `name` stands as an option of its own in the --help text: after a blank or a line's start,
    before a blank, a comma or the line's end. */
bool helpShows (const std::string& help, const std::string& name)
{
    for (size_t at = help.find (name); at != std::string::npos; at = help.find (name, at + 1))
    {
        const char before = at == 0 ? '\n' : help[at - 1];
        const auto end = at + name.size();
        const char after = end == help.size() ? '\n' : help[end];
        if ((before == ' ' || before == '\n') && (after == ' ' || after == ',' || after == '\n'))
            return true;
    }
    return false;
}

/** The manual page sets `name` in bold (.B, .BI or .BR) on some line: an entry of its own. */
bool manualShows (const std::string& manual, const std::string& name)
{
    juce::StringArray lines;
    lines.addLines (manual);
    for (const auto& line : lines)
    {
        const auto words = shellWords (line.toStdString());
        if (! words.empty() && (words[0] == ".B" || words[0] == ".BI" || words[0] == ".BR")
            && std::find (words.begin() + 1, words.end(), name) != words.end())
            return true;
    }
    return false;
}

TEST_P (DocExamples, UseOnlyOptionsThatHelpAndTheManualPageDescribe)
{
    const std::string help = render::usageText();
    const auto manual = unescapeRoff (sourceText ("packaging/crestel-render.1.in"));
    for (const auto& e : examples())
        for (const auto& word : e.args)
        {
            if (word.size() < 2 || word[0] != '-' || isNumber (word))
                continue;
            const auto name = word.substr (0, word.find ('='));
            EXPECT_TRUE (helpShows (help, name)) << describe (GetParam(), e) << "\n  " << name << " is not in --help";
            EXPECT_TRUE (manualShows (manual, name))
                << describe (GetParam(), e) << "\n  " << name << " has no entry in the manual page";
        }
}

/** The names a shell would give a word: a glob becomes two files that match it. */
std::vector<std::string> expand (const std::string& word)
{
    const auto star = word.find ('*');
    if (star == std::string::npos)
        return { word };
    return { word.substr (0, star) + "one" + word.substr (star + 1),
             word.substr (0, star) + "two" + word.substr (star + 1) };
}

TEST_P (DocExamples, RunOnMadeUpInputFiles)
{
    for (const auto& e : examples())
    {
        SCOPED_TRACE (describe (GetParam(), e));
        std::string error;
        const auto options = render::parseOptions (e.args, error);
        ASSERT_TRUE (options.has_value()) << error;

        const auto dir = testsupport::makeTempFolder ("crestel-docs-test");
        ASSERT_TRUE (dir.isDirectory());

        // Every input the command names is made: a quiet, music-like stereo signal (quiet, so
        // that a loudness target is in reach), as 24-bit files of the named type.
        std::vector<std::string> args;
        std::vector<std::string> inputs;
        for (const auto& word : e.args)
            for (const auto& name : expand (word))
            {
                args.push_back (name);
                if (std::find (options->inputs.begin(), options->inputs.end(), word) != options->inputs.end())
                    inputs.push_back (name);
            }
        for (const auto& name : inputs)
            writeFile (dir.getChildFile (name), testSignal (48000.0, 3.0, 0.25f), 48000.0, 24);
        if (! options->outDir.empty())
        {
            ASSERT_TRUE (dir.getChildFile (options->outDir).createDirectory().wasOk());
        }

        const auto run = runRender (dir, args);
        EXPECT_EQ (run.exitCode, 0) << run.err;

        // What it was asked to write is there, and can be read back.
        std::vector<juce::File> written;
        if (! options->output.empty())
            written.push_back (dir.getChildFile (options->output));
        for (const auto& name : inputs)
            if (! options->outDir.empty())
                written.push_back (dir.getChildFile (options->outDir).getChildFile (name));
        for (const auto& file : written)
        {
            FileAudio audio;
            EXPECT_TRUE (readFile (file, audio)) << file.getFullPathName();
            EXPECT_GT (audio.samples.getNumSamples(), 0) << file.getFullPathName();
        }
        if (! options->plot.empty())
        {
            EXPECT_GT (dir.getChildFile (options->plot).getSize(), 0) << options->plot;
        }
        if (options->mode == render::Options::Mode::analyze)
        {
            EXPECT_EQ (filesIn (dir).size(), inputs.size()) << "--analyze wrote a file";
        }

        dir.deleteRecursively();
    }
}

std::string documentName (const testing::TestParamInfo<Document>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P (
    RenderDocs, DocExamples,
    testing::Values (Document { "readme", "README.md", readmeExamples, 5 },
                     Document { "manual", "packaging/crestel-render.1.in", manExamples, 6 }),
    documentName);

} // namespace
