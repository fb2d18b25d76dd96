#include "hv/desktop_module.h"

#include <dlfcn.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "hv/system_log.h"

namespace hv {

bool installRealDesktopModule() {
  const char* display = std::getenv("DISPLAY");
  if (!display || !*display) return false;
  std::error_code ec;
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  const std::string module = (exe.parent_path().parent_path() / "Frameworks" / kDesktopModuleFile).string();
  void* handle = ec ? nullptr : ::dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
  auto* install = handle ? reinterpret_cast<bool (*)()>(::dlsym(handle, kDesktopModuleEntry)) : nullptr;
  if (!install) {
    const char* why = ::dlerror();
    SystemLog::log("The real desktop cannot be loaded: {}", why ? why : module);
    return false;
  }
  return install();
}

}  // namespace hv
