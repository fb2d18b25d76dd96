/*
 * Builds the media family's printing part and finds the web engine that frame and window prints
 * render. The constructor gives HVPagePrinting a check that reads the download-and-print setting
 * each time it is called. It also passes pageWebEngine as the web view source, so the view is
 * looked up at each print rather than fixed at construction.
 */
#include "services/HVPageMediaCalls.h"

#include "core/HVSettings.h"
#include "core/MLog.h"
#include "hv/legacy_web_view.h"
#include "hv/window.h"
#include "hv/wk_web_view.h"
#include "services/HVServicePage.h"

namespace {

// Searches depth first: the view itself, then each subview in order. The first WK or legacy web
// view found wins, and WK is tested first.
hv::WebEngine* webEngineIn(const std::shared_ptr<hv::View>& view) {
  if (!view) return nullptr;
  if (auto* wk = dynamic_cast<hv::WKWebView*>(view.get())) return &wk->engine();
  if (auto* legacy = dynamic_cast<hv::LegacyWebView*>(view.get())) return &legacy->engine();
  for (const auto& subview : view->subviews())
    if (hv::WebEngine* engine = webEngineIn(subview)) return engine;
  return nullptr;
}

// The shared page object's view, else the first web view of the main window.
hv::WebEngine* pageWebEngine() {
  if (auto page = HVServicePage::current(); page && page->zoomWebView()) return &page->zoomWebView()->engine();
  auto window = hv::Window::mainWindow();
  return window ? webEngineIn(window->contentView()) : nullptr;
}

}  // namespace

HVPageMediaCalls::HVPageMediaCalls() : printing_([] { return HVSettings::settings().downloadAndPrintEnabled(); }) {
  printing_.setWebViewSource(pageWebEngine);
}

void HVPageMediaCalls::printWithPrintPanel(const std::string& frameName) {
  HVLOG_INFO("printWithPrintPanel called..");
  printing_.printShowingPrintPanel(true, frameName);
}

int64_t HVPageMediaCalls::startRecordingUsingType(int64_t type, int64_t quality, int64_t defaultVolume,
                                                  int64_t volume) {
  // Negative or over-32-bit values become UINT32_MAX: -1 gives 4294967295, while 7 stays 7.
  auto unsignedOrMax = [](int64_t v) { return v < 0 || v > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(v); };
  return audio_.startRecordingUsingType(unsignedOrMax(type), unsignedOrMax(quality),
                                        static_cast<int32_t>(defaultVolume), static_cast<int32_t>(volume));
}
