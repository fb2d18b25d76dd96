// The real desktop: GTK 3 windows and dialogs and WebKitGTK web views under X. Only the backend,
// its loadable module, the tests and the benchmarks may include this: targets that define
// HV_GTK_CONTROL (see CMakeLists.txt). The program loads the backend as a module
// (hv/desktop_module.h) and reads the desktop through the portable interfaces of hv/.
#pragma once

#ifndef HV_GTK_CONTROL
#error "hv/gtk_desktop.h is the real desktop's control API: load it through hv/desktop_module.h"
#endif

#include <string>

namespace hv::gtk {

// Opens the display named by DISPLAY and installs the real backend: GLib's main context
// joins the main run loop. False (nothing installed) when there is no display to open. A
// display that goes away meanwhile ends the process (status 1), saying so in the system log;
// one that goes later ends the run through its shut-down (Application::terminate).
bool installDesktop();

// Where the web process extension (the user agent on every request) is looked for:
// $HV_WEB_EXTENSION_DIR, else next to the executable's bundle, else the build folder.
std::string webExtensionDirectory();

}  // namespace hv::gtk
