// The real desktop (GTK windows, WebKit web views) is a module in the program's bundle,
// loaded only when there is a display: a start-up on the simulated desktop maps none of
// GTK, WebKit and their libraries.
#pragma once

namespace hv {

// The module's file in the bundle's Contents/Frameworks and its entry, which installs the
// real backend.
inline constexpr const char* kDesktopModuleFile = "libhvdesktop_gtk.so";
inline constexpr const char* kDesktopModuleEntry = "hvInstallGtkDesktop";

// With DISPLAY set, loads the module beside the running executable's bundle and installs the
// real desktop. False when there is no display, the module cannot be loaded (written to the
// system log: the log files do not exist yet) or the display cannot be opened.
bool installRealDesktopModule();

}  // namespace hv
