// The real desktop as a module of its own: the program loads it, and GTK, WebKit and their
// libraries with it, only when there is a display to show windows on. The platform layer it
// builds on is the program's own (exported by the executable), never a second copy.
#include "hv/gtk_desktop.h"

extern "C" __attribute__((visibility("default"))) bool hvInstallGtkDesktop() { return hv::gtk::installDesktop(); }
