// The web engine on WebKitGTK.
#pragma once

#include <gtk/gtk.h>

#include <memory>

#include "hv/web_engine.h"

namespace hv::gtk {

std::unique_ptr<WebEngine> makeWebKitEngine(WebEngineClient& client, const WebEngineSettings& settings);
// The engine's widget (the engine must be a WebKitGTK one).
GtkWidget* engineWidget(WebEngine& engine);

}  // namespace hv::gtk
