/*
 * Implements parsing of the startTabUI options object into HVTabOptions, the hex colour reader,
 * and the tab URL filter. apply overwrites only fields whose keys are present, so defaults or
 * earlier values survive absent keys. HVTabFilter asks the domain manager first. It then matches
 * the tab's own scheme-stripped patterns against the URL's host, path and query run together.
 */
#include "browser/HVTabOptions.h"

#include <algorithm>
#include <cctype>

#include "browser/HVBrowserReports.h"
#include "browser/HVDomainManager.h"
#include "core/MLog.h"
#include "hv/strings.h"
#include "hv/url.h"

namespace {

std::vector<std::string> patterns(const hv::Value& list) {
  std::vector<std::string> out;
  if (const hv::Array* items = list.asArray())
    for (const hv::Value& item : *items)
      out.push_back(HVTabOptions::withoutScheme(item.isString() ? *item.asString() : item.description()));
  return out;
}

// A list counts only when it has entries and its first entry is non-empty, so a list whose first
// entry is empty switches that list off.
bool listActive(const std::vector<std::string>& list) { return !list.empty() && !list.front().empty(); }

bool anyMatches(const std::vector<std::string>& list, const std::string& text) {
  return std::any_of(list.begin(), list.end(), [&](const std::string& p) { return HVTabPatternMatches(p, text); });
}

}  // namespace

std::string HVTabOptions::withoutScheme(const std::string& pattern) {
  std::optional<hv::Url> url = hv::Url::parse(pattern);
  // Text that does not parse, or has no scheme, is kept whole.
  if (!url || !url->scheme() || url->scheme()->empty()) return pattern;
  const std::string prefix = *url->scheme() + "://";
  if (pattern.compare(0, prefix.size(), prefix) != 0) return pattern;
  return pattern.substr(prefix.size());
}

std::optional<hv::Color> HVTabOptions::colorFromText(const std::string& text) {
  // Only the last six characters are read, so "#CDCDCD" and "CDCDCD" give the same colour. They
  // are checked to be hex digits first, so stoul cannot throw.
  if (text.size() < 6) return std::nullopt;
  const std::string hex = text.substr(text.size() - 6);
  if (!std::all_of(hex.begin(), hex.end(), [](unsigned char c) { return std::isxdigit(c); })) return std::nullopt;
  const unsigned long rgb = std::stoul(hex, nullptr, 16);
  // Each byte becomes a channel from 0 to 1; for example, CD is 205/255, about 0.80. Alpha is
  // always opaque.
  return hv::Color::rgba(((rgb >> 16) & 0xFF) / 255.0, ((rgb >> 8) & 0xFF) / 255.0, (rgb & 0xFF) / 255.0, 1.0);
}

bool HVTabOptions::rightToLeft() const { return hv::equalsIgnoringCase(tabOrientation, "rtl"); }

void HVTabOptions::apply(const hv::Dictionary& options) {
  if (const hv::Value* list = options.find("disAllowedUrls")) disallowedUrls = patterns(*list);
  if (const hv::Value* list = options.find("allowedUrls")) allowedUrls = patterns(*list);

  // A null value is skipped like an absent key, so an explicit null keeps the current setting.
  auto flag = [&](const char* key, bool& into) {
    if (const hv::Value* v = options.find(key); v && !v->isNull()) into = v->boolValue();
  };
  flag("allowResize", allowResize);
  flag("hideTabBarForSingleTab", hideTabBarForSingleTab);
  // The position text is stored unvalidated; unknown text maps to Other only when position() is
  // read.
  if (const std::string* text = options.get("tabPanePosition").asString()) tabPanePosition = *text;
  auto percent = [&](const char* key, int& into) {
    // Percentages are clamped to 0..100: for example, 150 becomes 100 and -5 becomes 0.
    if (const hv::Value* v = options.find(key); v && !v->isNull())
      into = static_cast<int>(std::clamp<int64_t>(v->intValue(), 0, 100));
  };
  percent("sizePercentage", sizePercentage);
  percent("minDriverSizePercentage", minDriverSizePercentage);
  // At least one tab: 0 (and anything below) allows one.
  if (const hv::Value* v = options.find("tabLimit"); v && !v->isNull())
    tabLimit = static_cast<int>(std::clamp<int64_t>(v->intValue(), 1, 1000));
  // Any text other than "replace" (ignoring case) turns replacing off; a missing or non-string
  // value keeps the current setting.
  if (const std::string* text = options.get("tabLimitBehavior").asString())
    replaceTab = hv::equalsIgnoringCase(*text, "replace");
  if (const std::string* text = options.get("orientation").asString()) tabOrientation = *text;

  // An empty or unparsable colour keeps the current one.
  if (const hv::Dictionary* scheme = options.get("colorScheme").asDictionary()) {
    auto color = [&](const char* key, hv::Color& into) {
      const std::string* text = scheme->get(key).asString();
      if (!text || text->empty()) return;
      if (std::optional<hv::Color> parsed = colorFromText(*text)) into = *parsed;
    };
    color("backgroundColor", backgroundColor);
    color("foregroundColor", foregroundColor);
    color("unfocusedTabColor", unfocusedTabColor);
    color("tabTextColor", tabTextColor);
  }
}

std::string HVTabFilterText(const hv::Url& url) {
  // With no host, the text starts at the path; for example, host a.com with path /x gives
  // "a.com/x".
  std::string text = url.host().value_or("");
  text += url.path();
  if (url.query()) text += *url.query();
  return text;
}

bool HVTabPatternMatches(const std::string& pattern, const std::string& text) {
  // Wildcard matching with one backtrack point. On a mismatch after a "*", the star absorbs one
  // more text character and matching resumes just after it. For example, "a*c" against "abbc"
  // first lets the star match nothing, fails at 'b', then grows the star until "c" lines up.
  size_t p = 0, t = 0, star = std::string::npos, resume = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = t;
    } else if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
      ++p;
      ++t;
    } else if (star != std::string::npos) {
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

HVTabFilterVerdict HVTabFilter(const HVDomainManager& domainManager, const HVTabOptions& options,
                               const hv::URLRequest& request) {
  std::optional<hv::Url> url = request.URL();
  // A URL that fails to parse is handled like a refusal by the window filter.
  if (!url || !domainManager.allowLoadingResourceRequest(request)) {
    HVLOG_INFO("domain manager disallowed url: {}", request.url);
    if (hvbrowser::errorURLConfigured()) {
      // A blacklisted request is reported with its full URL; otherwise the report carries only the
      // lower-cased host.
      if (domainManager.isRequestBlackListed(request))
        hvbrowser::reportError(request.url, hvbrowser::kListBlacklisted, hvbrowser::kNavigationErrorType, false);
      else
        hvbrowser::reportError(url && url->host() ? hv::lowered(*url->host()) : std::string(),
                               hvbrowser::kListNotWhitelisted, hvbrowser::kNavigationErrorType, false);
    }
    return HVTabFilterVerdict::RefusedByWindowFilter;
  }
  const std::string text = HVTabFilterText(*url);
  // The allowed list is checked before the disallowed one, so a URL on both lists is reported as
  // NotOnAllowedList.
  if (listActive(options.allowedUrls) && !anyMatches(options.allowedUrls, text))
    return HVTabFilterVerdict::NotOnAllowedList;
  if (listActive(options.disallowedUrls) && anyMatches(options.disallowedUrls, text))
    return HVTabFilterVerdict::OnDisallowedList;
  return HVTabFilterVerdict::Allowed;
}
