#pragma once

namespace hv::gtk {

// Makes GLib's default main context part of the main run loop.
void joinGLibToMainLoop();

}  // namespace hv::gtk
