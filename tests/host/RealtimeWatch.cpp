// Defines malloc, calloc, realloc and the aligned allocators in the test host's executable,
// forwarding to glibc's own, and interposes the mutex locks: a plug-in loaded later binds to
// these (the executable exports them), so its JUCE HeapBlocks and operator new are seen too.
#include "RealtimeWatch.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>

// Counts heap allocations and lock calls on one watching thread by standing in front of the C
// library's functions, and stores the stacks of the first ones in static storage. A RealtimeWatch
// zeroes the shared counters and raises a thread-local flag; every hook passes through note(),
// which looks at that flag before the real call is made. Afterwards events() copies the raw stacks
// out, describe() turns their addresses into names, and isProductFrame() and toText() work on the
// result. The counters are plain ints, so two threads must not watch at once.
extern "C"
{
// The allocation hooks call these directly instead of looking the real functions up with dlsym,
// which may itself allocate and so re-enter the hook.
void* __libc_malloc (size_t);
void* __libc_calloc (size_t, size_t);
void* __libc_realloc (void*, size_t);
void* __libc_memalign (size_t, size_t);
}

namespace
{
constexpr int maxEvents = 256;

thread_local bool watching = false;
// Set while note() runs: backtrace may allocate or lock, and without this flag that would call
// note() again and count the watch's own work.
thread_local bool inHook = false;

// Only the watching thread writes these, and only while its watch lives.
int allocationCount = 0;
int lockCount = 0;
int kept = 0;
// Static storage, so keeping an event needs no heap. After 300 allocations the count says 300
// while only the first 256 stacks are here.
std::array<host::RealtimeEvent, maxEvents> keptEvents;

void note (bool isLock)
{
    if (! watching || inHook)
        return;
    inHook = true;
    ++(isLock ? lockCount : allocationCount);
    if (kept < maxEvents)
    {
        auto& e = keptEvents[(size_t) kept++];
        e.lock = isLock;
        // Slots are reused from one watch to the next and only the first depth entries are
        // rewritten, so readers must stop at depth.
        e.depth = backtrace (e.frames, host::RealtimeEvent::maxFrames);
    }
    inHook = false;
}

template <typename Fn>
Fn next (const char* name)
{
    // RTLD_NEXT searches after this binary; an ordinary lookup would find the hook itself and
    // recurse for ever.
    return reinterpret_cast<Fn> (dlsym (RTLD_NEXT, name));
}
} // namespace

extern "C"
{
void* malloc (size_t size) noexcept
{
    note (false);
    return __libc_malloc (size);
}

void* calloc (size_t count, size_t size) noexcept
{
    note (false);
    return __libc_calloc (count, size);
}

// Counted even when the block shrinks or stays in place.
void* realloc (void* p, size_t size) noexcept
{
    note (false);
    return __libc_realloc (p, size);
}

void* memalign (size_t align, size_t size) noexcept
{
    note (false);
    return __libc_memalign (align, size);
}

void* aligned_alloc (size_t align, size_t size) noexcept
{
    note (false);
    return __libc_memalign (align, size);
}

int posix_memalign (void** out, size_t align, size_t size) noexcept
{
    // A power of two shares no bit with the number below it: 32 & 31 is 0, but 24 & 23 is 16 and
    // is refused. Refused calls are not counted, as nothing is allocated.
    if (align < sizeof (void*) || (align & (align - 1)) != 0)
        return EINVAL;
    note (false);
    *out = __libc_memalign (align, size);
    return *out == nullptr ? ENOMEM : 0;
}

int pthread_mutex_lock (pthread_mutex_t* mutex) noexcept
{
    using Lock = int (*) (pthread_mutex_t*);
    static const auto real = next<Lock> ("pthread_mutex_lock");
    note (true);
    return real (mutex);
}

int pthread_mutex_trylock (pthread_mutex_t* mutex) noexcept
{
    using Lock = int (*) (pthread_mutex_t*);
    static const auto real = next<Lock> ("pthread_mutex_trylock");
    // Noted before the outcome is known, so an attempt that finds the mutex busy counts as a lock
    // too.
    note (true);
    return real (mutex);
}

int pthread_rwlock_rdlock (pthread_rwlock_t* lock) noexcept
{
    using Lock = int (*) (pthread_rwlock_t*);
    static const auto real = next<Lock> ("pthread_rwlock_rdlock");
    note (true);
    return real (lock);
}

int pthread_rwlock_wrlock (pthread_rwlock_t* lock) noexcept
{
    using Lock = int (*) (pthread_rwlock_t*);
    static const auto real = next<Lock> ("pthread_rwlock_wrlock");
    note (true);
    return real (lock);
}
}

namespace host
{

RealtimeWatch::RealtimeWatch()
{
    // The first backtrace loads the unwinder and the first lock looks up glibc's: neither
    // may happen while watching.
    void* warm[2];
    backtrace (warm, 2);
    pthread_mutex_t m;
    pthread_mutex_init (&m, nullptr);
    // Each hook holds its own looked-up pointer, so all four are called once here. The unlocks
    // between them matter: locking again while still holding would block this thread.
    pthread_mutex_lock (&m);
    pthread_mutex_unlock (&m);
    pthread_mutex_trylock (&m);
    pthread_mutex_unlock (&m);
    pthread_rwlock_t rw;
    pthread_rwlock_init (&rw, nullptr);
    pthread_rwlock_rdlock (&rw);
    pthread_rwlock_unlock (&rw);
    pthread_rwlock_wrlock (&rw);
    pthread_rwlock_unlock (&rw);
    pthread_rwlock_destroy (&rw);
    pthread_mutex_destroy (&m);

    allocationCount = 0;
    lockCount = 0;
    kept = 0;
    // Raised last, so that counting starts from zero with the set-up behind it.
    watching = true;
}

// The flag belongs to the calling thread, so a watch must end on the thread that began it.
RealtimeWatch::~RealtimeWatch() { watching = false; }

int RealtimeWatch::allocations() const { return allocationCount; }
int RealtimeWatch::locks() const { return lockCount; }

std::vector<RealtimeEvent> RealtimeWatch::events() const
{
    const bool was = watching;
    // Building the vector allocates; left on, the watch would count its own copy and could move
    // kept during it.
    watching = false;
    std::vector<RealtimeEvent> out (keptEvents.begin(), keptEvents.begin() + kept);
    watching = was;
    return out;
}

namespace
{
    std::string demangle (const std::string& name)
    {
        int status = 0;
        // The demangler returns a malloc'ed buffer, hence free as the deleter. A name that is not
        // mangled, such as main, gives a non-zero status and is returned unchanged.
        std::unique_ptr<char, void (*) (void*)> d (abi::__cxa_demangle (name.c_str(), nullptr, nullptr, &status), std::free);
        return status == 0 && d != nullptr ? std::string (d.get()) : name;
    }

    // The executable's own file: dladdr names it by how it was started, and addr2line needs a path.
    std::string ownPath()
    {
        char path[4096];
        // readlink adds no terminator, so the string is built from the returned length.
        const auto n = readlink ("/proc/self/exe", path, sizeof (path) - 1);
        return n > 0 ? std::string (path, (size_t) n) : std::string();
    }

    // Function names of offsets into one binary, from its symbol table, through addr2line.
    std::map<std::uintptr_t, std::string> namesIn (const std::string& object, const std::vector<std::uintptr_t>& offsets)
    {
        std::map<std::uintptr_t, std::string> names;
        std::string command = "addr2line -f -e '" + object + "'";
        for (auto o : offsets)
        {
            char hex[32];
            std::snprintf (hex, sizeof (hex), " 0x%zx", (size_t) o);
            command += hex;
        }
        command += " 2>/dev/null";

        if (auto* pipe = popen (command.c_str(), "r"))
        {
            char line[4096];
            for (auto o : offsets)
            {
                // Answers come in the order the offsets were given, two lines each. If the tool is
                // missing, the first read fails, the map stays empty and describe() falls back on
                // the dynamic names.
                if (std::fgets (line, sizeof (line), pipe) == nullptr)
                    break;
                std::string name (line);
                while (! name.empty() && (name.back() == '\n' || name.back() == '\r'))
                    name.pop_back();
                names[o] = demangle (name);
                if (std::fgets (line, sizeof (line), pipe) == nullptr)   // file:line
                    break;
            }
            pclose (pipe);
        }
        return names;
    }
}

std::vector<std::vector<Frame>> describe (const std::vector<RealtimeEvent>& events)
{
    struct Where
    {
        std::string object;
        std::uintptr_t offset = 0;
        std::string dynamicName;
    };
    std::vector<std::vector<Where>> where;
    std::map<std::string, std::vector<std::uintptr_t>> byObject;

    for (const auto& event : events)
    {
        where.emplace_back();
        // Frame 0 is the hook itself.
        for (int i = 1; i < event.depth; ++i)
        {
            // A return address points after the call; one byte back lies inside it.
            const auto address = reinterpret_cast<std::uintptr_t> (event.frames[i]) - 1;
            Dl_info info {};
            Where w;
            // An address outside any loaded binary leaves the Where empty but is still pushed, so
            // it appears as "?" and the stack keeps its depth.
            if (dladdr (reinterpret_cast<void*> (address), &info) != 0)
            {
                w.object = info.dli_fname != nullptr && info.dli_fname[0] == '/' ? info.dli_fname : ownPath();
                // With a base of 0x7f0000000000, a return address of 0x7f0000001234 becomes
                // 0x1233.
                w.offset = address - reinterpret_cast<std::uintptr_t> (info.dli_fbase);
                if (info.dli_sname != nullptr)
                    w.dynamicName = demangle (info.dli_sname);
                byObject[w.object].push_back (w.offset);
            }
            where.back().push_back (w);
        }
    }

    // One addr2line run per binary, for all the events at once.
    std::map<std::string, std::map<std::uintptr_t, std::string>> names;
    for (auto& [object, offsets] : byObject)
    {
        // Events often share callers: 0x20, 0x10, 0x20 is asked as 0x10, 0x20.
        std::sort (offsets.begin(), offsets.end());
        offsets.erase (std::unique (offsets.begin(), offsets.end()), offsets.end());
        names[object] = namesIn (object, offsets);
    }

    std::vector<std::vector<Frame>> described;
    for (const auto& stack : where)
    {
        std::vector<Frame> frames;
        for (const auto& w : stack)
        {
            Frame f;
            f.object = w.object.empty() ? "?" : w.object;
            const auto found = names[w.object].find (w.offset);
            f.function = found != names[w.object].end() && found->second != "??" ? found->second : w.dynamicName;
            if (f.function.empty())
                f.function = "?";
            frames.push_back (f);
        }
        described.push_back (std::move (frames));
    }
    return described;
}

bool isProductFrame (const Frame& frame)
{
    // Function templates carry their return type first; the qualified name follows a space.
    const auto name = frame.function.substr (0, frame.function.find ('('));
    for (const char* space : { "bw::", "crestel::", "fxp::", "BwWeb::" })
    {
        const std::string s (space);
        // Arguments were cut off above, so "juce::f(bw::T&)" does not match, while "void
        // bw::f<int>(int)" does through the space.
        if (name.rfind (s, 0) == 0 || name.find (" " + s) != std::string::npos)
            return true;
    }
    return false;
}

std::string toText (const RealtimeEvent& event, const std::vector<Frame>& frames)
{
    std::string text = event.lock ? "lock:\n" : "allocation:\n";
    for (const auto& f : frames)
    {
        // Only the file name is shown: "/usr/lib/libc.so.6" becomes "libc.so.6", and a "?" without
        // a slash stays whole.
        const auto slash = f.object.find_last_of ('/');
        text += "    " + f.function + "  [" + (slash == std::string::npos ? f.object : f.object.substr (slash + 1)) + "]\n";
    }
    return text;
}

} // namespace host
