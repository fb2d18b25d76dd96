// The page's system family: machine and device facts, the clipboard and editing commands,
// zoom, and the camera, microphone and speech permissions. One instance serves every page
// object; what belongs to a page (its security flag, whether it set a result or session
// properties, its web view) is read from the shared page object.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "hv/capture_devices.h"
#include "hv/geometry.h"
#include "hv/window.h"
#include "services/HVPageDeviceFacts.h"
#include "services/HVPageServices.h"

class HVPageSession;

class HVSystemPageServices : public HVPageFactsFromDesktop<HVPageSystemServices> {
 public:
  // Watches windows becoming key for as long as it lives. The session's sync record holds
  // the network cache root; its layout hides and shows the browser window.
  explicit HVSystemPageServices(HVPageSession& session);
  ~HVSystemPageServices() override;
  HVSystemPageServices(const HVSystemPageServices&) = delete;
  HVSystemPageServices& operator=(const HVSystemPageServices&) = delete;

  // ---- facts of the machine and its devices
  std::optional<std::string> getNetworkType() override;
  bool isWireless() override;
  std::optional<std::string> getActiveIPAddress() override;
  // 1 when the URL does not answer a POST with 200 within 10 s, else 0; answered on the main
  // loop once the request has ended.
  void checkFirewallUsingURL(const std::string& url, std::function<void(int64_t code)> answer) override;
  std::optional<std::string> getPlatform() override;
  std::optional<std::string> getDisplayAdapters() override;
  // The names of the argument (bar-separated) that are attached devices, bar-joined.
  std::optional<std::string> verifyDevices(const hv::Value& devices) override;
  int32_t numberOfMillisecondsSinceReboot() override;
  hv::Value getTickCount() override;
  std::optional<std::string> getProcessHash(const std::string& process) override;
  std::optional<std::string> getProcessCandidateCDHashFull(const std::string& process) override;
  // Always YES: the page runs in this browser.
  bool isSecure() override;

  // ---- the network cache drive
  // Whether the pristine drive is there; refreshes the data files' network cache root.
  bool isNetworkCache() override;
  bool isNetworkPath() override;
  // The diagnostics of the network cache root when the drive is there, else nothing.
  std::optional<std::string> doNetworkDiag() override;
  // {"data":[ND01..ND05]}: create a folder and a file in `folder`, hide the file, delete
  // both; a step whose precondition failed is reported false without being tried.
  static std::string doNetworkDiagnostics(const std::string& folder);

  // ---- clipboard, editing and zoom
  void paste() override;
  void cut() override;
  void copy() override;
  void undo() override;
  void redo() override;
  int64_t clearPasteBoard() override;
  // With "DelayedOptions" on, clearing waits for page security and a result id or session
  // properties on the current page.
  static bool delayedClipboardWipeAllowed();
  std::optional<std::string> readClipBoard() override;
  void setClipboard(const std::string& text) override;
  std::optional<std::string> getZoomLevel() override;
  void setZoomLevel(const std::string& level) override;
  // The browser window while the external application is in front.
  void hide() override;
  void show() override;

  // ---- permissions
  bool getMicrophoneAccess() override;
  bool getCameraAccess() override;
  // The speech-recognition state is authorised, else asks (resetting the earlier answer).
  bool requestUserForSpeechAccess();
  bool checkForSpeechRecognitionAccess();
  // How long a permission request waits for its answer before it counts as refused.
  void setPermissionWaitLimit(double seconds);
  // Speech to text for the page: on macOS 11.4 or later with dictation or the assistant
  // switched on, the microphone and speech check; else a message and NO.
  bool enableSpeechRecognition() override;
  // The browser window goes down, a black key window covers the screen and security is
  // off while the system asks for the microphone and speech recognition.
  bool checkForMicrophoneAndSpeechAccess();
  // The user's dictation or assistant switch.
  static bool checkIsSiriAndDictationEnabled();
  // The first screen's frame less a notch (no screen here has one); zero without screens.
  hv::Rect notchDetection();

  // ---- small rules other calls use
  static bool isQualityValid(uint64_t quality, uint64_t type);
  // Split at every bar; each piece trimmed of white space (empty pieces stay).
  static std::vector<std::string> arrayFromPipeDelimitedString(const std::string& text);
  // "MacOSX 10.15" / "MacOS 14"; nothing below 10.
  static std::optional<std::string> platformName(int major, int minor);
  // The signature's chosen full code-directory hash as 64 hex digits, "" on any failure.
  static std::string getCandidateCDHash(const std::string& path);

 private:
  bool captureAccess(hv::PrivacyService service);
  // Resets and asks; waits on the run loop for the answer, at most the wait limit.
  std::optional<int> askAndWait(hv::PrivacyService service);
  void sendToFirstResponder(const char* action);
  // A window of another class (a panel, a dialog) that became key below the browser is
  // raised above it, at once and once more on the next turn of the loop.
  static void windowDidBecomeKey(const void* window);

  HVPageSession& session_;
  mutable std::mutex mutex_;
  std::optional<std::string> internalClipboard_;
  std::optional<std::string> zoomLevel_;
  double permissionWaitLimit_ = 300;
  bool hasNotch_ = false;
  std::shared_ptr<hv::Window> undercoverWindow_;
  uint64_t keyWindowObserver_ = 0;
};
