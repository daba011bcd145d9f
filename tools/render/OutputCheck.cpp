/*
 * Finds every output or plot path that would land on an input or on another output.
 * outputClashes() first lists the paths to be written, then compares each with all the inputs and
 * with the paths listed before it, using sameFile() so that different spellings of one file still
 * match.
 */
#include "OutputCheck.h"

#include <filesystem>

namespace render
{

bool sameFile (const std::string& a, const std::string& b)
{
    // With error codes passed in, a path that cannot be examined does not throw.
    std::error_code e1, e2;
    if (std::filesystem::exists (a, e1) && std::filesystem::exists (b, e2))
        return std::filesystem::equivalent (a, b, e1);   // device and inode: hard and symbolic links too
    return std::filesystem::weakly_canonical (a, e1) == std::filesystem::weakly_canonical (b, e2);
}

std::vector<std::string> outputClashes (const std::vector<Job>& jobs)
{
    struct Written
    {
        std::string path;
        // Points into the caller's list, so that a job can be recognised by its address below.
        const Job* job;
        const char* kind;   // "output" or "plot"
    };
    std::vector<Written> outputs;
    for (const auto& job : jobs)
    {
        if (! job.output.empty())
            outputs.push_back ({ job.output, &job, "output" });
        if (! job.plot.empty())
            outputs.push_back ({ job.plot, &job, "plot" });
    }

    std::vector<std::string> clashes;
    for (size_t k = 0; k < outputs.size(); ++k)
    {
        const auto& out = outputs[k];
        const std::string source = out.job->input.empty() ? "the demo loop" : out.job->input;
        bool found = false;
        for (const auto& other : jobs)
        {
            // The job's own input is compared too; the demo has none to compare.
            if (other.input.empty() || ! sameFile (other.input, out.path))
                continue;
            clashes.push_back (&other == out.job
                                   ? out.path + ": the " + out.kind + " is the input file; choose another name"
                                   : out.path + ": the " + out.kind + " of " + source + " would overwrite the input " + other.input
                                         + "; choose another name or folder");
            found = true;
            break;
        }
        // Looking only at earlier paths reports a pair once. In a batch, a/x.wav and b/x.wav both
        // become x.wav in the folder, and the second is reported. A path that already clashes with
        // an input is skipped, so each gets one line at most.
        for (size_t j = 0; j < k && ! found; ++j)
            if (sameFile (outputs[j].path, out.path))
            {
                const std::string first = outputs[j].job->input.empty() ? "the demo loop" : outputs[j].job->input;
                clashes.push_back (out.path + ": written twice, by the " + outputs[j].kind + " of " + first + " and the " + out.kind + " of " + source
                                   + "; choose another name or folder");
                found = true;
            }
    }
    return clashes;
}

} // namespace render
