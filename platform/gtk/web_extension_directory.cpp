/*
 * Finds the web extension folder: a non-empty HV_WEB_EXTENSION_DIR wins, then the bundle's
 * WebExtensions folder if it exists, else the build-time path.
 */
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "hv/gtk_desktop.h"

namespace hv::gtk {

std::string webExtensionDirectory() {
  if (const char* dir = std::getenv("HV_WEB_EXTENSION_DIR"); dir && *dir) return dir;
  std::error_code ec;
  // The error_code overloads never throw, so an unreadable /proc link or a missing folder falls
  // through to the build directory.
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    // Halvane.app/Contents/MacOS/Halvane -> Halvane.app/Contents/Frameworks/WebExtensions
    auto bundled = exe.parent_path().parent_path() / "Frameworks" / "WebExtensions";
    if (std::filesystem::is_directory(bundled, ec)) return bundled.string();
  }
  return HV_WEB_EXTENSION_BUILD_DIR;
}

}  // namespace hv::gtk
