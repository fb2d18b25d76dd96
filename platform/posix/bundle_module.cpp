/*
 * Loads a shared library from the "Frameworks" directory beside the executable's parent directory
 * and returns one named symbol from it. For example, an executable at /opt/app/bin/tool with file
 * "x.so" opens /opt/app/Frameworks/x.so.
 */
#include "hv/bundle_module.h"

#include <dlfcn.h>

#include <filesystem>
#include <string>

namespace hv {

Result<void*> loadBundleModuleEntry(const char* file, const char* entry) {
  std::error_code ec;
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return Error{kBundleModuleErrorDomain, 1, std::string(file) + ": the program's own path: " + ec.message()};
  const std::string module = (exe.parent_path().parent_path() / "Frameworks" / file).string();
  void* handle = ::dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
  void* found = handle ? ::dlsym(handle, entry) : nullptr;
  if (!found) {
    const char* why = ::dlerror();
    // A failed dlopen and a failed dlsym both end here; dlerror gives the cause when it has one,
    // otherwise the message names the module path and the entry.
    return Error{kBundleModuleErrorDomain, 2, why ? std::string(why) : module + ": no " + entry};
  }
  return found;
}

}  // namespace hv
