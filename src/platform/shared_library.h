// Loading a shared library into the running process by its soname, for a library the program uses
// only on some paths and so does not link.
#pragma once

#include <string>

#include "util/result.h"

namespace vz::platform {

// A library loaded for the rest of the process: it is never unloaded, since its state (and the
// threads it may have started) live as long as the process.
struct SharedLibrary {
  void* handle = nullptr;
  std::string name;
};

// Loads the library `soname` (found as the system's loader finds libraries) with all its own
// references bound at once, so that a library that cannot run fails here and not at a later call.
// The error names the library and gives the loader's text.
util::Result<SharedLibrary> load_shared_library(const std::string& soname);

// The address of `symbol` in `library`; an error naming the symbol and the library when it has
// none.
util::Result<void*> find_symbol(const SharedLibrary& library, const char* symbol);

}  // namespace vz::platform
