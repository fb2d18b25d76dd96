// The real desktop: GTK 3 windows and dialogs and WebKitGTK web views under X.
#pragma once

#include <string>

namespace hv::gtk {

// Opens the display named by DISPLAY and installs the real backend: GLib's main context
// joins the main run loop. False (nothing installed) when there is no display to open.
bool installDesktop();

// The program's copy of this backend is a module in its bundle, loaded only when there is a
// display: its file in Contents/Frameworks and its entry, which calls installDesktop().
inline constexpr const char* kDesktopModuleFile = "libhvdesktop_gtk.so";
inline constexpr const char* kDesktopModuleEntry = "hvInstallGtkDesktop";

// Where the web process extension (the user agent on every request) is looked for:
// $HV_WEB_EXTENSION_DIR, else next to the executable's bundle, else the build folder.
std::string webExtensionDirectory();

}  // namespace hv::gtk
