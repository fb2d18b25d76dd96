// What a person selects in the program (a page's text, a field's answer) the toolkit and the
// engine offer the whole display as its selection (X PRIMARY), where any other program can
// read it without a click. The program keeps owning its selection and answers no other
// program's request for it.
#pragma once

namespace hv::gtk {

// Once, after the toolkit is up on an X display.
void keepSelectionFromOtherPrograms();

}  // namespace hv::gtk
