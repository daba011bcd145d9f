// Any bytes from the web view's helper program: the frame reader cuts them the same way however
// they arrive, every frame re-encodes to the bytes it came from, and the web view takes each
// frame or ignores it.

#include "BwWebPipe.h"
#include "BwWebView.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

extern "C" int LLVMFuzzerInitialize (int* argc, char*** argv);
extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, std::size_t size);

namespace
{

using Status = bw::pipe::Reader::Status;

// Deliberately kept to the end of the run: JUCE's message manager must outlive every web view.
juce::ScopedJuceInitialiser_GUI* juceRuntime = nullptr;
const bw::Config* product = nullptr;

[[noreturn]] void fault (const char* what)
{
    std::fprintf (stderr, "%s\n", what);
    std::abort();
}

/** Takes every whole frame the reader holds; the status that stopped it goes to `last`. */
void drain (bw::pipe::Reader& reader, std::vector<bw::pipe::Frame>& frames, Status& last)
{
    bw::pipe::Frame f;
    while ((last = reader.next (f)) == Status::frame)
        frames.push_back (f);
}

bool sameFrames (const std::vector<bw::pipe::Frame>& a, const std::vector<bw::pipe::Frame>& b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i].json != b[i].json || a[i].body != b[i].body)
            return false;
    return true;
}

/** "plug" asks the view to embed an X window, which needs a display; those frames are left out. */
bool isPlug (const bw::pipe::Frame& f)
{
    const auto header = bw::WebView::readJson (f.json);
    return header.getDynamicObject() != nullptr && header["t"].toString() == "plug";
}

/** Encoding a JSON part and a body and reading them back gives the same two parts and nothing else. */
void checkRoundTrip (const std::string& json, const std::string& body)
{
    std::string bytes;
    if (! bw::pipe::encode (bytes, json, body))
        fault ("encode refused parts within the limits");
    if (bytes.size() != bw::pipe::headerSize + json.size() + body.size())
        fault ("encoded frame has the wrong length");

    // Fed one byte at a time, the frame appears only once its last byte is in.
    bw::pipe::Reader reader;
    bw::pipe::Frame f;
    for (size_t i = 0; i < bytes.size(); ++i)
    {
        if (reader.next (f) != Status::needMore)
            fault ("reader gave a frame before it was complete");
        reader.feed (bytes.data() + i, 1);
    }
    if (reader.next (f) != Status::frame || f.json != json || f.body != body || reader.pending() != 0)
        fault ("frame did not read back as encoded");
}

} // namespace

extern "C" int LLVMFuzzerInitialize (int*, char***)
{
    juceRuntime = new juce::ScopedJuceInitialiser_GUI();
    product = new bw::Config (bw::describePlugin());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, std::size_t size)
{
    const auto* bytes = reinterpret_cast<const char*> (data);

    // The stream as the view's socket might deliver it: chunk lengths taken from the bytes themselves.
    bw::pipe::Reader chunked;
    std::vector<bw::pipe::Frame> frames;
    Status last = Status::needMore;
    for (size_t at = 0; at < size;)
    {
        const size_t n = std::min (size - at, (size_t) 1 + data[at] % 61u);
        chunked.feed (bytes + at, n);
        at += n;
        drain (chunked, frames, last);
    }

    // The same bytes at once give the same frames and the same end.
    bw::pipe::Reader whole;
    whole.feed (bytes, size);
    std::vector<bw::pipe::Frame> wholeFrames;
    Status wholeLast = Status::needMore;
    drain (whole, wholeFrames, wholeLast);
    if (! sameFrames (frames, wholeFrames) || last != wholeLast || chunked.pending() != whole.pending())
        fault ("chunked and whole reads differ");

    // The frames re-encoded are exactly the bytes they were read from.
    std::string again;
    for (const auto& f : frames)
        if (! bw::pipe::encode (again, f.json, f.body))
            fault ("a frame read back could not be encoded");
    if (again.size() > size || again.compare (0, again.size(), bytes, again.size()) != 0)
        fault ("frames do not re-encode to the bytes read");
    if (last != Status::broken && again.size() + whole.pending() != size)
        fault ("bytes lost between the frames and what is pending");

    // Every frame through the web view, as its socket reader hands them over; its helper never starts.
    int events = 0, loaded = 0;
    bw::WebView view (bw::WebView::Options()
                          .withResourceProvider ([] (const juce::String& path) { return bw::findResource (*product, path); })
                          .withEventListener ("bw", [&events] (const juce::var&) { ++events; }));
    view.onPageLoaded = [&loaded] (const juce::String&) { ++loaded; };

    for (const auto& f : frames)
        if (! isPlug (f))
            view.handleHelperFrame (f.json, f.body);

    if (view.getStatus() != bw::WebView::Status::idle || view.getHelperProcess() != -1)
        fault ("frames started or failed the helper");

    // The input split into a JSON part and a body round-trips through the encoder.
    const size_t half = size / 2;
    if (half > 0)
        checkRoundTrip (std::string (bytes, half), std::string (bytes + half, size - half));

    return 0;
}
