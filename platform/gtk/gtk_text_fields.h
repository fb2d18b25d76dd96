// The toolkit's text fields (GtkEntry and its kinds, in every dialog and window) copy,
// cut and paste through the program's text-field clipboard, and a middle click pastes
// nothing: no text of another program reaches a field the program shows.
#pragma once

namespace hv::gtk {

// Once, after the toolkit is up.
void keepTextFieldsToProgramClipboard();

}  // namespace hv::gtk
