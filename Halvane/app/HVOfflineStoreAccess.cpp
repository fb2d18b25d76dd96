/*
 * Gives the start-up a replaceable set of offline-store hooks whose standard versions call the
 * shared OfflinePage. shared() holds one process-wide instance. set() fills any empty member from
 * the standard hooks before it replaces the instance, so no member is left empty. reset() puts all
 * three standard hooks back.
 */
#include "app/HVOfflineStoreAccess.h"

#include "core/OfflinePage.h"

namespace {

// Turns an empty identity field into nullopt, so OfflinePage receives "absent" rather than "" for
// a missing program, environment or language.
std::optional<std::string> present(const std::string& text) {
  return text.empty() ? std::nullopt : std::optional<std::string>(text);
}

HVOfflineStoreAccess standardAccess() {
  HVOfflineStoreAccess access;
  access.isNetworkActive = [] { return OfflinePage::sharedInstance().isInternetActive(); };
  access.offlinePageText = [](const HVLaunchIdentity& identity) {
    return OfflinePage::sharedInstance().handleNoInternet(present(identity.program), present(identity.environment),
                                                          present(identity.language));
  };
  access.storeOfflinePage = [] { OfflinePage::sharedInstance().handleInternetActive(); };
  return access;
}

}  // namespace

HVOfflineStoreAccess& HVOfflineStoreAccess::shared() {
  // Allocated once and never freed, so the instance is never destroyed at exit.
  static auto* access = new HVOfflineStoreAccess(standardAccess());
  return *access;
}

void HVOfflineStoreAccess::set(HVOfflineStoreAccess access) {
  HVOfflineStoreAccess standard = standardAccess();
  if (!access.isNetworkActive) access.isNetworkActive = std::move(standard.isNetworkActive);
  if (!access.offlinePageText) access.offlinePageText = std::move(standard.offlinePageText);
  if (!access.storeOfflinePage) access.storeOfflinePage = std::move(standard.storeOfflinePage);
  shared() = std::move(access);
}

void HVOfflineStoreAccess::reset() { shared() = standardAccess(); }
