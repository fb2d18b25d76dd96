// The real open panel: a GTK folder chooser.
#pragma once

namespace hv::gtk {

void installOpenPanel();

}  // namespace hv::gtk
