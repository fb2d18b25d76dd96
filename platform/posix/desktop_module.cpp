/*
 * Loads the desktop module only when DISPLAY is set and non-empty, then calls its entry: true
 * gives Installed, false gives NotOpened, and a load failure is logged and gives Absent.
 */
#include "hv/desktop_module.h"

#include <cstdlib>

#include "hv/bundle_module.h"
#include "hv/system_log.h"

namespace hv {

RealDesktop installRealDesktopModule() {
  const char* display = std::getenv("DISPLAY");
  if (!display || !*display) return RealDesktop::Absent;
  Result<void*> entry = loadBundleModuleEntry(kDesktopModuleFile, kDesktopModuleEntry);
  if (!entry) {
    SystemLog::log("The real desktop cannot be loaded: {}", entry.error().description);
    return RealDesktop::Absent;
  }
  return reinterpret_cast<bool (*)()>(*entry)() ? RealDesktop::Installed : RealDesktop::NotOpened;
}

}  // namespace hv
