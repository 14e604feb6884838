#include "platform/shared_library.h"

#include <dlfcn.h>

namespace vz::platform {

util::Result<SharedLibrary> load_shared_library(const std::string& soname) {
  // Local: the library's symbols serve only the lookups below, never another library's.
  void* handle = dlopen(soname.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = dlerror();
    return util::err("cannot load " + soname + ": " + (why ? why : "unknown error"));
  }
  return SharedLibrary{handle, soname};
}

util::Result<void*> find_symbol(const SharedLibrary& library, const char* symbol) {
  dlerror();  // a null symbol is told from a missing one by the error state only
  void* address = dlsym(library.handle, symbol);
  if (const char* why = dlerror())
    return util::err(std::string(symbol) + " not found in " + library.name + ": " + why);
  if (!address) return util::err(std::string(symbol) + " is null in " + library.name);
  return address;
}

}  // namespace vz::platform
