#pragma once

// Key presses as each program on a test's X server receives them, counted by the X server itself
// (the RECORD extension's delivered events): what a host was given, not what it was sent. Include
// after GoogleTest's headers: Xlib's macros clash with ordinary C++ names.

#include <X11/Xlib.h>
#include <X11/Xproto.h>
#include <X11/extensions/record.h>

#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

namespace testsupport
{

class DeliveredKeys
{
public:
    /** Starts counting on the display of $DISPLAY; false when the server has no RECORD. */
    bool start()
    {
        control = XOpenDisplay (nullptr);
        data = XOpenDisplay (nullptr);
        int major = 0, minor = 0;
        if (control == nullptr || data == nullptr || ! XRecordQueryVersion (control, &major, &minor))
            return false;

        // GTK 3 takes its keys as XInput 2 events, JUCE and others as core ones: both are counted.
        int event = 0, error = 0;
        if (! XQueryExtension (control, "XInputExtension", &inputOpcode, &event, &error))
            inputOpcode = -1;
        XRecordRange* ranges[2] = { XRecordAllocRange(), XRecordAllocRange() };
        if (ranges[0] == nullptr || ranges[1] == nullptr)
            return false;
        ranges[0]->delivered_events.first = ranges[0]->delivered_events.last = KeyPress;
        ranges[1]->delivered_events.first = ranges[1]->delivered_events.last = GenericEvent;
        XRecordClientSpec clients = XRecordAllClients;
        context = XRecordCreateContext (control, XRecordFromServerTime, &clients, 1, ranges, 2);
        XFree (ranges[0]);
        XFree (ranges[1]);
        XSync (control, False);
        if (context == 0)
            return false;

        reader = std::thread ([this] { XRecordEnableContext (data, context, &DeliveredKeys::onRecord, reinterpret_cast<XPointer> (this)); });
        return true;
    }

    ~DeliveredKeys()
    {
        if (context != 0)
        {
            XRecordDisableContext (control, context);
            XSync (control, False);
            if (reader.joinable())
                reader.join();
            XRecordFreeContext (control, context);
        }
        if (data != nullptr)
            XCloseDisplay (data);
        if (control != nullptr)
            XCloseDisplay (control);
    }

    /** Presses of `code` the X server has given the program that made `window` so far. */
    int pressesTo (::Window window, unsigned int code)
    {
        std::lock_guard<std::mutex> lock (mutex);
        const auto it = counts.find ({ window & ~resourceMask, code });
        return it != counts.end() ? it->second : 0;
    }

private:
    static void onRecord (XPointer self, XRecordInterceptData* d)
    {
        auto& keys = *reinterpret_cast<DeliveredKeys*> (self);
        if (d->category == XRecordFromServer && d->data_len * 4 >= sizeof (xEvent))
        {
            const auto* bytes = d->data;
            // Sent events (XSendEvent) carry the top bit; they are given to the program all the same.
            const int type = bytes[0] & 0x7f;
            unsigned int code = 0;
            if (type == KeyPress)
                code = bytes[1];
            // An XInput 2 device event: extension, then its own type (2: key press) at byte 8 and
            // the key code at byte 16.
            else if (type == GenericEvent && bytes[1] == keys.inputOpcode && readCard16 (bytes + 8) == 2)
                code = readCard32 (bytes + 16);
            if (code != 0)
            {
                std::lock_guard<std::mutex> lock (keys.mutex);
                ++keys.counts[{ d->id_base, code }];
            }
        }
        XRecordFreeData (d);
    }

    static unsigned int readCard16 (const unsigned char* p) { unsigned short v; std::memcpy (&v, p, 2); return v; }
    static unsigned int readCard32 (const unsigned char* p) { unsigned int v; std::memcpy (&v, p, 4); return v; }

    // The bits of a resource id that number it among its program's resources (the rest name the program).
    static constexpr unsigned long resourceMask = 0x1fffff;

    ::Display* control = nullptr;   // makes and ends the recording
    ::Display* data = nullptr;      // the recording's own connection, read by `reader`
    XRecordContext context = 0;
    int inputOpcode = -1;
    std::thread reader;
    std::mutex mutex;
    std::map<std::pair<unsigned long, unsigned int>, int> counts;   // by program and key code
};

} // namespace testsupport
