// What a screen reader meets: the windows' plugs listed under the helper's application, so the
// desktop's tree reaches every page. GTK leaves plugs out of its application object (a plug is
// meant to be reached through the socket it is embedded in, which the host's toolkit may not
// expose); each plug still publishes itself for a GTK host's socket to embed.

#include "HelperApp.h"

#include <algorithm>
#include <vector>

namespace webview
{

namespace
{

/** The plugs' accessibles listed after GTK's own windows; each holds a reference. */
std::vector<AtkObject*> listed;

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

    listed.push_back (ATK_OBJECT (g_object_ref (accessible)));
    if (atk_object_get_parent (accessible) == nullptr)
        atk_object_set_parent (accessible, root);
    g_signal_emit_by_name (root, "children-changed::add", ownChildren (root) + static_cast<gint> (listed.size()) - 1, accessible);
}

void unlistWindow (GtkWidget* plug)
{
    AtkObject* root = atk_get_root();
    AtkObject* accessible = gtk_widget_get_accessible (plug);
    const auto it = std::find (listed.begin(), listed.end(), accessible);
    if (root == nullptr || it == listed.end())
        return;

    const auto index = ownChildren (root) + static_cast<gint> (it - listed.begin());
    listed.erase (it);
    g_signal_emit_by_name (root, "children-changed::remove", index, accessible);
    g_object_unref (accessible);
}

} // namespace webview
