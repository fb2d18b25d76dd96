// The tab layout's options as the page gave them to startTabUI (defaults for what is
// absent), their colours, and the tab filter: the tab's own allowed and disallowed URL
// patterns on top of the window's URL filter.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "browser/HVTabLayout.h"
#include "hv/value.h"
#include "hv/view.h"
#include "hv/web_types.h"

class HVDomainManager;

struct HVTabOptions {
  std::vector<std::string> disallowedUrls;
  std::vector<std::string> allowedUrls;
  bool allowResize = true;
  bool hideTabBarForSingleTab = false;
  std::string tabPanePosition = "right";
  int sizePercentage = 0;
  int minDriverSizePercentage = 0;
  int tabLimit = 1;
  bool replaceTab = false;
  std::string tabOrientation = "ltr";
  hv::Color backgroundColor = colorFromText("#CDCDCD").value();
  hv::Color foregroundColor = colorFromText("F4F4F4").value();
  hv::Color unfocusedTabColor = colorFromText("#BFBFBF").value();
  hv::Color tabTextColor = colorFromText("000000").value();

  // Applies what the options object holds: URL lists, then settings, then colours.
  void apply(const hv::Dictionary& options);
  HVTabPanePosition position() const { return HVTabPanePositionFrom(tabPanePosition); }
  bool rightToLeft() const;

  // "RRGGBB" from the text's last six characters (a leading "#" is optional); nullopt
  // when they are no hexadecimal colour.
  static std::optional<hv::Color> colorFromText(const std::string& text);
  // A pattern given with a scheme loses its "scheme://".
  static std::string withoutScheme(const std::string& pattern);
};

// The tab filter's answer for one request.
enum class HVTabFilterVerdict { Allowed, RefusedByWindowFilter, NotOnAllowedList, OnDisallowedList };

// The text the tab lists are matched against: host, path and query run together.
std::string HVTabFilterText(const hv::Url& url);
// "*" any run, "?" any one character; the whole text, case sensitive.
bool HVTabPatternMatches(const std::string& pattern, const std::string& text);
// The window's filter first (a refusal is reported when an error URL is configured), then
// the allowed list (when its first entry is non-empty), then the disallowed list.
HVTabFilterVerdict HVTabFilter(const HVDomainManager& domainManager, const HVTabOptions& options,
                               const hv::URLRequest& request);
