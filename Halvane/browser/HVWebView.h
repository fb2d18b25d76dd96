// The legacy engine's web view as the browser windows use it: no context menu, no look-up
// or quick-look panels (none exist here), no touch bar. Force clicks have no Linux
// counterpart, so there is nothing to suppress.
#pragma once

#include "hv/legacy_web_view.h"

class HVWebView : public hv::LegacyWebView {
 public:
  explicit HVWebView(hv::Rect frame, bool nonPersistentDataStore = false, hv::WebEngine* relatedEngine = nullptr)
      : hv::LegacyWebView(frame, nonPersistentDataStore, relatedEngine) {
    setAllowsContextMenu(false);
  }
};
