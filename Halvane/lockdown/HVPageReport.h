// How the lockdown's watchers and the dock panel reach the page: through the shared page
// object's callbacks, when there is one.
#pragma once

#include <string>

#include "hv/value.h"

namespace HVPageReport {

// The local time as the page's error payloads carry it: "yyyy-MM-dd'HH:mm:ss".
std::string currentDateTimeString();
// Hands a payload to the page's error or power callbacks; nothing without a page object.
void toErrorCallbacks(const hv::Value& payload);
void toPowerCallbacks(const hv::Value& payload);

}  // namespace HVPageReport
