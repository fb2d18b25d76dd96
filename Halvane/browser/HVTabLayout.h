// Where the tab layout puts things: the main split between the driver pane (the main page)
// and the tab pane, its divider for a first tab and when the pane collapses, the limits a
// drag of the divider keeps, and the tab pane's own bar and content. Divider positions are
// counted along the split's axis from its left (side by side) or top (stacked) edge; the
// frames come out in the views' bottom-left coordinates. Pure geometry.
#pragma once

#include <string>

#include "hv/geometry.h"

enum class HVTabPanePosition { Left, Right, Top, Bottom, Other };

// "left", "right", "top", "bottom" without regard to case; anything else is Other.
HVTabPanePosition HVTabPanePositionFrom(const std::string& text);

struct HVTabSplit {
  static constexpr double kDividerThickness = 1;

  HVTabPanePosition position = HVTabPanePosition::Right;
  hv::Rect bounds;     // the split view's frame
  double divider = 0;  // along the axis; kept inside the split
  bool vertical() const { return position == HVTabPanePosition::Left || position == HVTabPanePosition::Right; }
  bool tabPaneFirst() const { return position == HVTabPanePosition::Left || position == HVTabPanePosition::Top; }
  // The split's length along its axis.
  double length() const { return vertical() ? bounds.width : bounds.height; }
  void setDivider(double coordinate);

  // Frames inside the split view (origin at its bottom left). Other positions show no pane.
  hv::Rect driverFrame() const;
  hv::Rect tabPaneFrame() const;
  bool tabPaneCollapsed() const { return tabPaneFrame().isEmpty(); }

 private:
  hv::Rect firstFrame() const;
  hv::Rect secondFrame() const;
};

// The divider that collapses the tab pane against the edge of `frame` it sits at.
double HVCollapsedTabDivider(HVTabPanePosition position, const hv::Rect& frame);
// The divider for the first tab: the pane takes `sizePercentage` of the frame (0: collapsed).
double HVFirstTabDivider(HVTabPanePosition position, int sizePercentage, const hv::Rect& frame);

// The divider limits of a drag: the driver pane keeps `minDriverSizePercentage` of the screen.
struct HVTabDividerLimits {
  HVTabPanePosition position = HVTabPanePosition::Right;
  int minDriverSizePercentage = 0;
  hv::Rect screen;
  double constrainMin(double proposed, bool vertical) const;
  double constrainMax(double proposed, bool vertical) const;
  // Where a drag that proposes `coordinate` ends.
  double constrain(double proposed, bool vertical) const;
};

// The tab pane's inside: the tab bar along its top, the selected tab's content below.
struct HVTabPaneLayout {
  static constexpr double kTabBarHeight = 30;
  static constexpr double kNavigationBarHeight = 20;
  hv::Rect pane;  // the tab pane's own bounds (origin 0, 0)
  bool tabBarHidden = false;
  double tabBarHeight() const { return tabBarHidden ? 0 : kTabBarHeight; }
  hv::Rect tabBarFrame() const;
  hv::Rect contentFrame() const;
};
