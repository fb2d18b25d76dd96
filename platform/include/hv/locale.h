// The user's locale, from the environment (LC_ALL, then LC_MESSAGES, then LANG).
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace hv {

// "language_REGION" ("en_US" for "en_US.UTF-8"); nullopt when unset or the C/POSIX locale.
std::optional<std::string> localeIdentifier();
// The user's languages, most preferred first, in "en-US" form.
std::vector<std::string> preferredLanguages();

}  // namespace hv
