// What a person selects in the program (a page's text, a field's answer) the toolkit and the
// engine offer the whole display as its selection (X PRIMARY), and what a person drags as the
// drag's selection (XdndSelection): any other program could read them, the one by asking, the
// other by being dropped on. The program keeps owning both and answers no other program's
// request for them; its own reads and drops never ask the display.
#pragma once

namespace hv::gtk {

// Once, after the toolkit is up on an X display.
void keepSelectionFromOtherPrograms();

}  // namespace hv::gtk
