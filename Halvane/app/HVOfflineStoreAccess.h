// What the start-up asks of the offline page store: whether the network is active, the
// stored page for a launch identity (without one the store ends the run), and storing the
// current page. The standard hooks go to the shared OfflinePage; tests may replace them.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "app/HVAppDelegateContext.h"

struct HVOfflineStoreAccess {
  std::function<bool()> isNetworkActive;
  std::function<std::optional<std::string>(const HVLaunchIdentity& identity)> offlinePageText;
  std::function<void()> storeOfflinePage;

  static HVOfflineStoreAccess& shared();
  // Members left empty get the standard hooks.
  static void set(HVOfflineStoreAccess access);
  static void reset();
};
