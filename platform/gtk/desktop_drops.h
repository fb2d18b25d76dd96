// Desktop text reaches a page only through the page's own clipboard: what another program
// drags onto the program's text fields and web views is refused (a drag within the program,
// of the page's own text, still drops).
#pragma once

namespace hv::gtk {

// Once, after the toolkit is up: for every text field and web view of the process.
void refuseDropsFromOtherPrograms();

}  // namespace hv::gtk
