/*
 * Computes the tab layout's geometry from plain rectangles. It derives the split's two frames from
 * its divider and the divider for a first tab or a collapsed pane. It also turns a minimum driver
 * share of the screen into drag limits, and gives the tab pane's bar and content frames. Only
 * HVTabSplit holds state: the divider a caller sets through setDivider.
 */
#include "browser/HVTabLayout.h"

#include <algorithm>

#include "hv/strings.h"

HVTabPanePosition HVTabPanePositionFrom(const std::string& text) {
  if (hv::equalsIgnoringCase(text, "left")) return HVTabPanePosition::Left;
  if (hv::equalsIgnoringCase(text, "right")) return HVTabPanePosition::Right;
  if (hv::equalsIgnoringCase(text, "top")) return HVTabPanePosition::Top;
  if (hv::equalsIgnoringCase(text, "bottom")) return HVTabPanePosition::Bottom;
  return HVTabPanePosition::Other;
}

// Clamps the coordinate into [0, length]. The max keeps clamp's lo <= hi precondition if the
// length is negative. For example, length 800 and coordinate 950 give 800.
void HVTabSplit::setDivider(double coordinate) { divider = std::clamp(coordinate, 0.0, std::max(0.0, length())); }

hv::Rect HVTabSplit::firstFrame() const {
  const double size = std::max(0.0, divider);
  if (vertical()) return {0, 0, size, bounds.height};
  // When stacked, the first pane is the top one, so in bottom-left coordinates it starts at height
  // minus size. For example, height 600 and divider 200 give y 400 and height 200.
  return {0, bounds.height - size, bounds.width, size};
}

hv::Rect HVTabSplit::secondFrame() const {
  // The second pane begins one divider thickness past the divider, capped at the length so its
  // size never goes negative. For example, width 1000 and divider 700 give x 701 and width 299.
  const double start = std::min(length(), divider + kDividerThickness);
  const double size = std::max(0.0, length() - start);
  if (vertical()) return {start, 0, size, bounds.height};
  return {0, 0, bounds.width, size};
}

hv::Rect HVTabSplit::driverFrame() const {
  if (position == HVTabPanePosition::Other) return {0, 0, bounds.width, bounds.height};
  // Left and Top put the tab pane in the first frame and the driver in the second; Right and
  // Bottom do the reverse. Other gives the driver the whole split.
  return tabPaneFirst() ? secondFrame() : firstFrame();
}

hv::Rect HVTabSplit::tabPaneFrame() const {
  if (position == HVTabPanePosition::Other) return {};
  return tabPaneFirst() ? firstFrame() : secondFrame();
}

double HVCollapsedTabDivider(HVTabPanePosition position, const hv::Rect& frame) {
  // Puts the divider at the pane's outer edge so the pane's frame has zero size: at the far end
  // for Right and Bottom, at the origin for Left and Top.
  switch (position) {
    case HVTabPanePosition::Right: return frame.x + frame.width;
    case HVTabPanePosition::Left: return frame.x;
    case HVTabPanePosition::Top: return frame.y;
    case HVTabPanePosition::Bottom: return frame.y + frame.height;
    case HVTabPanePosition::Other: break;
  }
  return 0;
}

double HVFirstTabDivider(HVTabPanePosition position, int sizePercentage, const hv::Rect& frame) {
  const double w = frame.width, h = frame.height, p = sizePercentage;
  // Left and Top panes come first, so the divider sits at p% of the length. Right and Bottom panes
  // come second, so it sits p% before the end. For example, Right with width 1000 and 30% gives
  // 700.
  switch (position) {
    case HVTabPanePosition::Left: return p * w / 100;
    case HVTabPanePosition::Right: return w - p * w / 100;
    case HVTabPanePosition::Top: return p * h / 100;
    case HVTabPanePosition::Bottom: return h - p * h / 100;
    case HVTabPanePosition::Other: break;
  }
  return 0;
}

double HVTabDividerLimits::constrainMin(double proposed, bool vertical) const {
  // A zero or negative percentage sets no limit.
  if (minDriverSizePercentage <= 0) return proposed;
  const double m = minDriverSizePercentage;
  // Only the side the pane is on bounds a drag. With the pane on the right, the divider stays at
  // or above m% of the screen width: for example, 40% of 1440 is 576.
  if (vertical && position == HVTabPanePosition::Right) return std::max(proposed, m * screen.width / 100);
  if (!vertical && position == HVTabPanePosition::Bottom) return std::max(proposed, m * screen.height / 100);
  return proposed;
}

double HVTabDividerLimits::constrainMax(double proposed, bool vertical) const {
  if (minDriverSizePercentage <= 0) return proposed;
  const double m = minDriverSizePercentage;
  // With the pane on the left, the divider stays at or below the width minus m%: for example, 1440
  // minus 576 gives 864.
  if (vertical && position == HVTabPanePosition::Left) return std::min(proposed, screen.width - m * screen.width / 100);
  if (!vertical && position == HVTabPanePosition::Top)
    return std::min(proposed, screen.height - m * screen.height / 100);
  return proposed;
}

double HVTabDividerLimits::constrain(double proposed, bool vertical) const {
  // The minimum and maximum rules apply to different positions, so at most one of them changes the
  // proposal.
  return constrainMax(constrainMin(proposed, vertical), vertical);
}

hv::Rect HVTabPaneLayout::tabBarFrame() const {
  // The bar is capped at the pane's height, so a short pane gets a bar that fills it rather than a
  // negative origin.
  const double h = std::min(tabBarHeight(), pane.height);
  return {0, pane.height - h, pane.width, h};
}

hv::Rect HVTabPaneLayout::contentFrame() const {
  // The content takes what the bar leaves and is never negative in height; with the bar hidden, it
  // is the whole pane.
  return {0, 0, pane.width, std::max(0.0, pane.height - tabBarHeight())};
}
