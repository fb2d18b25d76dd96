// The toolkit's key events as the program's own: the desktop's virtual key codes, characters
// and modifier flags of a US layout.
#pragma once

#include <gdk/gdk.h>

#include <cstdint>

#include "hv/event.h"

namespace hv::gtk {

uint64_t modifierFlags(guint state);
// A key-down event of the program's for a key the toolkit heard pressed.
Event keyDownEvent(const GdkEventKey& key);

}  // namespace hv::gtk
