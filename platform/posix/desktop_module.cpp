#include "hv/desktop_module.h"

#include <cstdlib>

#include "hv/bundle_module.h"
#include "hv/system_log.h"

namespace hv {

bool installRealDesktopModule() {
  const char* display = std::getenv("DISPLAY");
  if (!display || !*display) return false;
  Result<void*> entry = loadBundleModuleEntry(kDesktopModuleFile, kDesktopModuleEntry);
  if (!entry) {
    SystemLog::log("The real desktop cannot be loaded: {}", entry.error().description);
    return false;
  }
  return reinterpret_cast<bool (*)()>(*entry)();
}

}  // namespace hv
