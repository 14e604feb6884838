// Owning handles for GLib/GObject values, so no unref is scattered through the logic.
#pragma once

#include <glib-object.h>
#include <glib.h>

#include <memory>

namespace vz::platform::gtk {

// Gives back one reference, so a GObjectPtr must take a reference it owns (a transfer-full
// result), or the unref frees what another holder still uses.
struct GObjectUnref {
  void operator()(gpointer p) const {
    if (p) g_object_unref(p);
  }
};
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

struct GFreeDeleter {
  // g_free accepts null, so no check is needed here; it frees memory of the GLib allocator, such
  // as the string jsc_value_to_string returns.
  void operator()(gpointer p) const { g_free(p); }
};
using GCharPtr = std::unique_ptr<gchar, GFreeDeleter>;

struct GErrorDeleter {
  void operator()(GError* e) const {
    if (e) g_error_free(e);
  }
};
using GErrorPtr = std::unique_ptr<GError, GErrorDeleter>;

struct GBytesUnref {
  void operator()(GBytes* b) const {
    if (b) g_bytes_unref(b);
  }
};
using GBytesPtr = std::unique_ptr<GBytes, GBytesUnref>;

struct GVariantUnref {
  void operator()(GVariant* v) const {
    if (v) g_variant_unref(v);
  }
};
using GVariantPtr = std::unique_ptr<GVariant, GVariantUnref>;

}  // namespace vz::platform::gtk
