// Owners of what GLib hands out: a GObject reference, a string from g_malloc. Each frees
// exactly once, with the function GLib asks for.
#pragma once

#include <glib-object.h>

#include <memory>

namespace qv {

struct GObjectUnref {
    void operator()(void* object) const { g_object_unref(object); }
};
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

struct GFree {
    void operator()(void* p) const { g_free(p); }
};
// A string (or any block) that GLib returns for the caller to g_free.
using GCharsPtr = std::unique_ptr<gchar, GFree>;

}  // namespace qv
