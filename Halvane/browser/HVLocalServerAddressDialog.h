// The dialog in which an operator enters the address of a local server the test site is
// told about: the address is verified (GET ADDRESS/TestConnectivity.htm answers 200) before
// it can be saved as the user default "LocalServerAddress"; emptying the field and saving
// removes it. Saving and cancelling both end the program (code 0): the address takes effect
// at the next start.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "browser/HVLocalServerAddressWindowController.h"
#include "hv/http_client.h"
#include "hv/view.h"
#include "hv/window.h"

class HVLocalServerAddressDialog : public HVLocalServerAddressWindowController,
                                   public std::enable_shared_from_this<HVLocalServerAddressDialog> {
 public:
  static constexpr double kVerifyTimeout = 5.0;

  HVLocalServerAddressDialog() = default;
  ~HVLocalServerAddressDialog() override;

  // Centres the window on the main screen and shows it, key and in front.
  void showWindow() override;

  // The button actions.
  void verifyAddress();
  void resetAddress();
  void cancel();
  void saveAddress();

  // The address the field's text is tested at; nullopt when it makes no http(s) URL.
  static std::optional<std::string> testURLForAddress(const std::string& text);

  const std::shared_ptr<hv::Window>& window();
  const std::shared_ptr<hv::TextInputField>& localAddressField() { return window(), localAddressField_; }
  const std::shared_ptr<hv::Button>& verifyButton() { return window(), verifyButton_; }
  const std::shared_ptr<hv::Button>& saveButton() { return window(), saveButton_; }
  const std::shared_ptr<hv::Button>& resetButton() { return window(), resetButton_; }
  const std::shared_ptr<hv::ImageView>& verifyImageView() { return window(), verifyImageView_; }
  bool isVerified() const { return isVerified_; }
  bool isVerifying() const { return verifyTask_ != nullptr; }

 private:
  void windowDidLoad();
  void updateUI();
  void updateVerifyState(bool verified, const std::string& errorText);
  void cancelVerification();
  void endProgram(const char* logLine);

  std::shared_ptr<hv::Window> window_;
  std::shared_ptr<hv::TextInputField> localAddressField_;
  std::shared_ptr<hv::Button> verifyButton_;
  std::shared_ptr<hv::Button> saveButton_;
  std::shared_ptr<hv::Button> resetButton_;
  std::shared_ptr<hv::Button> cancelButton_;
  std::shared_ptr<hv::ImageView> verifyImageView_;
  std::optional<std::string> currentLocalServerAddress_;
  bool isVerified_ = false;
  std::shared_ptr<hv::HttpTask> verifyTask_;
  uint64_t verification_ = 0;
};
