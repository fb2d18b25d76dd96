// The real desktop: GTK 3 windows and dialogs and WebKitGTK web views under X.
#pragma once

#include <string>

namespace hv::gtk {

// Opens the display named by DISPLAY and installs the real backend: GLib's main context
// joins the main run loop. False (nothing installed) when there is no display to open.
bool installDesktop();

// Where the web process extension (the user agent on every request) is looked for:
// $HV_WEB_EXTENSION_DIR, else next to the executable's bundle, else the build folder.
std::string webExtensionDirectory();

}  // namespace hv::gtk
