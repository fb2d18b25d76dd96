// Loading and layering of the settings: the bundle's settings file (plain or
// enciphered), the launch identity from the bundle's identity attribute, the command
// line, and the remote configuration that replaces the local settings whole.
#include "core/HVSettings.h"

#include <algorithm>
#include <cstdlib>
#include <utility>

#include "core/ExitCode.h"
#include "core/HVChildProcesses.h"
#include "core/HVDisplayableTextMessages.h"
#include "core/HVServiceInterface.h"
#include "core/MLog.h"
#include "core/OfflinePage.h"
#include "hv/application.h"
#include "hv/bundle.h"
#include "hv/command_runner.h"
#include "hv/crash_reporter.h"
#include "hv/crypto.h"
#include "hv/desktop_services.h"
#include "hv/files.h"
#include "hv/host_info.h"
#include "hv/locale.h"
#include "hv/main_thread.h"
#include "hv/notification_center.h"
#include "hv/paths.h"
#include "hv/strings.h"
#include "hv/system_log.h"
#include "hv/url.h"
#include "hv/utf8.h"

// Set by endExternalLoad: true when the latest load that asked the service got a configuration
// back, false when none came. It is atomic, so other threads can read it.
std::atomic<bool> isExternalConfiguration{false};

namespace {

// The extended attribute of the bundle that guidPresentAndLoaded reads the launch identity from.
// Reads stop at kIdentityMaxBytes.
constexpr const char* kIdentityAttribute = "com.apple.application-instance";
constexpr size_t kIdentityMaxBytes = 32768;
// The bundle identifier that commandLineDelete passes to the host to find the launcher
// application.
constexpr const char* kLauncherBundleID = "com.quorvel.HVLauncher";

// Keys of the settings file that hold secrets. They are taken out of the settings
// dictionary when the file is read and kept apart (see shippedSecret).
constexpr const char* kSecretKeys[] = {
    HVSettings::kSharedSecretKey, HVSettings::kCEPSecretKey,     "StringEncryptionDefaultKey",  "StringHashSalt",
    "BackupPasswordConstant",     "MonitorCrashReportingAPIKey", "UpdaterCrashReportingAPIKey",
};

// Keys of the settings file that keep their shipped value when a remote configuration
// replaces the dictionary (see shippedValue).
constexpr const char* kShippedKeys[] = {"WebSocketServerPort"};

// The resource holding the pieces of the settings file's key, stored apart from it.
constexpr const char* kKeyResource = "SettingsKey";
// The key text is these pieces' strings joined in this order. A missing or non-string piece adds
// nothing, and the joined text is then decoded as base64.
constexpr const char* kKeyPieces[] = {"Piece1", "Piece2", "Piece3"};

// Splits at every occurrence of sep and keeps empty parts: "a--b" split by "-" gives "a", "", "b",
// and a text with no sep gives one part. sep must not be empty, because find would then match at
// start every time and the loop would never end.
std::vector<std::string> split(const std::string& text, std::string_view sep) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    size_t pos = text.find(sep, start);
    if (pos == std::string::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, pos - start));
    start = pos + sep.size();
  }
}

// Only line feeds are removed; a carriage return stays.
std::string withoutLineFeeds(std::string s) {
  s.erase(std::remove(s.begin(), s.end(), '\n'), s.end());
  return s;
}

// Uses the parsed URL's host when it has a non-empty one. Any other text, such as a bare domain,
// goes to OfflinePage::checkHostOf.
std::string hostOf(const std::string& urlOrHost) {
  if (auto url = hv::Url::parse(urlOrHost); url && url->host() && !url->host()->empty()) return *url->host();
  return OfflinePage::checkHostOf(urlOrHost);  // a bare domain
}

// Null prints as "(null)", so each missing part of GUIDString still shows as its own field.
std::string orNull(const hv::Value& v) { return v.isNull() ? "(null)" : v.description(); }

// stringOf and valueOf map null to nullopt and back, so an absent value stays absent as it passes
// between the service setters and the settings setters.
std::optional<std::string> stringOf(const hv::Value& v) {
  if (v.isNull()) return std::nullopt;
  return v.stringValue();
}

hv::Value valueOf(const std::optional<std::string>& s) { return s ? hv::Value(*s) : hv::Value(); }

// The shared store. A reset replaces it whole: a thread that took it (`current()`) keeps it
// until it lets go, so no reader sees a store being freed.
struct SettingsSlot {
  // Guards store. Readers copy the shared_ptr while holding it, so they never see a half-made
  // swap.
  std::mutex mutex;
  // Null until the first settings() call or a reset puts a store in.
  std::shared_ptr<HVSettings> store;
};

SettingsSlot& settingsSlot() {
  static auto* slot = new SettingsSlot;  // lives until exit: pool threads may still read
  return *slot;
}

// The store a reset builds, for the code its load reaches on the resetting thread.
thread_local std::shared_ptr<HVSettings> storeLoadingHere;

// While one lives, this thread's code reads `store` as the settings (a load's own steps).
class LoadingHere {
 public:
  // Swaps this thread's loading store for the given one and keeps the outer one, so nested scopes
  // restore in reverse order. Copying is deleted because two restores of the same outer store
  // would undo each other.
  explicit LoadingHere(std::shared_ptr<HVSettings> store) : outer_(std::exchange(storeLoadingHere, std::move(store))) {}
  ~LoadingHere() { storeLoadingHere = std::move(outer_); }
  LoadingHere(const LoadingHere&) = delete;
  LoadingHere& operator=(const LoadingHere&) = delete;

 private:
  std::shared_ptr<HVSettings> outer_;
};

// The resets begun on the main thread: the last one's store is the one that goes in, and
// the callers of those begun before it wait for it.
struct ResetTurns {
  // Counts the resets begun. A reset whose number is no longer latest has been taken over, and its
  // store is dropped.
  uint64_t latest = 0;
  // Callbacks of resetSettingsInBackground callers. The putInPlace of the latest turn answers all
  // of them together, even when that turn is a synchronous resetSettings.
  std::vector<std::function<void()>> waiting;
};

ResetTurns& resetTurns() {
  static auto* turns = new ResetTurns;  // lives until exit, as the slot does
  return *turns;
}

// Puts the store of reset `turn` in place of the shared one, unless a later reset took
// over, and answers the callers waiting for it.
void putInPlace(uint64_t turn, std::shared_ptr<HVSettings> fresh) {
  ResetTurns& turns = resetTurns();
  // An older turn's store is simply dropped, and its callbacks stay queued for the latest turn.
  // Example: turns 1 and 2 are begun and 1 finishes first; 1 returns here, and 2 later answers
  // both callers.
  if (turn != turns.latest) return;
  std::shared_ptr<HVSettings> old;
  {
    SettingsSlot& slot = settingsSlot();
    std::lock_guard lock(slot.mutex);
    old = std::exchange(slot.store, std::move(fresh));
  }
  // `old` goes here, or with the last thread still reading it.
  old.reset();
  // The list is taken out before the calls, so a callback that starts another reset queues into a
  // fresh list rather than the one being walked. Empty callbacks are skipped.
  for (std::function<void()>& done : std::exchange(turns.waiting, {}))
    if (done) done();
}

// The host's check off the main thread; a host with only the plain check runs it in the call.
void checkInternetInBackground(const std::string& hostToCheck, std::function<void()> done) {
  const HVSettingsHost& h = HVSettings::host();
  if (h.checkInternetAvailabilityInBackground) return h.checkInternetAvailabilityInBackground(hostToCheck, done);
  if (h.checkInternetAvailability) h.checkInternetAvailability(hostToCheck);
  // With neither check set, done still runs at once, so a background reset always goes on.
  done();
}

// The defaults used until a host is set, and for any member that setHost is given empty.
HVSettingsHost defaultHost() {
  HVSettingsHost h;
  h.arguments = [] {
    hv::Application* app = hv::Application::shared();
    return app ? app->arguments() : std::vector<std::string>{};
  };
  // The shared offline page store answers and checks; the first use creates it, so a
  // load that runs before the start-up (a launch link's) still sends the check.
  h.isInternetActive = [] { return OfflinePage::sharedInstance().isInternetActive(); };
  h.checkInternetAvailability = [](const std::string& host) {
    OfflinePage::sharedInstance().checkInternetAvailability(host);
  };
  h.checkInternetAvailabilityInBackground = [](const std::string& host, std::function<void()> done) {
    OfflinePage::sharedInstance().checkInternetAvailabilityInBackground(host, std::move(done));
  };
  // Lockdown is off unless a host says otherwise.
  h.accessibilityLockdownOn = [] { return false; };
  h.runningProcesses = [] {
    std::vector<HVRunningProcess> out;
    for (const hv::RunningApplication& app : hv::Workspace::shared().runningApplications())
      out.push_back({app.pid, app.name});
    return out;
  };
  h.messageForKey = [](const std::string& key) {
    return HVDisplayableTextMessages::sharedTextMessages().messageForKey(key);
  };
  h.systemUUID = [] { return hv::HostInfo::shared().hardwareUUID(); };
  h.preferredLanguages = [] { return hv::preferredLanguages(); };
  // By default no launcher is found, so commandLineDelete does nothing beyond its -deleteOnly
  // flag.
  h.applicationPathForBundleID = [](const std::string&) { return std::optional<std::string>(); };
  // A URL counts as valid only with a scheme and a non-empty host, so a bare domain without a
  // scheme is refused.
  h.isValidURL = [](const std::string& url) {
    auto u = hv::Url::parse(url);
    return u && u->scheme() && u->host() && !u->host()->empty();
  };
  // Every host counts as accessible whenever the network is reachable; the host itself is not
  // looked at.
  h.isHostAccessible = [](const std::string&) { return hv::Reachability::shared().networkReachable(); };
  return h;
}

}  // namespace

// Levels 1 to 4 have names. Any other value prints its number as an int, for example "Unknown
// Security Level (7)".
std::string SecurityLevelDescription(int64_t level) {
  switch (level) {
    case 1: return "Security Level Minimum (1)";
    case 2: return "Security Level Medium (2)";
    case 3: return "Security Level Full (3)";
    case 4: return "Security Level Medium Alternate (4)";
    default: return fmt::format("Unknown Security Level ({})", static_cast<int>(level));
  }
}

// ---- shared instance and host -------------------------------------------------------

HVSettingsHost& HVSettings::host() {
  // Built once from defaultHost on first use. setHost and setInternetAvailableProvider write into
  // this same object.
  static HVSettingsHost h = defaultHost();
  return h;
}

void HVSettings::setHost(HVSettingsHost newHost) {
  // Members left empty keep their defaults.
  HVSettingsHost d = defaultHost();
  auto pick = [](auto& mine, auto& fallback) {
    if (!mine) mine = std::move(fallback);
  };
  pick(newHost.arguments, d.arguments);
  pick(newHost.isInternetActive, d.isInternetActive);
  // A plain check given alone is the check in the background too (in the call).
  if (newHost.checkInternetAvailability && !newHost.checkInternetAvailabilityInBackground)
    newHost.checkInternetAvailabilityInBackground = [check = newHost.checkInternetAvailability](
                                                        const std::string& host, std::function<void()> done) {
      check(host);
      done();
    };
  pick(newHost.checkInternetAvailability, d.checkInternetAvailability);
  pick(newHost.checkInternetAvailabilityInBackground, d.checkInternetAvailabilityInBackground);
  pick(newHost.accessibilityLockdownOn, d.accessibilityLockdownOn);
  pick(newHost.runningProcesses, d.runningProcesses);
  pick(newHost.messageForKey, d.messageForKey);
  pick(newHost.systemUUID, d.systemUUID);
  pick(newHost.preferredLanguages, d.preferredLanguages);
  pick(newHost.applicationPathForBundleID, d.applicationPathForBundleID);
  pick(newHost.isValidURL, d.isValidURL);
  pick(newHost.isHostAccessible, d.isHostAccessible);
  host() = std::move(newHost);
}

void HVSettings::setInternetAvailableProvider(std::function<bool()> provider) {
  // An empty provider brings back the default answer from the offline page.
  host().isInternetActive = provider ? std::move(provider) : defaultHost().isInternetActive;
}

// Returns, in order: the store a load on this thread is building, the shared store, or a new store
// made and loaded here. A caller that has to keep its store across a reset should take current(),
// which shares ownership.
HVSettings& HVSettings::settings() {
  if (HVSettings* loading = storeLoadingHere.get()) return *loading;
  SettingsSlot& slot = settingsSlot();
  {
    std::lock_guard lock(slot.mutex);
    if (slot.store) return *slot.store;
  }
  // Made outside the lock, because the constructor reads the settings file. The lock is held only
  // for the check and the publish.
  std::shared_ptr<HVSettings> made(new HVSettings(false));
  {
    std::lock_guard lock(slot.mutex);
    if (slot.store) return *slot.store;  // another thread's came first
    // Published before it loads, so that code reached from the load (the message
    // catalogue, the service client) finds this store instead of building another.
    slot.store = made;
  }
  made->loadExternalConfiguration();
  return *made;
}

// Gives a counted handle, so the old store is freed only when its last holder lets go after a
// reset's putInPlace.
std::shared_ptr<HVSettings> HVSettings::current() {
  if (storeLoadingHere) return storeLoadingHere;
  (void)settings();  // made at the first use
  SettingsSlot& slot = settingsSlot();
  std::lock_guard lock(slot.mutex);
  return slot.store;
}

void HVSettings::resetSettings() {
  HV_ASSERT_MAIN_THREAD("the settings");
  // The new store loads before it replaces the old one: other threads go on reading the
  // old one meanwhile, this thread's code reached from the load reads the new one.
  const uint64_t turn = ++resetTurns().latest;
  std::shared_ptr<HVSettings> fresh(new HVSettings(false));
  {
    LoadingHere loading(fresh);
    fresh->loadExternalConfiguration();
  }
  putInPlace(turn, std::move(fresh));
}

void HVSettings::resetSettingsInBackground(std::function<void()> done) {
  HV_ASSERT_MAIN_THREAD("the settings");
  ResetTurns& turns = resetTurns();
  const uint64_t turn = ++turns.latest;
  // done is queued before anything can finish. Even a load that ends at once, with no
  // configuration URL, answers it through putInPlace.
  turns.waiting.push_back(std::move(done));
  std::shared_ptr<HVSettings> fresh(new HVSettings(false));
  std::optional<std::string> configText;
  {
    LoadingHere loading(fresh);
    // Only the synchronous first half runs here: reading the identity and setting up the service.
    // A nullopt means no remote configuration will be requested.
    configText = fresh->beginExternalLoad();
  }
  // Nothing to fetch: the store goes in now with its local settings and any identity errors it
  // posted.
  if (!configText) return putInPlace(turn, std::move(fresh));

  // Each step goes on from the loop only while no later reset took over; that one puts its
  // own store in place and answers the waiting callers.
  auto superseded = [turn] {
    if (turn == resetTurns().latest) return false;
    HVLOG_INFO("A later settings reset took over: this configuration load is dropped");
    return true;
  };
  // The captured shared_ptr keeps fresh alive until a step puts it in place or the last lambda
  // holding it is destroyed.
  auto fetch = [fresh, turn, superseded] {
    if (superseded()) return;
    // Still offline after the checks: the store keeps its local settings, and only the exit-code
    // file is prepared.
    if (!fresh->isOnline()) {
      {
        LoadingHere loading(fresh);
        fresh->endExternalLoadOffline();
      }
      return putInPlace(turn, fresh);
    }
    // The result callback checks for a takeover again, because a later reset may have begun while
    // the request was out.
    HVServiceInterface::sharedInstance().getConfigurationInBackground(
        [fresh, turn, superseded](std::optional<hv::Dictionary> result) {
          if (superseded()) return;
          {
            LoadingHere loading(fresh);
            fresh->endExternalLoad(std::move(result));
          }
          putInPlace(turn, fresh);
        });
  };
  // Copied once for the second check. An empty fallback means only the configuration host is
  // checked.
  const std::string fallback = fresh->fallbackDomain_;
  // The configuration host is checked first, and the fallback domain only if the store is still
  // offline after that. fetch runs after the last check made and reads isOnline as that check left
  // it.
  checkInternetInBackground(OfflinePage::checkHostOf(*configText), [fresh, fallback, fetch, superseded] {
    if (superseded()) return;
    if (fresh->isOnline() || fallback.empty()) return fetch();
    checkInternetInBackground(OfflinePage::checkHostOf(fallback), fetch);
  });
}

HVSettings::HVSettings(bool load) {
  // Every store reads the shipped file, so a reset starts from the local settings before a remote
  // configuration replaces them.
  readSettingsFile();
  // All three error flags start false. Only beginExternalLoad and endExternalLoad set them.
  externalSettingsError_ = externalServerError_ = externalhttpTLSError_ = false;
  if (load) loadExternalConfiguration();
  safariVersion_.clear();
  webKitVersion_.clear();
}

HVSettings::~HVSettings() = default;

bool HVSettings::isOnline() const {
  // Offline until beginExternalLoad has found an identity and attached the offline page, whatever
  // the host would answer. After that the host's isInternetActive decides, and an empty one counts
  // as offline.
  if (!offlinePageAttached_) return false;
  const auto& active = host().isInternetActive;
  return active && active();
}

bool HVSettings::accessibilityLockdownOn() const {
  const auto& on = host().accessibilityLockdownOn;
  return on && on();
}

std::optional<std::string> HVSettings::catalogueText(const char* key) const {
  const auto& lookup = host().messageForKey;
  // nullopt when the host has no lookup.
  return lookup ? lookup(key) : std::nullopt;
}

const hv::Value& HVSettings::shippedValue(std::string_view key) const {
  // Holds the kShippedKeys values as read from the file. They survive endExternalLoad replacing
  // settings_. A missing key gives the shared null value.
  const hv::Value* v = shippedValues_.find(key);
  return v ? *v : hv::Value::null();
}

std::optional<std::string> HVSettings::shippedSecret(std::string_view key) const {
  const hv::Value* v = shippedSecrets_.find(key);
  // A secret that is missing, not a string or empty reads as absent.
  if (!v || !v->asString() || v->asString()->empty()) return std::nullopt;
  return *v->asString();
}

// ---- the settings file ------------------------------------------------------------------

void HVSettings::readSettingsFile() {
  // Each store reads the file once. loaded_ is set only on success, so a failed read leaves
  // settings_ empty and loaded_ false.
  if (loaded_) {
    HVLOG_ERROR("Settings should not already be loaded when calling this method");
    return;
  }
  hv::Bundle& bundle = hv::Bundle::main();
  std::optional<std::string> path = bundle.pathForResource("Settings", "plist");
  if (!path) {
    HVLOG_ERROR("Settings.plist file not found in main bundle");
    return;
  }
  hv::Result<hv::Data> bytes = hv::files::readFile(*path, hv::files::kMaxPropertyListBytes);
  std::optional<hv::Value> parsed;
  if (!bytes.ok()) {
    HVLOG_INFO("Failed to read data from Settings.plist file");
  } else {
    hv::Result<hv::Value> plist = hv::Value::fromPropertyList(*bytes);
    if (!plist.ok())
      HVLOG_INFO("Could not read Settings.plist file. Error: {} (Note you'll get this if Settings.plist is encrypted",
                 plist.error().description);
    else if (plist->isDictionary())
      parsed = std::move(*plist);
  }

  // Also reached when the file parses as a property list that is not a dictionary.
  if (!parsed) {
    // Not a property list of settings: the file is taken to be enciphered.
    std::string keyText;
    // A missing key resource, an unreadable piece list or a non-string piece leaves keyText short
    // or empty. A nullopt from the decryption below is then logged as a missing or unusable key.
    if (auto keyPath = bundle.pathForResource(kKeyResource, "plist")) {
      if (auto keyBytes = hv::files::readFile(*keyPath, hv::files::kMaxPropertyListBytes); keyBytes.ok()) {
        if (auto pieces = hv::Value::fromPropertyList(*keyBytes); pieces.ok())
          for (const char* piece : kKeyPieces)
            if (const std::string* s = (*pieces)[piece].asString()) keyText += *s;
      }
    }
    // Read again here because this branch serves both a failed read and a failed parse of the
    // first attempt.
    hv::Result<hv::Data> cipherBytes = hv::files::readFile(*path, hv::files::kMaxPropertyListBytes);
    if (!cipherBytes.ok()) {
      HVLOG_INFO("Failed to read encrypted data from Settings.plist file");
    } else {
      hv::Data key = hv::crypto::base64DecodeLenient(keyText);
      std::optional<hv::Data> plain = hv::crypto::rc4(*cipherBytes, key);
      if (!plain) {
        hv::Error error{"kEncryptionError", -4300, "the settings key is missing or unusable"};
        HVLOG_INFO("Could not decrypt the Settings.plist");
        HVLOG_DEBUG("Decrypt error {} {}: {}", error.domain, error.code, error.description);
      } else {
        hv::Result<hv::Value> plist = hv::Value::fromPropertyList(*plain);
        if (!plist.ok()) {
          HVLOG_INFO("Could not read the Settings.plist after decrypting it");
        } else if (!plist->isDictionary()) {
          HVLOG_ERROR("Expecting _settings dict to be mutable but it isn't");
        } else {
          parsed = std::move(*plist);
        }
      }
    }
  }
  // Neither form gave a dictionary: settings_, the secrets and the shipped values stay empty.
  if (!parsed) return;

  settings_ = std::move(*parsed->asDictionary());
  // Secrets are moved out of settings_, so no lookup in that dictionary reaches them.
  for (const char* key : kSecretKeys) {
    if (const hv::Value* v = settings_.find(key)) {
      shippedSecrets_.set(key, *v);
      settings_.remove(key);
    }
  }
  // Shipped keys are copied, not removed. They stay readable in settings_ until a remote
  // configuration replaces it.
  for (const char* key : kShippedKeys)
    if (const hv::Value* v = settings_.find(key)) shippedValues_.set(key, *v);
  loaded_ = true;
}

// ---- command line -------------------------------------------------------------------------

bool HVSettings::hasArgument(std::string_view option) const {
  std::vector<std::string> args = host().arguments ? host().arguments() : std::vector<std::string>{};
  // The first argument, the program path, is skipped. std::min keeps begin() + 1 inside an empty
  // list.
  return std::find(args.begin() + std::min<size_t>(1, args.size()), args.end(), option) != args.end();
}

std::optional<std::string> HVSettings::commandLineValue(std::string_view option) const {
  std::vector<std::string> args = host().arguments ? host().arguments() : std::vector<std::string>{};
  // The value is the argument after the first match. An option that is the last argument gives
  // nullopt, as does a missing option. Example: {prog, "-url", "x"} with "-url" gives "x".
  for (size_t i = 1; i < args.size(); ++i)
    if (args[i] == option) return i + 1 < args.size() ? std::optional<std::string>(args[i + 1]) : std::nullopt;
  return std::nullopt;
}

std::optional<std::string> HVSettings::commandLineParams() const {
  std::optional<std::string> v = commandLineValue("-params");
  if (!v) return std::nullopt;
  std::string s = withoutLineFeeds(*v);
  // Line feeds are removed first, and a text that is then empty counts as no parameters.
  return s.empty() ? std::nullopt : std::optional<std::string>(s);
}

std::optional<std::string> HVSettings::invalidURLCheck() const {
  std::optional<std::string> v = commandLineValue("-url");
  if (!v) return std::nullopt;
  const HVSettingsHost& h = host();
  if (!v->empty() && h.isValidURL && h.isValidURL(*v) && h.isHostAccessible && h.isHostAccessible(*v))
    return std::nullopt;  // a start URL, not parameters
  std::string s = withoutLineFeeds(*v);
  if (s.rfind("https://", 0) == 0) s = s.substr(8);
  if (!s.empty() && s.back() == '/') s.pop_back();
  s = hv::percentEncode(s, hv::CharSet::legacyUrlAllowed());
  return s.empty() ? std::nullopt : std::optional<std::string>(s);
}

std::optional<std::string> HVSettings::commandLineConfigUrl() const {
  std::optional<std::string> v = commandLineValue("-configurl");
  if (!v) return std::nullopt;
  // Escaped with the query character set. A value that is empty after removing line feeds counts
  // as absent, the same as for -institutioncode below.
  std::string s = hv::percentEncode(withoutLineFeeds(*v), hv::CharSet::urlQueryAllowed());
  return s.empty() ? std::nullopt : std::optional<std::string>(s);
}

std::optional<std::string> HVSettings::commandLineInstCode() const {
  std::optional<std::string> v = commandLineValue("-institutioncode");
  if (!v) return std::nullopt;
  std::string s = hv::percentEncode(withoutLineFeeds(*v), hv::CharSet::urlQueryAllowed());
  return s.empty() ? std::nullopt : std::optional<std::string>(s);
}

// Option absent gives nullopt. Option as the last argument gives the expanded fallback. A value
// that is empty after removing line feeds gives nullopt. Any other value is returned with "~"
// expanded.
std::optional<std::string> HVSettings::commandLinePath(std::string_view option, std::string_view fallback) const {
  if (!hasArgument(option)) return std::nullopt;
  std::optional<std::string> v = commandLineValue(option);
  if (!v) return hv::Paths::expandTilde(fallback);  // the option ends the line
  std::string s = withoutLineFeeds(*v);
  if (s.empty()) return std::nullopt;
  return hv::Paths::expandTilde(s);
}

std::optional<std::string> HVSettings::commandLineTestCompleteLogPath() const {
  return commandLinePath("-testcompletelog", "~/library/Caches/ORN/ORNTestComplete.log");
}

std::optional<std::string> HVSettings::commandLineExitCodePath() const {
  return commandLinePath("-exitlog", "~/library/Caches/ORN/ORNExitCode.log");
}

// Only a value after -isUpgrade counts, so "-isUpgrade" as the last argument gives false.
bool HVSettings::checkAndSetIsUpgrade() const { return commandLineValue("-isUpgrade").has_value(); }

std::string HVSettings::expandTilde(const std::string& path) { return hv::Paths::expandTilde(path); }

// ---- identity -----------------------------------------------------------------------------

std::optional<hv::Data> HVSettings::getDataValueForName(const std::string& name, const std::string& path) const {
  // Any failure goes to the system log and reads as no identity.
  hv::Result<hv::Data> value = hv::files::getXattr(path, name, kIdentityMaxBytes);
  if (!value.ok()) {
    hv::SystemLog::log("{}.. failed to getxattr({}), {}", "getDataValueForName", path, value.error().description);
    return std::nullopt;
  }
  return std::move(*value);
}

std::optional<std::string> HVSettings::systemUUID() const {
  const auto& uuid = host().systemUUID;
  return uuid ? uuid() : std::nullopt;
}

std::optional<std::string> HVSettings::getVersion() const { return hv::Bundle::main().shortVersionString(); }

std::optional<std::string> HVSettings::languageInit() const {
  std::vector<std::string> preferred =
      host().preferredLanguages ? host().preferredLanguages() : std::vector<std::string>{};
  std::optional<std::string> language;
  // With no preferred language the table is not read and the result is nullopt.
  if (!preferred.empty()) {
    hv::Value table;
    if (auto path = hv::Bundle::main().pathForResource("Languages", "plist"))
      if (auto bytes = hv::files::readFile(*path, hv::files::kMaxPropertyListBytes); bytes.ok())
        if (auto plist = hv::Value::fromPropertyList(*bytes); plist.ok()) table = std::move(*plist);
    // Only the first preferred language is looked up: first as it stands, then its part before the
    // first "-", then DefaultLanguage. Example: "en-GB" with only "en" mapped gives the "en"
    // mapping.
    const hv::Value& mappings = table["LanguageMappings"];
    const std::string& first = preferred.front();
    if (const std::string* s = mappings[first].asString())
      language = *s;
    else if (const std::string* p = mappings[first.substr(0, first.find('-'))].asString())
      language = *p;
    else if (const std::string* d = table["DefaultLanguage"].asString())
      language = *d;
  }
  hv::SystemLog::log("Initialized language from system: {}", language.value_or("(null)"));
  return language;
}

std::string HVSettings::GUIDString() const {
  // Four parts joined by "-", each absent one shown as "(null)".
  return fmt::format("{}-{}-{}-{}", orNull(programID()), orNull(environment()), orNull(institution()),
                     orNull(candidate()));
}

void HVSettings::updatedHalvanePlist(const std::string& key, const hv::Value& value) const {
  std::string path = hv::Paths::join(hv::Paths::join(hv::Paths::applications(), "ORN"), "Halvane.plist");
  // Only an existing regular file is updated, one key at a time, and a null value writes nothing.
  if (!hv::files::isRegularFile(path) || value.isNull()) return;  // never created here
  hv::Result<hv::Data> bytes = hv::files::readFile(path, hv::files::kMaxPropertyListBytes);
  if (!bytes.ok()) {
    HVLOG_WARNING("Could not read {}: {}", path, bytes.error().description);
    return;
  }
  hv::Result<hv::Value> plist = hv::Value::fromPropertyList(*bytes);
  if (!plist.ok() || !plist->isDictionary()) {
    // Keep a file we cannot read rather than replace it with one key.
    HVLOG_WARNING("{} is no property list dictionary; {} not written", path, key);
    return;
  }
  plist->asDictionary()->set(key, value);
  hv::files::WriteOptions options;
  // The file's permission bits are kept across the rewrite. If they cannot be read, the write
  // options keep their default.
  if (auto attrs = hv::files::attributes(path, true); attrs.ok()) options.mode = attrs->mode & 0777;
  if (hv::Status st = hv::files::writeFile(path, plist->toXMLPropertyList(), options); !st.ok())
    HVLOG_WARNING("Could not write {}: {}", path, st.error().description);
}

void HVSettings::setupServiceWithCommandLineParams() {
  HVServiceInterface& service = HVServiceInterface::sharedInstance();
  service.setIsUpgrade(checkAndSetIsUpgrade());
  // -params wins over a -url that is not a start URL, and either one keeps the settings'
  // configuration URL. Without parameters, -configurl overrides that URL, and -institutioncode
  // sets the code in both the settings and the service.
  std::optional<std::string> params = commandLineParams();
  if (!params) params = invalidURLCheck();
  if (params) {
    service.setConfigURL(stringOf(configURL()));
    service.setParams(params);
    return;
  }
  std::optional<std::string> url = commandLineConfigUrl();
  service.setConfigURL(url ? url : stringOf(configURL()));
  if (std::optional<std::string> code = commandLineInstCode()) {
    setInstitutionCode(hv::Value(*code));
    service.setInstitutionCode(code);
  }
}

void HVSettings::configureService(const std::string& program, const std::string& environment,
                                  const std::string& institution, const std::string& candidate) {
  HVServiceInterface& service = HVServiceInterface::sharedInstance();
  // Each identity part goes to both the service and the settings.
  service.setAgentIdentifier(stringOf(agentIdentifier()));
  // A different program already chosen by a launching link is kept.
  if (!service.program() || *service.program() == program) {
    service.setProgram(program);
    setProgramID(hv::Value(program));
  }
  service.setEnvironment(environment);
  setEnvironment(hv::Value(environment));
  service.setInstitution(institution);
  setInstitutionID(hv::Value(institution));
  service.setCandidate(candidate);
  setCandidate(hv::Value(candidate));
  std::optional<std::string> language = languageInit();
  service.setLanguage(language);
  setLanguage(valueOf(language));
  std::optional<std::string> fingerprint = systemUUID();
  service.setFingerPrint(fingerprint);
  setFingerPrint(valueOf(fingerprint));
  std::optional<std::string> version = getVersion();
  service.setVersion(version);
  setVersion(valueOf(version));

  // Without a configuration URL the GUID dictionary is not rebuilt, and any earlier one stays.
  if (configURL().isNull()) return;
  hv::Dictionary guid;
  guid.set("ConfigURL", configURL());
  guid.set("AgentIdentifier", agentIdentifier());
  // Program is read back from the service, because a program already chosen by a launching link
  // may have been kept above.
  guid.set("Program", valueOf(service.program()));
  guid.set("Environment", hv::Value(environment));
  guid.set("Institution", hv::Value(institution));
  guid.set("Candidate", hv::Value(candidate));
  guid.set("Language", valueOf(language));
  guid.set("fingerprint", valueOf(fingerprint));
  guid.set("version", valueOf(version));
  if (std::optional<std::string> code = commandLineInstCode()) guid.set("Institutioncode", hv::Value(*code));
  currentGUIDSettings_ = std::move(guid);
}

bool HVSettings::guidPresentAndLoaded() {
  std::optional<hv::Data> raw = getDataValueForName(kIdentityAttribute, hv::Bundle::main().bundlePath());
  if (!raw) return false;
  // The bytes become text as they are. Text that is not UTF-8 is refused before any splitting.
  std::string text(raw->begin(), raw->end());
  if (!hv::isValidUtf8(text)) {
    HVLOG_WARNING("The identity attribute is not UTF-8 text");
    return false;
  }
  text = hv::trimmed(text, " \t");
  // Two forms are accepted. Four parts split by "-" give program, environment, institution and
  // candidate. The eight-part form holds those four in parts 2, 3, 4 and 7, and the fallback
  // domain in part 6.
  std::vector<std::string> parts = split(text, "-");
  // A four-field text with a "-" inside any field splits into more than four parts and falls
  // through to the second form.
  if (parts.size() == 4) {
    setupServiceWithCommandLineParams();
    configureService(parts[0], parts[1], parts[2], parts[3]);
  } else if (parts = split(text, "\\$\\$"); parts.size() == 8) {
    fallbackDomain_ = parts[6];
    setupServiceWithCommandLineParams();
    configureService(parts[2], parts[3], parts[4], parts[7]);
  } else {
    HVLOG_WARNING("The identity attribute is in neither known form ({} bytes)", text.size());
    return false;
  }
  // True only when a configuration URL is set once the service has been configured; the identity
  // alone is not enough.
  return !configURL().isNull();
}

// ---- the remote configuration ---------------------------------------------------------------

void HVSettings::loadExternalConfiguration() {
  // The synchronous counterpart of resetSettingsInBackground: the same begin step, host checks and
  // end step, all run in the call.
  std::optional<std::string> configText = beginExternalLoad();
  if (!configText) return;
  const HVSettingsHost& h = host();
  // The checks run in the call, so isOnline below already reflects their answers.
  if (h.checkInternetAvailability) h.checkInternetAvailability(OfflinePage::checkHostOf(*configText));
  if (!isOnline() && !fallbackDomain_.empty() && h.checkInternetAvailability)
    h.checkInternetAvailability(OfflinePage::checkHostOf(fallbackDomain_));
  if (!isOnline()) return endExternalLoadOffline();
  endExternalLoad(HVServiceInterface::sharedInstance().getConfiguration());
}

std::optional<std::string> HVSettings::beginExternalLoad() {
  // The identity is read first, because reading it also configures the service and may set
  // fallbackDomain_.
  bool identity = guidPresentAndLoaded();

  std::string configText = stringOf(configURL()).value_or("");
  // A text shorter than two characters counts as no configuration URL.
  if (configText.size() < 2) return std::nullopt;  // the local settings stay in force

  if (!identity) {
    // A configuration URL is set but there is no identity: all three error flags are set and all
    // three notifications are posted, each carrying its title and text.
    externalSettingsError_ = externalServerError_ = externalhttpTLSError_ = true;
    externalErrorInfo_ = hv::Dictionary{
        {"ErrorTitle", "Configuration Error"},
        {"ErrorText",
         "The browser does not have the required configuration parameters. Delete this browser and download it "
         "again from the official site."}};
    serverErrorInfo_ = hv::Dictionary{
        {"ErrorTitle", "Server Error"},
        {"ErrorText",
         "We are currently experiencing connection issues. Please close the Halvane and try again later."}};
    std::string tlsText =
        "We are unable to establish a secure connection to %domain% due to an invalid certificate.\r\n"
        "This could be caused by your network decrypting secure traffic using TLS interception or SSL inspection. "
        "Contact your network administrator to add an exemption for this domain or contact technical support for "
        "further assistance.";
    // The placeholder is filled here, where the configuration host is known.
    tlsText.replace(tlsText.find("%domain%"), 8, hostOf(configText));
    tlsErrorInfo_ = hv::Dictionary{{"ErrorTitle", "TLS Error"}, {"ErrorText", tlsText}};
    HVLOG_ERROR("No launch identity: the configuration cannot be requested");
    hv::NotificationCenter& center = hv::NotificationCenter::defaultCenter();
    center.post(kHVSettingsExternalConfigFailed, this, hv::Value(externalErrorInfo_));
    center.post(kHVSettingsServerError, this, hv::Value(serverErrorInfo_));
    center.post(kSecureConnectionFailed, this, hv::Value(tlsErrorInfo_));
    return std::nullopt;
  }

  // Attaching the offline page is what lets isOnline ask the host from here on.
  offlinePageAttached_ = true;
  HVServiceInterface& service = HVServiceInterface::sharedInstance();
  // An absent enc value defaults to "1" and an absent salt to the empty text.
  service.setEnc(stringOf(encValue()).value_or("1"));
  service.setSalt(stringOf(saltValue()).value_or(""));
  service.setFallBackDomain(fallbackDomain_);
  return configText;
}

void HVSettings::useCommandLineExitLog(std::optional<hv::Dictionary>& configuration) {
  // Runs only with -exitlog on the command line. The path goes into the configuration when there
  // is one, and into the settings in every case.
  std::optional<std::string> exitLog = commandLineExitCodePath();
  if (!exitLog) return;
  // A stale code from an earlier run must not be read as this run's; once this run has
  // written its own (the settings may be read anew later in the run), it stays.
  const bool writtenThisRun = ExitCode::init().exitCodeReturned();
  // A regular file or a link at that path is removed; a directory is left.
  if (!writtenThisRun && (hv::files::isRegularFile(*exitLog) || hv::files::isSymlink(*exitLog))) {
    if (hv::Status st = hv::files::remove(*exitLog); !st.ok())
      HVLOG_WARNING("Could not remove the old exit-code file: {}", st.error().description);
  }
  if (configuration) configuration->set("ExitLog", hv::Value(*exitLog));
  setExitCodeFilePath(*exitLog);
}

void HVSettings::endExternalLoadOffline() {
  HVLOG_INFO("No internet: the local settings stay in force");
  // An offline run ends with a code too (1 after the "No Internet" alert): it is written
  // where the command line says.
  std::optional<hv::Dictionary> none;
  useCommandLineExitLog(none);
}

void HVSettings::endExternalLoad(std::optional<hv::Dictionary> result) {
  HVServiceInterface& service = HVServiceInterface::sharedInstance();
  isExternalConfiguration = result.has_value();

  // A configuration's own ExitLog wins. The command line's path is used only when the
  // configuration lacks one or none came.
  if (!result || !result->contains("ExitLog")) useCommandLineExitLog(result);
  // TestCompleteLog is filled from the command line only when a configuration came and lacks the
  // key.
  if (result && !result->contains("TestCompleteLog"))
    if (std::optional<std::string> testLog = commandLineTestCompleteLogPath())
      result->set("TestCompleteLog", hv::Value(*testLog));

  // Launcher clean-up runs whether or not a configuration arrived.
  if (hasArgument("-delete") || hasArgument("-deleteOnly")) commandLineDelete();

  if (result) {
    // The local RemoteErrorURL survives the replacement when the configuration lacks one.
    if (!result->contains("RemoteErrorURL"))
      if (const hv::Value* local = settings_.find("RemoteErrorURL")) result->set("RemoteErrorURL", *local);
    // settings_ is replaced whole. Shipped values and secrets stay in their own dictionaries.
    settings_ = std::move(*result);
    loaded_ = true;
    // Values derived from the old settings are cleared, so they are worked out again from the new
    // ones.
    processlist_.reset();
    wrongTypeLogged_.clear();
    setupRaygunWithSettings();
    return;
  }

  hv::NotificationCenter& center = hv::NotificationCenter::defaultCenter();
  // Only one error is flagged, in this order: server error, then TLS error, then no configuration.
  if (service.serverError()) {
    externalServerError_ = true;
    HVLOG_ERROR("The configuration service answered with an error");
    center.post(kHVSettingsServerError, this);
  } else if (service.tlsError()) {
    externalhttpTLSError_ = true;
    HVLOG_ERROR("Only a plain-http connection reached the configuration service");
    center.post(kSecureConnectionFailed, this);
  } else {
    externalSettingsError_ = true;
    HVLOG_ERROR("No configuration was received");
    center.post(kHVSettingsExternalConfigFailed, this);
  }
}

void HVSettings::setupRaygunWithSettings() {
  hv::Value props = properties();
  // The crash reporter takes its key and endpoint from the new properties, empty when absent. Its
  // custom data holds the service's identity values, and absent values are left out.
  hv::CrashReporter& reporter = hv::CrashReporter::sharedWithApiKey(stringOf(props["RaygunAPIKey"]).value_or(""));
  reporter.setCrashReportingApiEndpoint(stringOf(props["RaygunEndPoint"]).value_or(""));
  reporter.enableCrashReporting();
  HVServiceInterface& service = HVServiceInterface::sharedInstance();
  hv::Dictionary data;
  auto put = [&](const char* key, const std::optional<std::string>& v) {
    if (v) data.set(key, hv::Value(*v));
  };
  put("program", service.program());
  put("environment", service.environment());
  put("institution", service.institution());
  put("candidate", service.candidate());
  put("institutionCode", service.institutionCode());
  if (const hv::Value* xml = settings_.find("XmlId")) data.set("XmlId", *xml);
  reporter.setCustomData(std::move(data));
}

// ---- launcher clean-up ----------------------------------------------------------------------

void HVSettings::commandLineDelete() {
  const HVSettingsHost& h = host();
  auto appPath = [&] {
    return h.applicationPathForBundleID ? h.applicationPathForBundleID(kLauncherBundleID) : std::nullopt;
  };
  std::optional<std::string> launcher = appPath();
  if (launcher) {
    // Installer archives downloaded beside the launcher.
    std::string folder = launcher->substr(0, launcher->find_last_of('/'));
    if (folder.empty()) folder = "/";
    hv::Result<std::vector<std::string>> names = hv::files::listDirectory(folder);
    if (!names.ok()) {
      hv::SystemLog::log("Error reading directory contents: {}", names.error().description);
    } else {
      for (const std::string& name : *names) {
        std::string path = hv::Paths::join(folder, name);
        if (!hv::files::isRegularFile(path)) continue;  // archives only; links are not followed
        // Only files whose download-origin attribute lists a URL containing "/Mac/download.aspx"
        // are removed.
        hv::Result<hv::Data> where = hv::files::getXattr(path, "com.apple.metadata:kMDItemWhereFroms");
        if (!where.ok()) continue;
        hv::Result<hv::Value> urls = hv::Value::fromPropertyList(*where);
        if (!urls.ok()) continue;
        bool fromDownload = false;
        if (const hv::Array* a = urls->asArray())
          for (const hv::Value& u : *a)
            if (u.asString() && u.asString()->find("/Mac/download.aspx") != std::string::npos) fromDownload = true;
        if (!fromDownload) continue;
        if (hv::Status st = hv::files::remove(path); !st.ok())
          HVLOG_INFO("Delete File at path Error - {}", st.error().description);
      }
    }
  }

  // The launcher itself; the workspace is asked again after each deletion. A deletion
  // that fails ends the loop, as does a path that keeps coming back.
  for (int round = 0; round < 8 && launcher && hv::files::existsNoFollow(*launcher); ++round) {
    // A quarantined launcher first has that attribute removed by a bundled script run through
    // osascript. Failing to find, read or run the script ends the loop.
    if (hv::files::getXattr(*launcher, "com.apple.quarantine").ok()) {
      std::optional<std::string> scriptPath = hv::Bundle::main().pathForResource("RemoveXAttr", "applescripttxt");
      if (!scriptPath) {
        HVLOG_ERROR("Failed to locate RemoveXAttr.applescripttxt in main bundle");
        break;
      }
      hv::Result<std::string> script = hv::files::readText(*scriptPath, hv::files::kMaxScriptBytes);
      if (!script.ok()) {
        HVLOG_ERROR("error when reading removeXAttr Application applescript: {}", script.error().description);
        break;
      }
      // The path goes into a script text: escape backslash, then double quote.
      std::string escaped;
      for (char c : *launcher) {
        if (c == '\\' || c == '"') escaped += '\\';
        escaped += c;
      }
      std::string text = *script;
      // Every placeholder is replaced, and the search resumes after the inserted text, so a path
      // that contains the placeholder itself cannot loop. 20 is the placeholder's length.
      for (size_t pos = 0; (pos = text.find("%AppPathPlaceHolder%", pos)) != std::string::npos; pos += escaped.size())
        text.replace(pos, 20, escaped);
      hv::Result<hv::CommandResult> run =
          HVChildProcesses::runServingTheLoop(hv::Command("/usr/bin/osascript", {"-e", text}));
      if (!run.ok() || !run->succeeded()) {
        HVLOG_INFO("Failed to run script {}", run.ok() ? run->standardError : run.error().description);
        break;
      }
    }
    if (hv::Status st = hv::files::remove(*launcher); !st.ok()) {
      HVLOG_INFO("Delete File at path Error - {}", st.error().description);
      break;
    }
    // The host is asked again after each deletion, for at most 8 rounds.
    launcher = appPath();
  }

  // With -deleteOnly the app is marked to quit after the clean-up.
  if (hasArgument("-deleteOnly")) quitHV_ = true;
}

// ---- bundle facts ---------------------------------------------------------------------------

std::optional<std::string> HVSettings::bundleInfoString(const char* key) const {
  const std::string* s = hv::Bundle::main().objectForInfoDictionaryKey(key).asString();
  return s ? std::optional<std::string>(*s) : std::nullopt;
}

const std::string& HVSettings::realAppName() const {
  // Cached after the first call. A bundle with an empty name is asked again on every call.
  if (realAppName_.empty()) realAppName_ = hv::Bundle::main().name();
  return realAppName_;
}

std::optional<std::string> HVSettings::applicationIconURL() const {
  std::optional<std::string> icon = bundleInfoString("CFBundleIconFile");
  if (!icon) return std::nullopt;
  std::string name = *icon;
  // Only the last extension is stripped before .icns is looked up: "AppIcon.icns" gives "AppIcon".
  if (size_t dot = name.rfind('.'); dot != std::string::npos) name = name.substr(0, dot);
  std::optional<std::string> path = hv::Bundle::main().pathForResource(name, "icns");
  if (!path) return std::nullopt;
  return hv::Url::fileUrl(*path).absoluteString();
}

const hv::Dictionary& HVSettings::processToAppNameMappings() {
  // Loaded once per store, even with concurrent callers. A missing or bad file leaves the mappings
  // empty for the life of the store.
  std::call_once(processToAppNameMappingsOnce_, [this] {
    if (auto path = hv::Bundle::main().pathForResource("ProcessToAppNameMappings", "plist"))
      if (auto bytes = hv::files::readFile(*path, hv::files::kMaxPropertyListBytes); bytes.ok())
        if (auto plist = hv::Value::fromPropertyList(*bytes); plist.ok() && plist->isDictionary())
          processToAppNameMappings_ = *plist->asDictionary();
  });
  return processToAppNameMappings_;
}

void HVSettings::setSafariVersion(std::optional<std::string> version) {
  // An absent version keeps the one already set; the same holds for the WebKit version.
  if (version) safariVersion_ = std::move(*version);
}

void HVSettings::setWebKitVersion(std::optional<std::string> version) {
  if (version) webKitVersion_ = std::move(*version);
}

// ---- admin quit key -------------------------------------------------------------------------

std::optional<PTHHotKey> HVSettings::decodeHotKey(const hv::Value& value, std::string* why) {
  // A dictionary is used directly when it holds keyCode or chars, and data is parsed as a keyed
  // archive. why must not be null, because it is written on every failure.
  if (const hv::Dictionary* d = value.asDictionary()) {
    if (!d->contains("keyCode") && !d->contains("chars")) {
      *why = "a dictionary without a key";
      return std::nullopt;
    }
    return PTHHotKey::initWithDictionary(*d);
  }
  const hv::Data* data = value.asData();
  // Anything other than a dictionary or data is refused.
  if (!data) {
    *why = "the value is no data";
    return std::nullopt;
  }
  hv::Result<hv::Value> archive = hv::Value::fromPropertyList(*data);
  if (!archive.ok()) {
    *why = archive.error().description;
    return std::nullopt;
  }
  // A keyed archive: "$objects" holds the objects, "$top"/"root" names the hot key;
  // references are UIDs (integers, or {"CF$UID": n} in the XML form).
  const hv::Value& objects = (*archive)["$objects"];
  auto deref = [&](const hv::Value& ref) -> const hv::Value& {
    std::optional<int64_t> uid;
    if (ref.isInt()) uid = *ref.asInt();
    if (const hv::Value* u = ref.asDictionary() ? ref.asDictionary()->find("CF$UID") : nullptr) uid = u->intValue();
    // A reference that is not a UID, or is out of range, is returned as it stands, so plain field
    // values pass through unchanged.
    if (!uid || *uid < 0 || static_cast<size_t>(*uid) >= objects.size()) return ref;
    return objects[static_cast<size_t>(*uid)];
  };
  const hv::Value& root = deref((*archive)["$top"]["root"]);
  const hv::Dictionary* fields = root.asDictionary();
  if (!objects.isArray() || !fields) {
    *why = "the data is no keyed archive of a hot key";
    return std::nullopt;
  }
  hv::Dictionary coder;
  for (const auto& [key, v] : *fields) {
    // The class reference is not a field of the hot key.
    if (key == "$class") continue;
    const hv::Value& resolved = deref(v);
    // The archive's "$null" marker becomes a null value.
    coder.set(key, resolved.isString() && *resolved.asString() == "$null" ? hv::Value() : resolved);
  }
  if (!coder.contains("keyCode") && !coder.contains("chars")) {
    *why = "the archive holds no key";
    return std::nullopt;
  }
  return PTHHotKey::initWithCoder(coder);
}
