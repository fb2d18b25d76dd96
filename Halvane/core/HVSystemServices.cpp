/*
 * Keeps one process-wide services object in a heap slot behind its own lock: shared() builds a
 * standard instance on first use, and setShared() swaps in another or clears the slot. Screens are
 * read fresh from the platform desktop on each call. Cookie policy, power assertions, presentation
 * options, registered application paths and URL-scheme handlers live in plain members, each read
 * and written under the instance's mutex_, so a test can set them and read them back.
 */
#include "core/HVSystemServices.h"

#include <fmt/format.h>

#include "hv/bundle.h"
#include "hv/desktop_services.h"

namespace {

// Allocated with new and never deleted, so the lock and the slot stay usable during static
// destruction at exit.
std::mutex& servicesMutex() {
  static auto* m = new std::mutex;
  return *m;
}

std::shared_ptr<HVSystemServices>& servicesSlot() {
  static auto* s = new std::shared_ptr<HVSystemServices>;
  return *s;
}

}  // namespace

HVSystemServices& HVSystemServices::shared() {
  std::lock_guard lock(servicesMutex());
  // Builds the standard instance on first use, and again after setShared(nullptr) has emptied the
  // slot.
  if (!servicesSlot()) servicesSlot() = std::make_shared<HVSystemServices>();
  return *servicesSlot();
}

void HVSystemServices::setShared(std::shared_ptr<HVSystemServices> services) {
  std::lock_guard lock(servicesMutex());
  servicesSlot() = std::move(services);
}

hv::NotificationCenter& HVSystemServices::workspaceNotificationCenter() {
  static auto* center = new hv::NotificationCenter;
  return *center;
}

std::vector<HVScreen> HVSystemServices::screens() {
  std::vector<HVScreen> out;
  std::vector<hv::Screen> screens = hv::Screens::shared().screens();
  // The index picks both the built-in flag and the name: the third screen, i == 2, is named
  // "Display 3".
  for (size_t i = 0; i < screens.size(); ++i) {
    HVScreen screen;
    screen.frame = screens[i].frame;
    screen.displayID = screens[i].displayID;
    screen.mirrored = screens[i].mirrored;
    // The first screen of the simulated desktop is the machine's own display.
    screen.builtIn = i == 0;
    screen.localizedName = screen.builtIn ? "Built-in Retina Display" : fmt::format("Display {}", i + 1);
    out.push_back(std::move(screen));
  }
  return out;
}

HVCookieAcceptPolicy HVSystemServices::cookieAcceptPolicy() {
  std::lock_guard lock(mutex_);
  return cookiePolicy_;
}

void HVSystemServices::setCookieAcceptPolicy(HVCookieAcceptPolicy policy) {
  std::lock_guard lock(mutex_);
  cookiePolicy_ = policy;
}

int HVSystemServices::createPowerAssertion(const std::string&, int, const std::string&, uint32_t* assertionID) {
  std::lock_guard lock(mutex_);
  // Ids start at 1 and rise by one per call, so a released id is not handed out again.
  uint32_t id = nextAssertion_++;
  assertions_.push_back(id);
  // A null out-pointer still creates and records the assertion.
  if (assertionID) *assertionID = id;
  return 0;
}

int HVSystemServices::releasePowerAssertion(uint32_t assertionID) {
  std::lock_guard lock(mutex_);
  // Each id is held at most once, so erasing the first match removes it completely.
  for (auto it = assertions_.begin(); it != assertions_.end(); ++it) {
    if (*it == assertionID) {
      assertions_.erase(it);
      return 0;
    }
  }
  // Releasing the same id twice answers 0 and then -1.
  return -1;  // no such assertion
}

std::vector<uint32_t> HVSystemServices::heldPowerAssertions() const {
  std::lock_guard lock(mutex_);
  // Answers a copy taken under the lock, so the caller can walk it without holding mutex_.
  return assertions_;
}

void HVSystemServices::setPresentationOptions(uint64_t options) {
  std::lock_guard lock(mutex_);
  presentationOptions_ = options;
}

uint64_t HVSystemServices::presentationOptions() const {
  std::lock_guard lock(mutex_);
  return presentationOptions_;
}

std::vector<std::string> HVSystemServices::applicationPathsForBundleIdentifier(const std::string& bundleIdentifier) {
  std::vector<std::string> paths;
  {
    // The lock ends before the main bundle is queried, so that lookup never runs while mutex_ is
    // held.
    std::lock_guard lock(mutex_);
    for (const auto& [id, path] : registeredApplications_)
      if (id == bundleIdentifier) paths.push_back(path);
  }
  // The running bundle is a fallback only when nothing is registered for the identifier, even if
  // it matches.
  if (paths.empty() && hv::Bundle::main().bundleIdentifier() == bundleIdentifier)
    paths.push_back(hv::Bundle::main().bundlePath());
  return paths;
}

void HVSystemServices::registerApplicationPath(const std::string& bundleIdentifier, const std::string& path) {
  std::lock_guard lock(mutex_);
  registeredApplications_.emplace_back(bundleIdentifier, path);
}

std::string HVSystemServices::defaultHandlerForURLScheme(const std::string& scheme) {
  std::lock_guard lock(mutex_);
  // An unknown scheme answers an empty string.
  for (const auto& [s, id] : urlHandlers_)
    if (s == scheme) return id;
  return {};
}

int HVSystemServices::setDefaultHandlerForURLScheme(const std::string& scheme, const std::string& bundleIdentifier) {
  std::lock_guard lock(mutex_);
  // Updating in place keeps at most one entry per scheme; a new scheme is appended. Both paths
  // answer 0.
  for (auto& [s, id] : urlHandlers_) {
    if (s == scheme) {
      id = bundleIdentifier;
      return 0;
    }
  }
  urlHandlers_.emplace_back(scheme, bundleIdentifier);
  return 0;
}
