// What the application delegate asks of the desktop beyond the platform layer's own
// services: the screen list, the shared cookie policy, power assertions and the
// application's presentation options. The standard instance reads the platform's desktop
// and keeps the rest in memory; tests read back what was set.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "hv/geometry.h"
#include "hv/notification_center.h"

// Workspace session notifications (on the workspace centre) and the screen change
// notification (on the default centre, with the application as object).
inline constexpr const char* kWorkspaceSessionDidBecomeActiveNotification =
    "NSWorkspaceSessionDidBecomeActiveNotification";
inline constexpr const char* kWorkspaceSessionDidResignActiveNotification =
    "NSWorkspaceSessionDidResignActiveNotification";
inline constexpr const char* kApplicationDidChangeScreenParametersNotification =
    "NSApplicationDidChangeScreenParametersNotification";

struct HVScreen {
  hv::Rect frame;
  std::string localizedName;
  // The device description's "NSScreenNumber".
  uint32_t displayID = 0;
  bool mirrored = false;
  bool builtIn = false;

  bool operator==(const HVScreen& other) const {
    return displayID == other.displayID && frame.x == other.frame.x && frame.y == other.frame.y &&
           frame.width == other.frame.width && frame.height == other.frame.height &&
           localizedName == other.localizedName;
  }
};

// The shared cookie storage's accept policies.
enum class HVCookieAcceptPolicy : uint64_t { Always = 0, Never = 1, OnlyFromMainDocumentDomain = 2 };

class HVSystemServices {
 public:
  virtual ~HVSystemServices() = default;

  static HVSystemServices& shared();
  // Replaces the shared instance (nullptr: a fresh standard one on next use).
  static void setShared(std::shared_ptr<HVSystemServices> services);

  // The workspace's own notification centre.
  static hv::NotificationCenter& workspaceNotificationCenter();

  // The screens, main screen first (the simulated desktop's list).
  virtual std::vector<HVScreen> screens();

  virtual HVCookieAcceptPolicy cookieAcceptPolicy();
  virtual void setCookieAcceptPolicy(HVCookieAcceptPolicy policy);

  // Creates a power assertion; answers 0 on success and stores its id.
  virtual int createPowerAssertion(const std::string& type, int level, const std::string& name, uint32_t* assertionID);
  // Answers 0 on success, non-zero for an unknown id.
  virtual int releasePowerAssertion(uint32_t assertionID);
  std::vector<uint32_t> heldPowerAssertions() const;

  virtual void setPresentationOptions(uint64_t options);
  uint64_t presentationOptions() const;

  // Launch services: the paths of the applications registered for a bundle identifier
  // (the running bundle unless others were registered), and the default URL-scheme handlers.
  virtual std::vector<std::string> applicationPathsForBundleIdentifier(const std::string& bundleIdentifier);
  void registerApplicationPath(const std::string& bundleIdentifier, const std::string& path);
  virtual std::string defaultHandlerForURLScheme(const std::string& scheme);
  // Answers 0 on success.
  virtual int setDefaultHandlerForURLScheme(const std::string& scheme, const std::string& bundleIdentifier);

 protected:
  mutable std::mutex mutex_;
  HVCookieAcceptPolicy cookiePolicy_ = HVCookieAcceptPolicy::OnlyFromMainDocumentDomain;
  std::vector<uint32_t> assertions_;
  uint32_t nextAssertion_ = 1;
  uint64_t presentationOptions_ = 0;
  std::vector<std::pair<std::string, std::string>> registeredApplications_;
  std::vector<std::pair<std::string, std::string>> urlHandlers_;
};
