// The page's clipboard (the desktop's, or a private text when the settings keep copies
// inside the browser), its editing commands and the zoom of its web view.
#include <fmt/format.h>

#include <cstdlib>

#include "core/HVSettings.h"
#include "core/MLog.h"
#include "hv/application.h"
#include "hv/clipboard.h"
#include "hv/desktop_backend.h"
#include "hv/notification_center.h"
#include "hv/run_loop.h"
#include "hv/strings.h"
#include "hv/system_log.h"
#include "hv/wk_web_view.h"
#include "services/HVServicePage.h"
#include "services/HVSystemPageServices.h"

namespace {

// Lengths are told in UTF-16 units, as the page counts them.
size_t utf16Length(const std::string& text) {
  size_t units = 0;
  for (unsigned char byte : text) {
    if ((byte & 0xC0) != 0x80) ++units;
    if (byte >= 0xF0) ++units;
  }
  return units;
}

}  // namespace

HVSystemPageServices::HVSystemPageServices(HVPageSession& session) : session_(session) {
  keyWindowObserver_ = hv::NotificationCenter::defaultCenter().addObserver(
      hv::kWindowDidBecomeKeyNotification, nullptr, [](const hv::Notification& n) { windowDidBecomeKey(n.object); });
}

HVSystemPageServices::~HVSystemPageServices() {
  hv::NotificationCenter::defaultCenter().removeObserver(keyWindowObserver_);
}

void HVSystemPageServices::windowDidBecomeKey(const void* object) {
  std::shared_ptr<HVServicePage> page = HVServicePage::current();
  if (!page) return;
  const int browserLevel = page->mainBrowserWindowLevel();
  for (const std::shared_ptr<hv::Window>& window : hv::Window::windows()) {
    if (window.get() != object) continue;
    if (window->className().starts_with("HV") || window->level() >= browserLevel) return;
    const int raised = browserLevel + 20;
    window->setLevel(raised);
    // Once more after the window's own set-up of this turn.
    hv::RunLoop::main().post([weak = std::weak_ptr<hv::Window>(window), raised] {
      if (std::shared_ptr<hv::Window> w = weak.lock()) w->setLevel(raised);
    });
    return;
  }
}

void HVSystemPageServices::sendToFirstResponder(const char* action) {
  hv::Application* app = hv::Application::shared();
  if (!app || !app->sendAction(action)) hv::DesktopBackend::current().beep();
}

void HVSystemPageServices::cut() { sendToFirstResponder("cut:"); }
void HVSystemPageServices::copy() { sendToFirstResponder("copy:"); }
void HVSystemPageServices::paste() { sendToFirstResponder("paste:"); }
void HVSystemPageServices::undo() { sendToFirstResponder("undo:"); }
void HVSystemPageServices::redo() { sendToFirstResponder("redo:"); }

bool HVSystemPageServices::delayedClipboardWipeAllowed() {
  std::shared_ptr<HVServicePage> page = HVServicePage::current();
  return page && page->isSecurityEnabled() && (page->resultIDCalled() || page->sessionPropertyCalled());
}

int64_t HVSystemPageServices::clearPasteBoard() {
  HVSettings& settings = HVSettings::settings();
  if (settings.delayAdvancedSecurityChecks() && !delayedClipboardWipeAllowed()) return 0;
  if (settings.internalClipBoard()) {
    std::lock_guard lock(mutex_);
    internalClipboard_ = std::string();
    HVLOG_INFO("Cleared internal clipboard");
  } else {
    hv::Clipboard::shared().setText(hv::kClipboardTypePlainText, "");
    HVLOG_INFO("Cleared system clipboard");
  }
  return 0;
}

void HVSystemPageServices::setClipboard(const std::string& text) {
  const size_t length = utf16Length(text);
  HVLOG_INFO("setClipboard called with content length: {}", length);
  if (HVSettings::settings().internalClipBoard()) {
    std::lock_guard lock(mutex_);
    internalClipboard_ = text;
    HVLOG_INFO("Stored in internal clipboard with content length: {}", length);
    return;
  }
  hv::Clipboard::shared().setText(hv::kClipboardTypePlainText, text);
  HVLOG_INFO("Set system clipboard with content length: {}", length);
}

std::optional<std::string> HVSystemPageServices::readClipBoard() {
  if (HVSettings::settings().internalClipBoard()) {
    std::lock_guard lock(mutex_);
    if (!internalClipboard_) internalClipboard_ = std::string();
    HVLOG_INFO("ReadClipboard returning internal clipboard content with length: {}", utf16Length(*internalClipboard_));
    return internalClipboard_;
  }
  hv::Clipboard& clipboard = hv::Clipboard::shared();
  std::vector<std::string> types = clipboard.types();
  if (types.empty()) return std::string();
  hv::SystemLog::write(fmt::format("All available types: ({})", fmt::join(types, ", ")));
  static const std::pair<const char*, const char*> kPreferred[] = {
      {hv::kClipboardTypeHTML, "RETURNING HTML CONTENT"},
      {hv::kClipboardTypeLegacyString, "RETURNING PLAIN TEXT CONTENT"},
      {hv::kClipboardTypePlainText, "RETURNING UNICODE TEXT CONTENT"},
  };
  for (const auto& [type, line] : kPreferred) {
    std::optional<std::string> text = clipboard.text(type);
    if (text && !text->empty()) {
      hv::SystemLog::write(line);
      return text;
    }
  }
  hv::SystemLog::write("NO SUPPORTED CONTENT FOUND");
  return std::string();
}

namespace {

// The shared page's WK-style view; none with the legacy engine.
hv::WKWebView* pageWebView() {
  std::shared_ptr<HVServicePage> page = HVServicePage::current();
  return page ? page->zoomWebView() : nullptr;
}

}  // namespace

void HVSystemPageServices::setZoomLevel(const std::string& level) {
  HVLOG_INFO("setZoomLevel called with value: {}", level);
  {
    std::lock_guard lock(mutex_);
    zoomLevel_ = level;
  }
  hv::WKWebView* webView = pageWebView();
  if (!webView) {
    HVLOG_INFO("setZoomLevel: _webView is nil or not WKWebView, only stored value updated");
    return;
  }
  // A text that is no number reads as 0.
  const double zoom = std::strtod(hv::trimmed(level).c_str(), nullptr);
  if (!(zoom > 0)) {
    HVLOG_INFO("setZoomLevel: Invalid zoom value {}, skipping", level);
    return;
  }
  webView->setPageZoom(zoom);
  HVLOG_INFO("setZoomLevel: Set pageZoom to {} (actual pageZoom: {:f})", level, webView->pageZoom());
}

std::optional<std::string> HVSystemPageServices::getZoomLevel() {
  HVLOG_INFO("getZoomLevel called");
  hv::WKWebView* webView = pageWebView();
  std::lock_guard lock(mutex_);
  if (!webView) {
    HVLOG_INFO("getZoomLevel: _webView is nil or not WKWebView, returning stored value");
    return zoomLevel_.value_or("1.00");
  }
  const double pageZoom = webView->pageZoom(), magnification = webView->magnification();
  zoomLevel_ = fmt::format("{:.2f}", pageZoom > 0 ? pageZoom : magnification);
  HVLOG_INFO("getZoomLevel returning actual zoom level: {} (pageZoom: {:f}, magnification: {:f})", *zoomLevel_,
             pageZoom, magnification);
  return zoomLevel_;
}
