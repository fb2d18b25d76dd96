/*
 * Reads the user's locale from LC_ALL, then LC_MESSAGES, then LANG, and turns it into a
 * language-tag list with at most one entry.
 */
#include "hv/locale.h"

#include <algorithm>
#include <cstdlib>

namespace hv {

std::optional<std::string> localeIdentifier() {
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(name);
    if (!value || !*value) continue;
    std::string locale(value);
    // Cuts at the first '.' or '@', so "de_DE.UTF-8@euro" becomes "de_DE"; the first non-empty
    // variable decides, so "C" there yields none.
    locale = locale.substr(0, locale.find_first_of(".@"));
    if (locale.empty() || locale == "C" || locale == "POSIX") return std::nullopt;
    return locale;
  }
  return std::nullopt;
}

std::vector<std::string> preferredLanguages() {
  std::optional<std::string> locale = localeIdentifier();
  if (!locale) return {};
  std::replace(locale->begin(), locale->end(), '_', '-');
  return {*locale};
}

}  // namespace hv
