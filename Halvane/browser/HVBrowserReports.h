// Error reports of the browser windows: sent only when the settings name an error URL,
// which the shared service client is pointed at first.
#pragma once

#include <string>

#include "hv/value.h"

namespace hvbrowser {

// The settings' error URL is set (non-empty).
bool errorURLConfigured();
void reportError(const std::string& subject, const std::string& errorList, const std::string& errorType, bool exited,
                 const hv::Dictionary& info = {});
void reportPinError(const std::string& host, const std::string& issuerName, const std::string& retrievedKey);

// Navigation report lists: black-listed address, host on no white list, key pin failure.
inline constexpr const char* kListBlacklisted = "4";
inline constexpr const char* kListNotWhitelisted = "5";
inline constexpr const char* kListPinFailure = "6";
inline constexpr const char* kNavigationErrorType = "6";

}  // namespace hvbrowser
