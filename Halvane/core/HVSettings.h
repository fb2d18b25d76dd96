// The process-wide settings store: the bundle's settings file, replaced whole by the
// service's remote configuration, with one typed accessor per key and its default.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/HVSettingsTable.h"
#include "core/PTHHotKey.h"
#include "hv/value.h"

// Names of the notifications the store posts (object = the store).
inline constexpr const char* kHVSettingsExternalConfigFailed = "HVSettingsExternalConfigFailed";
inline constexpr const char* kHVSettingsServerError = "HVSettingsServerError";
inline constexpr const char* kSecureConnectionFailed = "SecureConnectionFailed";

// YES when the last configuration load received a configuration.
extern std::atomic<bool> isExternalConfiguration;

// "Security Level Minimum (1)" ... "Unknown Security Level (n)".
std::string SecurityLevelDescription(int64_t level);

// A running process as the process list reports it.
struct HVRunningProcess {
  int pid = 0;
  std::string name;  // the application name
};

// What the store asks of its neighbours and of the host. Each member has a working
// default; the program's start-up and the tests replace what they need.
struct HVSettingsHost {
  // The process arguments, program name first.
  std::function<std::vector<std::string>()> arguments;
  // The offline page store: whether the internet is active (nullptr = no store
  // attached yet, which reads as offline), and its synchronous check for a host.
  std::function<bool()> isInternetActive;
  std::function<void(const std::string& host)> checkInternetAvailability;
  // The same check off the calling thread, for a load that must not hold the main loop:
  // `done` runs on the main loop once it has ended. A host given only the plain check (a
  // test's, which waits for nothing) runs that one in the call.
  std::function<void(const std::string& host, std::function<void()> done)> checkInternetAvailabilityInBackground;
  // The page interface's accessibility lockdown flag.
  std::function<bool()> accessibilityLockdownOn;
  // The process list of the lockdown.
  std::function<std::vector<HVRunningProcess>()> runningProcesses;
  // The message catalogue's text for a key, or nothing.
  std::function<std::optional<std::string>(const std::string& key)> messageForKey;
  // The machine's platform UUID.
  std::function<std::optional<std::string>()> systemUUID;
  // The system's preferred languages, most preferred first.
  std::function<std::vector<std::string>()> preferredLanguages;
  // A bundle identifier's application path from the workspace, or nothing.
  std::function<std::optional<std::string>(const std::string& bundleID)> applicationPathForBundleID;
  // Whether a URL parses and whether its host answers (the application object's checks).
  std::function<bool(const std::string& url)> isValidURL;
  std::function<bool(const std::string& url)> isHostAccessible;
};

class HVSettings {
 public:
  // ---- creation and loading -------------------------------------------------------
  static HVSettings& settings();
  // The shared store, kept alive for as long as it is held: for threads other than the
  // main one, which a reset may replace it under.
  static std::shared_ptr<HVSettings> current();
  // Builds a new shared store at once (file, identity, remote load) and puts it in place of
  // the old one, which lives on while a thread still holds it.
  static void resetSettings();
  // The same for a caller on the main loop (the page's SetConfiguration): the network part of
  // the load (the internet check, the configuration fetch) runs off the main thread, and the
  // old store stays in force until the new one is ready; the rest of the load (its log lines
  // and notifications) and the swap run on the main loop. `done` runs once the new store is
  // in place: in the call when the load needs no network, else later from the loop. A reset
  // begun meanwhile takes over: only the last one's store goes in, and every `done` waits
  // for it, in the order they were given.
  static void resetSettingsInBackground(std::function<void()> done);
  // The host hooks the store uses; replace before the first `settings()`.
  static HVSettingsHost& host();
  static void setHost(HVSettingsHost host);
  // Shortcut for the offline page store's internet flag.
  static void setInternetAvailableProvider(std::function<bool()> provider);

  // Reads the settings file and, when `load`, loads the remote configuration.
  explicit HVSettings(bool load = true);
  ~HVSettings();
  HVSettings(const HVSettings&) = delete;
  HVSettings& operator=(const HVSettings&) = delete;

  void loadExternalConfiguration();

  // The settings themselves; empty when no file was read.
  const hv::Dictionary& dictionary() const { return settings_; }
  hv::Dictionary& mutableDictionary() { return settings_; }
  bool isLoaded() const { return loaded_; }

  bool externalErrorOccured() const { return externalSettingsError_; }
  bool externalServerError() const { return externalServerError_; }
  bool externalhttpTLSError() const { return externalhttpTLSError_; }
  const hv::Dictionary& externalError() const { return externalErrorInfo_; }
  const hv::Dictionary& serverError() const { return serverErrorInfo_; }
  const hv::Dictionary& httpTLSError() const { return tlsErrorInfo_; }
  bool quitHalvane() const { return quitHV_; }

  const hv::Dictionary& currentGUIDSettings() const { return currentGUIDSettings_; }
  std::string GUIDString() const;
  std::optional<std::string> systemUUID() const;
  std::optional<std::string> getVersion() const;
  std::optional<std::string> languageInit() const;
  const std::string& getFallbackDomain() const { return fallbackDomain_; }

  // Bytes of a named extended attribute of a file (at most 32768), or nothing.
  std::optional<hv::Data> getDataValueForName(const std::string& name, const std::string& path) const;

  void setSafariVersion(std::optional<std::string> version);
  void setWebKitVersion(std::optional<std::string> version);
  const std::string& safariVersion() const { return safariVersion_; }
  const std::string& webKitVersion() const { return webKitVersion_; }

  // ---- the plain accessors ---------------------------------------------------------
  // One per HV_SETTING row of core/HVSettingsKeys.def: the key's value as the row's type, its
  // default when absent, its offline answer while the internet is not active.
#define HV_SETTING(id, key, where, type, absent, offline, accessor) \
  hvsettings::ValueOfT<hvsettings::Type::type> accessor() const;
#define HV_SETTING_KEY(id, key, where, type, absent, offline)
#include "core/HVSettingsKeys.def"
#undef HV_SETTING
#undef HV_SETTING_KEY

  // ---- command line ----------------------------------------------------------------
  std::optional<std::string> commandLineParams() const;
  std::optional<std::string> invalidURLCheck() const;
  std::optional<std::string> commandLineConfigUrl() const;
  std::optional<std::string> commandLineInstCode() const;
  std::optional<std::string> commandLineTestCompleteLogPath() const;
  std::optional<std::string> commandLineExitCodePath() const;
  bool checkAndSetIsUpgrade() const;
  void commandLineDelete();

  // ---- pages, service and identity ---------------------------------------------------
  bool hasSettings() const;
  void setAlternateHomePage(std::optional<std::string> page);
  std::string userAgentAppName() const;
  hv::Value saltValue() const;
  void setProgramID(hv::Value value);
  void setEnvironment(hv::Value value);
  hv::Value institution() const;
  void setInstitution(hv::Value value);
  void setInstitutionID(hv::Value value);
  void setInstitutionCode(hv::Value value);
  void setCandidate(hv::Value value);
  void setLanguage(hv::Value value);
  void setVersion(hv::Value value);
  void setFingerPrint(hv::Value value);
  void setisUpgrade(bool upgrade);
  void setLanPristine(hv::Value value);
  std::optional<std::string> exitcodeFilePath() const;  // tilde expanded
  std::optional<std::string> getExitCodeFilePath() const { return exitcodeFilePath(); }
  void setExitCodeFilePath(std::optional<std::string> path);
  void setTestCompleteLogPath(std::optional<std::string> path);
  void setDisplayMessages(hv::Value value);

  // ---- applications and processes ----------------------------------------------------
  bool quitFinderOnLaunch() const;
  void disableFinder(bool disable);
  std::vector<std::string> permittedApplications();
  void setPermittedApplications(hv::Value list);
  void addToPermittedApplications(const std::string& name);
  std::vector<std::string> permittedApplicationsBundleID();
  std::vector<std::string> hideButAllow() const;
  std::vector<std::string> accessibilityProcesses();
  std::vector<std::string> accessibilityProcessesList();
  std::vector<std::string> processesToQuitOnLaunch();
  void setProcessesToQuitOnLaunch(hv::Value list);
  void removeFromProcessesToQuitOnLaunch(const std::string& name);
  // unix name -> application name, recorded while reading name lists.
  const std::map<std::string, std::string>& appnameToUnixNameMapping() const { return appnameToUnixNameMapping_; }
  std::vector<std::string> getAppListWithUnixIDAppName(const hv::Value& list, bool addUnixNameToConfigList);
  void setKillOnExit(hv::Value list);
  void addToKillOnExitApplications(const std::string& name);
  uint64_t securityLevel() const;

  // ---- browser, navigation and certificates ------------------------------------------
  bool downloadAndPrintEnabled() const { return true; }
  bool tabbedWindowMode() const { return false; }
  void setDomainsToWhitelist(hv::Value list);
  bool DomainCertificateCheckEnabled() const;
  bool internalClipBoard();
  void setDefaultCustomURL(std::optional<std::string> url) { customDefaultURL_ = std::move(url); }
  const std::optional<std::string>& getcustomDefaultURL() const { return customDefaultURL_; }

  // ---- keyboard and admin quit ---------------------------------------------------------
  void setAllowRefreshFromKeyboard(bool allow);
  std::optional<PTHHotKey> adminQuitHotKey();
  std::string adminQuitKeyMessageAlertTitle() const;
  std::string adminQuitKeyMessageAlertBody() const;

  // ---- capture, permissions and assessment ----------------------------------------------
  bool blockScreenCapturesAndRecordings();
  bool exitOnScreenCapturesAndRecordings();
  void setIsAssementEnabled(bool enabled) { isAssementEnabled_ = enabled; }
  bool getIsAssementEnabled() const { return isAssementEnabled_; }
  bool getExitOnGateKeeperNotarized() const;

  // ---- services (Properties) ----------------------------------------------------------
  hv::Value getApexVersion(const std::string& name) const;
  hv::Value properties() const;  // the "Properties" dictionary, or null

  // ---- catalogue texts ----------------------------------------------------------------
  std::optional<std::string> startupMessage() const;
  std::optional<std::string> osNotSupportedMessage() const;
  std::optional<std::string> applicationBusyTitle() const;
  std::optional<std::string> applicationBusyMessage() const;
  std::optional<std::string> restartButton() const;
  std::optional<std::string> customWarnOnCertificateErrorMessage() const;
  std::optional<std::string> LaptopLidCloseMessage() const;
  std::optional<std::string> DisablingAccessibilityMessage() const;

  // ---- bundle facts -------------------------------------------------------------------
  const std::string& realAppName() const;
  std::optional<std::string> applicationIconURL() const;
  const hv::Dictionary& processToAppNameMappings();

  // A value of the bundle's settings file that a remote configuration does not drop (the
  // local command channel's port); null when the file has none.
  const hv::Value& shippedValue(std::string_view key) const;

  // ---- shipped secrets ----------------------------------------------------------------
  // Secrets of the bundle's settings file, kept apart from the replaceable dictionary so
  // that a remote configuration can neither drop nor change them. Never log them.
  std::optional<std::string> shippedSecret(std::string_view key) const;
  static constexpr const char* kSharedSecretKey = "ServiceSharedSecret";
  static constexpr const char* kCEPSecretKey = "ServiceCEPSecret";

  // ---- hot keys -----------------------------------------------------------------------
  std::optional<PTHHotKey> refreshHotKey();
  std::optional<PTHHotKey> redoHotKey();
  std::optional<PTHHotKey> fullScreenAppPickerHotKey();
  std::optional<PTHHotKey> emojiHotKey();
  std::optional<PTHHotKey> closeTabHotKey();
  std::optional<PTHHotKey> focusLastTabHotKey();
  std::optional<PTHHotKey> previousTabHotKey1();
  std::optional<PTHHotKey> previousTabHotKey2();
  std::optional<PTHHotKey> nextTabHotKey1();
  std::optional<PTHHotKey> nextTabHotKey2();
  std::optional<PTHHotKey> focusFirstTabHotKey();
  std::optional<PTHHotKey> focusSecondTabHotKey();
  std::optional<PTHHotKey> focusThirdTabHotKey();
  std::optional<PTHHotKey> focusFourthTabHotKey();
  std::optional<PTHHotKey> focusFifthTabHotKey();
  std::optional<PTHHotKey> focusSixthTabHotKey();
  std::optional<PTHHotKey> focusSeventhTabHotKey();
  std::optional<PTHHotKey> focusEighthTabHotKey();
  std::optional<PTHHotKey> goingBack1();
  std::optional<PTHHotKey> goingForward();
  std::optional<PTHHotKey> reloadTab();
  std::optional<PTHHotKey> zoomIn();
  std::optional<PTHHotKey> zoomOut();
  std::optional<PTHHotKey> resetZoomLevel();

  void enableCloseTabSupport();
  void disableCloseTabSupport();
  void enableFocusLastTabSupport();
  void disableFocusLastTabSupport();
  void enablePreviousTabSupport();
  void disablePreviousTabSupport();
  void enableNextTabSupport();
  void disableNextTabSupport();
  void enableFocusFirstTabSupport();
  void disableFocusFirstTabSupport();
  void enableFocusSecondTabSupport();
  void disableFocusSecondTabSupport();
  void enableFocusThirdTabSupport();
  void disableFocusThirdTabSupport();
  void enableFocusFourthTabSupport();
  void disableFocusFourthTabSupport();
  void enableFocusFifthTabSupport();
  void disableFocusFifthTabSupport();
  void enableFocusSixthTabSupport();
  void disableFocusSixthTabSupport();
  void enableFocusSeventhTabSupport();
  void disableFocusSeventhTabSupport();
  void enableFocusEighthTabSupport();
  void disableFocusEighthTabSupport();
  void enableGoingBack();
  void disableGoingBack();
  void enableGoingForward();
  void disableGoingForward();

  // ---- generic reads (the typed accessors are thin wrappers over these) -----------------
  // A key of the settings or of their "Properties" dictionary.
  const hv::Value* rawValue(std::string_view key, bool inProperties = false) const;
  // The string rule: a string value, untrimmed; absent when empty after trimming
  // spaces and tabs or not a string.
  std::optional<std::string> readStringForKey(std::string_view key, bool inProperties = false) const;
  // Whether the offline page store reports the internet active.
  bool isOnline() const;

 private:
  // Typed reads of one row of the key table (core/HVSettingsKeys.def), online gate included.
  template <hvsettings::Type T>
  hvsettings::ValueOfT<T> readRow(int row) const;
  bool readBool(int row) const;
  int64_t readInteger(int row) const;
  int32_t readInt32(int row) const;
  double readDouble(int row) const;
  std::optional<std::string> readString(int row) const;
  hv::Value readObject(int row) const;
  void writeValue(int row, hv::Value value);
  void noteWrongType(int row, const hv::Value& value, const char* expected) const;

  void readSettingsFile();
  // The steps of loadExternalConfiguration. The first answers the configuration URL to ask
  // when the load goes on to the network (nothing: it has ended); the internet check comes
  // next, then either the offline end or the fetch and its end.
  std::optional<std::string> beginExternalLoad();
  void endExternalLoadOffline();
  void endExternalLoad(std::optional<hv::Dictionary> result);
  // The settings' exit-code file from the command line, unless `configuration` names one.
  void useCommandLineExitLog(std::optional<hv::Dictionary>& configuration);
  bool guidPresentAndLoaded();
  void setupServiceWithCommandLineParams();
  void configureService(const std::string& program, const std::string& environment, const std::string& institution,
                        const std::string& candidate);
  void setupRaygunWithSettings();
  void updatedHalvanePlist(const std::string& key, const hv::Value& value) const;
  std::optional<std::string> commandLineValue(std::string_view option) const;
  std::optional<std::string> commandLinePath(std::string_view option, std::string_view fallback) const;
  bool hasArgument(std::string_view option) const;
  bool accessibilityRule(int row, bool offlineGate);
  std::optional<PTHHotKey> hotKey(int slot);
  void setSwitch(int switchId, bool on);
  std::optional<std::string> catalogueText(const char* key) const;
  bool addToList(int row, const std::string& name, const char* assertion);
  bool accessibilityLockdownOn() const;
  std::optional<std::string> bundleInfoString(const char* key) const;
  static std::string expandTilde(const std::string& path);
  static std::optional<PTHHotKey> decodeHotKey(const hv::Value& value, std::string* why);

  hv::Dictionary settings_;
  bool loaded_ = false;
  hv::Dictionary shippedSecrets_;
  hv::Dictionary shippedValues_;
  mutable std::string realAppName_;
  std::vector<std::optional<PTHHotKey>> hotKeys_;
  std::vector<bool> hotKeySwitches_;
  mutable std::vector<bool> wrongTypeLogged_;
  std::optional<PTHHotKey> adminQuitHotKey_;
  bool offlinePageAttached_ = false;
  std::string fallbackDomain_;
  // Filled once: the process watches' worker threads ask for it too.
  std::once_flag processToAppNameMappingsOnce_;
  hv::Dictionary processToAppNameMappings_;
  std::string safariVersion_;
  std::string webKitVersion_;
  hv::Dictionary currentGUIDSettings_;
  bool externalSettingsError_ = false;
  bool externalServerError_ = false;
  bool externalhttpTLSError_ = false;
  hv::Dictionary externalErrorInfo_;
  hv::Dictionary serverErrorInfo_;
  hv::Dictionary tlsErrorInfo_;
  bool quitHV_ = false;
  std::map<std::string, std::string> appnameToUnixNameMapping_;
  bool isAssementEnabled_ = false;
  bool disableQuitFinderOnLaunch_ = false;
  std::optional<std::string> customDefaultURL_;
  std::optional<std::vector<std::string>> processlist_;
};
