// What a screen reader meets: the windows' plugs listed under the helper's application, so the
// desktop's tree reaches every page. GTK leaves plugs out of its application object (a plug is
// meant to be reached through the socket it is embedded in, which the host's toolkit may not
// expose); each plug still publishes itself for a GTK host's socket to embed. A plug's window is
// said to be active while the face has the keyboard: a screen reader heeds only the active window.

#include "HelperApp.h"

#include <algorithm>
#include <vector>

namespace webview
{

namespace
{

/** The plugs' accessibles listed after GTK's own windows; each holds a reference. */
std::vector<AtkObject*> listed;
/** Those of them whose window the face's keyboard is in. */
std::vector<AtkObject*> active;

AtkStateSet* (*ownStates) (AtkObject*) = nullptr;

AtkStateSet* statesOf (AtkObject* window)
{
    AtkStateSet* states = ownStates (window);
    if (states != nullptr && std::find (active.begin(), active.end(), window) != active.end())
        atk_state_set_add_state (states, ATK_STATE_ACTIVE);
    return states;
}

gint (*ownChildren) (AtkObject*) = nullptr;
AtkObject* (*ownChild) (AtkObject*, gint) = nullptr;

gint childCount (AtkObject* root)
{
    return ownChildren (root) + static_cast<gint> (listed.size());
}

AtkObject* childAt (AtkObject* root, gint i)
{
    const gint own = ownChildren (root);
    if (i < own)
        return ownChild (root, i);
    i -= own;
    return i >= 0 && i < static_cast<gint> (listed.size()) ? ATK_OBJECT (g_object_ref (listed[static_cast<size_t> (i)])) : nullptr;
}

/** The application object, with its children extended to the plugs once; nullptr without one. */
AtkObject* application()
{
    AtkObject* root = atk_get_root();
    if (root == nullptr)
        return nullptr;

    auto* type = ATK_OBJECT_GET_CLASS (root);
    if (ownChildren == nullptr && type->get_n_children != nullptr && type->ref_child != nullptr)
    {
        ownChildren = type->get_n_children;
        ownChild = type->ref_child;
        type->get_n_children = childCount;
        type->ref_child = childAt;
    }
    return ownChildren != nullptr ? root : nullptr;
}

} // namespace

void listWindow (GtkWidget* plug)
{
    AtkObject* root = application();
    AtkObject* accessible = gtk_widget_get_accessible (plug);
    if (root == nullptr || accessible == nullptr
        || std::find (listed.begin(), listed.end(), accessible) != listed.end())
        return;

    // A plug's window is active, for assistive technology, while the face has the keyboard: GTK
    // takes that only from the host's socket, which JUCE's embedding never sends.
    auto* type = ATK_OBJECT_GET_CLASS (accessible);
    if (ownStates == nullptr && type->ref_state_set != nullptr)
    {
        ownStates = type->ref_state_set;
        type->ref_state_set = statesOf;
    }
    listed.push_back (ATK_OBJECT (g_object_ref (accessible)));
    if (atk_object_get_parent (accessible) == nullptr)
        atk_object_set_parent (accessible, root);
    g_signal_emit_by_name (root, "children-changed::add", ownChildren (root) + static_cast<gint> (listed.size()) - 1, accessible);
}

void markWindowActive (GtkWidget* plug, bool isActive)
{
    AtkObject* accessible = gtk_widget_get_accessible (plug);
    const auto it = std::find (active.begin(), active.end(), accessible);
    if (accessible == nullptr || ownStates == nullptr || (it != active.end()) == isActive)
        return;
    if (isActive)
        active.push_back (accessible);
    else
        active.erase (it);
    // What GTK's own window accessible says when its window becomes active or stops being so.
    atk_object_notify_state_change (accessible, ATK_STATE_ACTIVE, isActive);
    g_signal_emit_by_name (accessible, isActive ? "activate" : "deactivate");
}

void unlistWindow (GtkWidget* plug)
{
    AtkObject* root = atk_get_root();
    AtkObject* accessible = gtk_widget_get_accessible (plug);
    const auto it = std::find (listed.begin(), listed.end(), accessible);
    if (root == nullptr || it == listed.end())
        return;

    markWindowActive (plug, false);
    const auto index = ownChildren (root) + static_cast<gint> (it - listed.begin());
    listed.erase (it);
    g_signal_emit_by_name (root, "children-changed::remove", index, accessible);
    g_object_unref (accessible);
}

} // namespace webview
