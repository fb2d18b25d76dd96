// The tab layout's views: the split in the window's content, the tab pane with its tab bar
// and the tab items (a navigation bar over the tab's web view), and their layout.
#include <algorithm>

#include "browser/HVTabViewController.h"
#include "core/MLog.h"
#include "hv/desktop_services.h"
#include "hv/strings.h"

namespace {

// Upper bound on a tab button's width. When more tabs are open, layoutTabBar shares the bar
// equally instead, so a 600-wide bar with four tabs gives each tab min(220, 150) = 150.
constexpr double kTabWidth = 220;
constexpr double kCloseButtonWidth = 22;
constexpr double kNavigationButtonWidth = 30;

// One navigation button kind. `name` is matched, ignoring case, against the request's
// displayed-navigation entries, `title` is the button's text, and `prefix` plus the tab ident
// forms the button identifier that navigationButtonPressed splits apart again.
struct NavigationKind {
  const char* name;
  const char* title;
  const char* prefix;
};
// The order matters: navigationButton maps a name to its index here to pick from
// Tab::navigationButtons, and layout places the shown buttons in this order.
constexpr NavigationKind kNavigation[] = {
    {"back", "\u2190", "btnb_"},
    {"forward", "\u2192", "btnf_"},
    {"refresh", "\u21BB", "btnr_"},
};

}  // namespace

// Takes the size of the full-screen window's content when it is non-empty, otherwise the first
// screen's size, and with no screens an empty rect; the origin is always 0,0.
hv::Rect HVTabViewController::notchRect() const {
  // The window fills its screen; no Linux screen has a notch to leave out.
  if (fullScreenWindow_) {
    const hv::Rect frame = fullScreenWindow_->contentView()->frame();
    if (!frame.isEmpty()) return {0, 0, frame.width, frame.height};
  }
  const std::vector<hv::Screen> screens = hv::Screens::shared().screens();
  if (screens.empty()) return {};
  return {0, 0, screens.front().frame.width, screens.front().frame.height};
}

// With the option set, the bar is hidden for zero tabs as well as one.
bool HVTabViewController::tabBarHidden() const { return options_.hideTabBarForSingleTab && tabs_.size() <= 1; }

// Must run before any tab is built, because buildItemView adds subviews to tabView_ and tabBar_
// created here.
void HVTabViewController::buildViews() {
  const hv::Rect rect = notchRect();
  splitView_ = std::make_shared<hv::View>(rect);
  // The thin divider between the panes shows the split's own colour.
  splitView_->setBackgroundColor(hv::Color::rgba(0.75, 0.75, 0.75));
  driverView_ = std::make_shared<hv::View>();
  tabPane_ = std::make_shared<hv::View>();
  tabBar_ = std::make_shared<hv::View>();
  tabView_ = std::make_shared<hv::View>();
  tabBar_->setBackgroundColor(options_.backgroundColor);
  tabView_->setBackgroundColor(hv::Color::white());
  tabPane_->addSubview(tabBar_);
  tabPane_->addSubview(tabView_);

  if (mainView_) {
    // The main page's view is detached from the window's content so it can live inside the driver
    // pane instead.
    mainView_->removeFromSuperview();
    driverView_->addSubview(mainView_);
    mainView_->setFillsParent(true);
  }
  split_.position = options_.position();
  split_.bounds = rect;
  // The divider starts at the collapsed value HVCollapsedTabDivider gives for this position and
  // rect.
  split_.setDivider(HVCollapsedTabDivider(split_.position, rect));
  // A position outside the four keeps the main page alone in the window.
  if (split_.position == HVTabPanePosition::Other) {
    splitView_->addSubview(driverView_);
  } else if (split_.tabPaneFirst()) {
    splitView_->addSubview(tabPane_);
    splitView_->addSubview(driverView_);
  } else {
    splitView_->addSubview(driverView_);
    splitView_->addSubview(tabPane_);
  }
  // Without a full-screen window the split is built and laid out but not attached to any window.
  if (fullScreenWindow_) {
    fullScreenWindow_->contentView()->addSubview(splitView_);
    splitView_->setFillsParent(true);
  }
  layout();
}

// Always creates all three navigation buttons, hiding the unlisted ones, so navigationButtons
// stays index-aligned with kNavigation. When none is shown the whole bar is hidden, and layout
// then gives it zero height.
void HVTabViewController::buildItemView(Tab& tab, const hv::Array& displayedNavigation) {
  tab.itemView = std::make_shared<hv::View>();
  tab.itemView->setHidden(true);
  tab.navigationBar = std::make_shared<hv::View>();
  tab.navigationBar->setBackgroundColor(options_.foregroundColor);
  bool anyShown = false;
  for (const NavigationKind& kind : kNavigation) {
    auto button = std::make_shared<hv::Button>(hv::Rect(), kind.title);
    button->setIdentifier(kind.prefix + tab.ident);
    button->setTextColor(options_.tabTextColor);
    button->setBackgroundColor(options_.foregroundColor);
    button->setFontSize(13);
    bool shown = false;
    for (const hv::Value& entry : displayedNavigation)
      if (entry.isString() && hv::equalsIgnoringCase(*entry.asString(), kind.name)) shown = true;
    button->setHidden(!shown);
    anyShown = anyShown || shown;
    // A weak capture keeps the buttons from holding the controller alive; a press after the
    // controller is gone does nothing.
    std::weak_ptr<HVTabViewController> weak = weak_from_this();
    button->setAction([weak, identifier = button->identifier()] {
      if (auto self = weak.lock()) self->navigationButtonPressed(identifier);
    });
    tab.navigationBar->addSubview(button);
    tab.navigationButtons.push_back(button);
  }
  tab.navigationBar->setHidden(!anyShown);
  tab.itemView->addSubview(tab.navigationBar);
  tab.itemView->addSubview(tab.webView);
  tabView_->addSubview(tab.itemView);

  std::weak_ptr<HVTabViewController> weak = weak_from_this();
  tab.tabButton = std::make_shared<hv::Button>();
  tab.tabButton->setIdentifier("tab_" + tab.ident);
  // The ident is captured, not the index, because indices shift as tabs close. The current index
  // is looked up at press time, and a closed tab's button does nothing.
  tab.tabButton->setAction([weak, ident = tab.ident] {
    auto self = weak.lock();
    if (!self) return;
    if (std::optional<size_t> index = self->indexOf(ident)) self->selectTab(*index);
  });
  tabBar_->addSubview(tab.tabButton);
  // closeButton stays null unless the model asks for one, and layoutTabBar and layout check for
  // that.
  if (tab.model.hasCloseButton) {
    tab.closeButton = std::make_shared<hv::Button>(hv::Rect(), "\u00D7");
    tab.closeButton->setIdentifier("close_" + tab.ident);
    tab.closeButton->setTextColor(options_.tabTextColor);
    tab.closeButton->setAction([weak, ident = tab.ident] {
      auto self = weak.lock();
      if (!self) return;
      if (std::optional<size_t> index = self->indexOf(ident)) self->closeTabFromBar(*index);
    });
    tabBar_->addSubview(tab.closeButton);
  }
}

// Returns null for an unknown name. An index out of range throws, from at().
std::shared_ptr<hv::Button> HVTabViewController::navigationButton(size_t index, const std::string& which) const {
  for (size_t k = 0; k < std::size(kNavigation); ++k)
    if (which == kNavigation[k].name) return tabs_.at(index).navigationButtons.at(k);
  return nullptr;
}

void HVTabViewController::navigationButtonPressed(const std::string& identifier) {
  // Splits at the first underscore, so "btnb_a_b" gives prefix "btnb_" and ident "a_b". Idents
  // with underscores still resolve because every prefix ends in one.
  const size_t cut = identifier.find('_');
  if (cut == std::string::npos) return;
  Tab* tab = tabWithIdent(identifier.substr(cut + 1));
  if (!tab) return;
  const std::string prefix = identifier.substr(0, cut + 1);
  if (prefix == "btnb_")
    tab->webView->goBack();
  else if (prefix == "btnf_")
    tab->webView->goForward();
  else if (prefix == "btnr_")
    tab->webView->reload();
}

// Recomputes the split's bounds from the split view's current frame and reapplies the divider
// before the panes take their frames. A pane frame that comes out empty hides the tab pane.
void HVTabViewController::layout() {
  if (!splitView_) return;
  const hv::Rect bounds = splitView_->frame();
  split_.bounds = {0, 0, bounds.width, bounds.height};
  split_.setDivider(split_.divider);
  driverView_->setFrame(split_.driverFrame());
  const hv::Rect paneFrame = split_.tabPaneFrame();
  tabPane_->setFrame(paneFrame);
  tabPane_->setHidden(paneFrame.isEmpty());

  const HVTabPaneLayout pane{{0, 0, paneFrame.width, paneFrame.height}, tabBarHidden()};
  tabBar_->setFrame(pane.tabBarFrame());
  tabBar_->setHidden(pane.tabBarHeight() == 0);
  const hv::Rect content = pane.contentFrame();
  tabView_->setFrame(content);
  const bool rtl = options_.rightToLeft();
  for (Tab& tab : tabs_) {
    tab.itemView->setFrame({0, 0, content.width, content.height});
    const bool bar = !tab.navigationBar->isHidden();
    const double barHeight = bar ? HVTabPaneLayout::kNavigationBarHeight : 0;
    // The bar takes barHeight at y = height - barHeight, and the web view takes the rest from y =
    // 0. The max keeps the web view's height at zero or more when the content is shorter than the
    // bar.
    tab.navigationBar->setFrame({0, content.height - barHeight, content.width, barHeight});
    double x = 0;
    for (const auto& button : tab.navigationButtons) {
      if (button->isHidden()) continue;
      // Right to left, shown buttons run from the right edge: with width 300 the first sits at 270
      // and the next at 240. Hidden buttons take no slot.
      const double left = rtl ? content.width - x - kNavigationButtonWidth : x;
      button->setFrame({left, 0, kNavigationButtonWidth, HVTabPaneLayout::kNavigationBarHeight});
      x += kNavigationButtonWidth;
    }
    tab.webView->setFrame({0, 0, content.width, std::max(0.0, content.height - barHeight)});
  }
  layoutTabBar();
  scheduleResizeReport();
}

void HVTabViewController::layoutTabBar() {
  if (!tabBar_) return;
  const hv::Rect bar = tabBar_->frame();
  if (tabs_.empty()) return;
  // Any earlier return leaves the buttons where they were.
  const double width = std::min(kTabWidth, bar.width / static_cast<double>(tabs_.size()));
  const bool rtl = options_.rightToLeft();
  for (size_t i = 0; i < tabs_.size(); ++i) {
    Tab& tab = tabs_[i];
    // Right to left, slot i starts i + 1 widths from the right edge: a bar 600 wide with three
    // tabs of 200 puts tab 0 at 400 and tab 1 at 200.
    const double x = rtl ? bar.width - static_cast<double>(i + 1) * width : static_cast<double>(i) * width;
    const bool focused = currentItemInFocus_ == tab.ident;
    const double closeWidth = tab.closeButton ? kCloseButtonWidth : 0;
    std::string label = tab.model.title;
    // A tab without a title shows "Loading…" while processing, then the web view's URL.
    if (label.empty()) label = tab.model.isProcessing ? "Loading\u2026" : tab.webView->url();
    tab.tabButton->setStringValue(label);
    tab.tabButton->setTextColor(options_.tabTextColor);
    tab.tabButton->setBackgroundColor(focused ? options_.foregroundColor : options_.unfocusedTabColor);
    // The slot is inset by 1 on each side and 2 at top and bottom, with room kept for the close
    // button: a slot 150 wide gives a 126-wide button when a close button is present.
    tab.tabButton->setFrame({x + 1, 2, std::max(0.0, width - 2 - closeWidth), bar.height - 4});
    if (tab.closeButton) {
      tab.closeButton->setBackgroundColor(focused ? options_.foregroundColor : options_.unfocusedTabColor);
      tab.closeButton->setFrame({x + width - 1 - closeWidth, 2, closeWidth, bar.height - 4});
    }
  }
}

// Only the last value stays; the two nudges of 10 come first so the divider actually changes
// before returning to dividerPosition_.
void HVTabViewController::relayoutDivider() {
  // Moving the divider away and back forces the panes to lay out again.
  split_.setDivider(dividerPosition_ + 10);
  split_.setDivider(dividerPosition_ - 10);
  split_.setDivider(dividerPosition_);
  layout();
}

void HVTabViewController::dragDivider(double coordinate) {
  if (!options_.allowResize || !splitView_) return;
  // The drag position is clamped by the pane position, the minimum driver percentage and the
  // screen-sized rect before it becomes the divider.
  const HVTabDividerLimits limits{split_.position, options_.minDriverSizePercentage, notchRect()};
  split_.setDivider(limits.constrain(coordinate, split_.vertical()));
  layout();
}

void HVTabViewController::scheduleResizeReport() {
  if (resizeReport_) resizeReport_->invalidate();
  std::weak_ptr<HVTabViewController> weak = weak_from_this();
  resizeReport_ = hv::RunLoop::main().scheduleTimer(kResizeReportDelay, false, [weak](hv::Timer&) {
    auto self = weak.lock();
    if (!self) return;
    std::optional<size_t> focused = self->focusedIndex();
    HVLOG_INFO("current item in focus - {}", focused ? static_cast<long>(*focused) : -1L);
    if (focused) self->event(HVTabEvent::Resized, self->tabs_[*focused].info);
  });
}
