// The real desktop (GTK windows, WebKit web views) is a module in the program's bundle,
// loaded only when there is a display: a start-up on the simulated desktop maps none of
// GTK, WebKit and their libraries.
#pragma once

namespace hv {

// The module's file in the bundle's Contents/Frameworks and its entry, which installs the
// real backend.
inline constexpr const char* kDesktopModuleFile = "libhvdesktop_gtk.so";
inline constexpr const char* kDesktopModuleEntry = "hvInstallGtkDesktop";

enum class RealDesktop {
  Installed,
  // No DISPLAY, or the module cannot be loaded (written to the system log: the log files do
  // not exist yet).
  Absent,
  // DISPLAY names a display that cannot be opened (it may have gone as the program started).
  NotOpened,
};

// With DISPLAY set, loads the module beside the running executable's bundle and installs the
// real desktop. A display that goes away while the desktop is set up ends the process there
// (status 1), saying so in the system log: nothing is shown or changed yet.
RealDesktop installRealDesktopModule();

}  // namespace hv
