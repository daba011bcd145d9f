// Injected by crestel-webview into each page at document start, before the page's own scripts:
// defines window.__JUCE__ (the native event channel) and hands the keyboard between the host and
// the face. Embedded into the helper at build time (tools/webview/CMakeLists.txt).
(function () {
    "use strict";
    const handler = window.webkit.messageHandlers.__JUCE__;
    const postMessage = text => handler.postMessage (String (text));
    const listeners = new Map();   // event id -> Map (n -> function), in the order added
    const counters = new Map();

    const backend = {
        addEventListener (eventId, fn)
        {
            const id = String (eventId);
            const n = counters.has (id) ? counters.get (id) : 0;
            counters.set (id, n + 1);
            if (! listeners.has (id))
                listeners.set (id, new Map());
            listeners.get (id).set (n, fn);
            return [id, n];
        },
        removeEventListener (token)
        {
            if (! Array.isArray (token) || token.length !== 2)
                return;
            const forId = listeners.get (String (token[0]));
            if (forId !== undefined)
                forId.delete (token[1]);
        },
        emitEvent (eventId, object)
        {
            postMessage (JSON.stringify ({ eventId: eventId, payload: object }));
        },
        emitByBackend (eventId, jsonText)
        {
            const forId = listeners.get (String (eventId));
            if (forId === undefined)
                return;
            const data = JSON.parse (jsonText);
            // One failing listener must not keep the event from the others.
            for (const fn of Array.from (forId.values()))
            {
                try { fn (data); }
                catch (e) { console.error (e); }
            }
        }
    };

    // The keyboard is the host's until a control of the face takes focus (a knob pressed, a
    // field opened, a control reached with Tab); the helper asks for it then and gives it back.
    const keys = window.webkit.messageHandlers.__bwkeys__;
    document.addEventListener ("focusin", e =>
    {
        if (e.target !== document.body && e.target !== document.documentElement)
            keys.postMessage ("take");
    }, true);
    // A press on the control that already has focus (after a key went back to the host) asks
    // for the keyboard again: no focusin comes then.
    document.addEventListener ("pointerdown", e =>
    {
        const a = document.activeElement;
        if (a !== null && a !== document.body && a !== document.documentElement && a.contains (e.target))
            keys.postMessage ("take");
    }, true);
    document.addEventListener ("focusout", e =>
    {
        if (e.relatedTarget === null)
            keys.postMessage ("give");
    }, true);

    // Space and Enter press a control only when the keyboard took the user there (Tab); after a
    // mouse click they are the host's, like every key the page leaves unused. The face kit marks
    // the control the keyboard reached (and an open list) with data-bw-keys: WebKitGTK does not
    // match :focus-visible on a button reached with Tab, so that cannot tell.
    window.addEventListener ("keydown", e =>
    {
        if (e.key !== " " && e.key !== "Enter")
            return;
        const a = document.activeElement;
        if (a === null || a === document.body || a.tagName === "INPUT" || a.isContentEditable || a.hasAttribute ("data-bw-keys"))
            return;
        a.blur();
    }, true);

    window.__JUCE__ = {
        postMessage: postMessage,
        initialisationData: {
            __juce__platform: ["linux"],
            __juce__functions: [],
            __juce__registeredGlobalEventIds: [],
            __juce__sliders: [],
            __juce__toggles: [],
            __juce__comboBoxes: []
        },
        backend: backend
    };
}) ();
