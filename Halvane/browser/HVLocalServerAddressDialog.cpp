/*
 * Builds and runs the local server address dialog. window() creates the window and its controls
 * once, and every accessor calls it, so reading any control builds the whole dialog first. Buttons
 * and the text-change hook hold weak pointers, which means the object must be owned by a
 * shared_ptr, and a click after it is gone does nothing. Verify sends one asynchronous GET, and a
 * counter bumped by each cancellation makes late answers of older requests be ignored. A
 * successful answer sets isVerified_, which enables Save; Save and Cancel both end the program.
 */
#include "browser/HVLocalServerAddressDialog.h"

#include <fmt/format.h>

#include "browser/HVBrowserExit.h"
#include "core/MLog.h"
#include "core/NBStringExtensions.h"
#include "hv/bundle.h"
#include "hv/desktop_services.h"
#include "hv/run_loop.h"
#include "hv/url.h"
#include "hv/user_defaults.h"

namespace {

constexpr const char* kLocalServerAddressKey = "LocalServerAddress";
constexpr double kWidth = 480;
constexpr double kHeight = 150;

// An empty path when the bundle has no such image.
std::string imagePath(const char* name) { return hv::Bundle::main().pathForResource(name, "png").value_or(""); }

std::shared_ptr<hv::Button> button(hv::View& content, double x, const char* title,
                                   void (HVLocalServerAddressDialog::*action)(),
                                   std::weak_ptr<HVLocalServerAddressDialog> owner) {
  // All four buttons sit on one row at y 16, each 100 wide, placed by the `x` given.
  auto b = std::make_shared<hv::Button>(hv::Rect{x, 16, 100, 30}, hv::Bundle::main().localizedString(title));
  b->setAction([owner, action] {
    // The member function is called on the locked owner; once the dialog is destroyed, the click
    // is dropped.
    if (auto self = owner.lock()) ((*self).*action)();
  });
  content.addSubview(b);
  return b;
}

}  // namespace

HVLocalServerAddressDialog::~HVLocalServerAddressDialog() {
  // Cancels a request still in flight before the window goes away.
  cancelVerification();
  if (window_) window_->close();
}

const std::shared_ptr<hv::Window>& HVLocalServerAddressDialog::window() {
  // Later calls return the same window, so the controls below are built only once.
  if (window_) return window_;
  window_ = hv::Window::create("Local Server Address", hv::Rect{0, 0, kWidth, kHeight});
  hv::View& content = *window_->contentView();
  auto label = std::make_shared<hv::TextField>(hv::Rect{20, 110, 440, 22});
  label->setStringValue(hv::Bundle::main().localizedString("Local server address:"));
  label->setEditable(false);
  label->setBordered(false);
  label->setDrawsBackground(false);
  label->setSelectable(false);
  content.addSubview(label);
  localAddressField_ = std::make_shared<hv::TextInputField>(hv::Rect{20, 70, 388, 30});
  content.addSubview(localAddressField_);
  verifyImageView_ = std::make_shared<hv::ImageView>(hv::Rect{420, 69, 32, 32});
  content.addSubview(verifyImageView_);
  // weak_from_this is empty unless a shared_ptr owns the dialog, and then no button would act.
  std::weak_ptr<HVLocalServerAddressDialog> weak = weak_from_this();
  verifyButton_ = button(content, 20, "Verify", &HVLocalServerAddressDialog::verifyAddress, weak);
  resetButton_ = button(content, 130, "Reset", &HVLocalServerAddressDialog::resetAddress, weak);
  cancelButton_ = button(content, 250, "Cancel", &HVLocalServerAddressDialog::cancel, weak);
  saveButton_ = button(content, 360, "Save", &HVLocalServerAddressDialog::saveAddress, weak);
  // Called last because it reads the field and sets the buttons created above.
  windowDidLoad();
  return window_;
}

void HVLocalServerAddressDialog::windowDidLoad() {
  std::weak_ptr<HVLocalServerAddressDialog> weak = weak_from_this();
  localAddressField_->setTextDidChange([weak] {
    if (auto self = weak.lock()) self->updateUI();
  });
  // The stored address is kept for updateUI: Verify stays off while the field equals it, and an
  // empty field may be saved only when one is stored.
  currentLocalServerAddress_ = hv::UserDefaults::standard().stringForKey(kLocalServerAddressKey);
  if (currentLocalServerAddress_) localAddressField_->setStringValue(*currentLocalServerAddress_);
  updateUI();
}

void HVLocalServerAddressDialog::showWindow() {
  const std::shared_ptr<hv::Window>& w = window();
  std::vector<hv::Screen> screens = hv::Screens::shared().screens();
  // Without a screen the window keeps its frame. On a 1920×1080 screen at 0,0 the 480×150 window
  // is placed at 720,465.
  if (!screens.empty()) {
    const hv::Rect s = screens.front().frame;
    w->setFrame(hv::Rect{s.x + (s.width - kWidth) / 2, s.y + (s.height - kHeight) / 2, kWidth, kHeight});
  }
  w->makeKeyAndOrderFront();
  w->makeFirstResponder(localAddressField_);
}

void HVLocalServerAddressDialog::updateUI() {
  const std::string text = localAddressField_->stringValue();
  const bool empty = nb::isEmptyString(text);
  // With "srv:8080" stored and in the field, Verify is off. With the field empty, Verify and Reset
  // are off and Save is on, which removes the address.
  verifyButton_->setEnabled(!empty && (!currentLocalServerAddress_ || text != *currentLocalServerAddress_));
  // Once set, isVerified_ keeps Save on until the next verification result.
  saveButton_->setEnabled(isVerified_ || (empty && currentLocalServerAddress_.has_value()));
  resetButton_->setEnabled(!empty);
}

void HVLocalServerAddressDialog::updateVerifyState(bool verified, const std::string& errorText) {
  isVerified_ = verified;
  // Each result, success or failure, replaces the image, and updateUI then recomputes all three
  // buttons.
  verifyImageView_->setImagePath(imagePath(verified ? "blobcheck32" : "blobx32"));
  // The failure's reason shows as the failure image's tool tip.
  verifyImageView_->setToolTip(verified ? std::string() : errorText);
  if (!verified) verifyButton_->setEnabled(true);
  updateUI();
}

std::optional<std::string> HVLocalServerAddressDialog::testURLForAddress(const std::string& text) {
  const std::string address = text.rfind("http", 0) == 0 ? text : "http://" + text;
  std::optional<hv::Url> url = hv::Url::parse(fmt::format("{}/TestConnectivity.htm", address));
  // Only web addresses with a host are asked.
  if (!url || !url->host() || url->host()->empty()) return std::nullopt;
  const std::string scheme = url->scheme().value_or("");
  // Text that starts with "http" but has another scheme lands here and is refused.
  if (scheme != "http" && scheme != "https") return std::nullopt;
  return url->absoluteString();
}

void HVLocalServerAddressDialog::cancelVerification() {
  ++verification_;  // a cancelled request's answer is ignored
  if (verifyTask_) verifyTask_->cancel();
  verifyTask_.reset();
}

void HVLocalServerAddressDialog::verifyAddress() {
  // Stays off until a result arrives; updateVerifyState then sets it again through updateUI.
  verifyButton_->setEnabled(false);
  std::optional<std::string> url = testURLForAddress(localAddressField_->stringValue());
  // An address that makes no http(s) URL fails at once, and no request is sent.
  if (!url) return updateVerifyState(false, hv::Bundle::main().localizedString("The URL does not appear to be valid"));
  // The old request is cancelled first, so the counter value captured next belongs to this request
  // only. An answer carrying an older value is dropped in the callback.
  cancelVerification();
  const uint64_t verification = verification_;
  std::weak_ptr<HVLocalServerAddressDialog> weak = weak_from_this();
  // The answer is delivered on the main run loop, and the request times out after kVerifyTimeout
  // seconds.
  verifyTask_ = hv::HttpClient::shared().sendAsync(
      hv::HttpRequest::get(*url, kVerifyTimeout), hv::RunLoop::main(),
      [weak, verification](hv::Result<hv::HttpResponse> result) {
        auto self = weak.lock();
        if (!self || self->verification_ != verification) return;
        // Cleared before the result is shown, so isVerifying() is already false when the state
        // updates.
        self->verifyTask_.reset();
        if (!result.ok()) return self->updateVerifyState(false, result.error().description);
        // Only status 200 verifies. A 301, for example, shows "Received status code 301 instead of
        // 200" as the image's tool tip.
        if (result->status == 200) return self->updateVerifyState(true, "");
        self->updateVerifyState(false, fmt::format("Received status code {} instead of 200", result->status));
      });
}

void HVLocalServerAddressDialog::resetAddress() {
  // An emptied field lets Save remove a stored address.
  localAddressField_->setStringValue("");
  updateUI();
}

void HVLocalServerAddressDialog::cancel() {
  cancelVerification();
  if (window_) window_->close();
  endProgram("app will terminate because user cancelled when entering local server address.");
}

void HVLocalServerAddressDialog::saveAddress() {
  std::string text = localAddressField_->stringValue();
  hv::UserDefaults& defaults = hv::UserDefaults::standard();
  if (!nb::isEmptyString(text)) {
    if (text.rfind("http://", 0) == 0) text.erase(0, 7);
    if (!defaults.setString(kLocalServerAddressKey, text)) HVLOG_ERROR("The local server address could not be stored");
  } else if (!defaults.removeObject(kLocalServerAddressKey)) {
    HVLOG_ERROR("The local server address could not be removed");
  }
  // Storage failures are only logged; the program ends anyway.
  if (!defaults.synchronize()) HVLOG_ERROR("The user defaults could not be written");
  endProgram("app will terminate because local server address was saved and restart needed.");
}

void HVLocalServerAddressDialog::endProgram(const char* logLine) {
  HVLOG_INFO("{}", logLine);
  // Both Save and Cancel end with code 0.
  hvbrowser::setExitCodeAndNotify(0);
  hvbrowser::terminate();
}
