// What the floating dock panel shows, apart from drawing it: which applications get a
// button, the panel's and the list's widths, the rows of five, the battery's and the
// network icon's state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "hv/desktop_services.h"
#include "hv/geometry.h"
#include "hv/value.h"

namespace HVDockPanelModel {

inline constexpr double kPanelHeight = 60.0;
inline constexpr double kCompactPanelWidth = 155.0;
inline constexpr size_t kAppsPerRow = 5;

struct Inputs {
  std::vector<std::string> permittedApplications{};  // name or bundle id patterns (nb::globMatches)
  std::vector<std::string> hideButAllow{};           // process identifiers as text
  bool allowSwitching = false;
  std::vector<std::string> accessibilityProcesses{};  // running accessibility process names
  bool accessibilityLockdown = false;
  hv::RunningApplication self{};
  std::vector<hv::RunningApplication> running{};  // in launch order
};

struct Layout {
  bool compact = false;                      // no list, no separator
  std::vector<hv::RunningApplication> apps;  // one button each, in order
  double listWidth = 0;
  bool scrollerShown = false;
};

// The smaller of 53 per application + 3 and 268, plus 3 per missing application below five.
double listWidth(size_t count);
Layout taskSwitcher(const Inputs& inputs);
// The buttons' rows: five applications each.
std::vector<std::vector<hv::RunningApplication>> rows(const std::vector<hv::RunningApplication>& apps);

// ---- the list's document: rows of buttons, top row first, scrolled within the panel
inline constexpr double kButtonSize = 42.0;
inline constexpr double kButtonPitch = 53.0;  // from one button to the next in a row
inline constexpr double kRowPitch = 52.0;     // a button, its dot and the gap below
inline constexpr double kListTopMargin = 8.0;
// Tall enough for every row, never shorter than the panel.
double documentHeight(size_t rowCount);
// A button's frame in the document (origin at its bottom left).
hv::Rect buttonFrame(size_t row, size_t column, double documentHeight);
// Where the first build scrolls: the document's top, 29 points past it as the desktop's
// panel asks (the scroll view keeps every offset within its range).
double initialScrollOffset(double documentHeight, double visibleHeight);

// ---- battery
struct Battery {
  bool powerSourceDetected = false;
  bool hasBattery = false;
  int32_t percentage = 0;  // last percentage shown
  bool chargingShown = false;
  double fillWidth = 0;  // of 31.0
  bool fillRed = false;
  std::string label;  // "85%"
};
// Updates the battery from the power sources' descriptions; answers whether the percentage
// changed (the bar and label are redrawn then).
bool updateBatteryStatus(Battery& battery, const std::vector<hv::Dictionary>& sources);
// {"power-source-detected", "has-battery", "power-percentage"}.
hv::Value powerPayload(const Battery& battery);

// ---- network
enum class NetworkImage { None, Ethernet, WifiWeak, WifiFair, WifiGood };
struct NetworkFacts {
  bool connected = false;
  bool wifi = false;
  int signalStrengthInDbm = 0;
  int signalStrength = 0;
  std::string name;
  bool internetAvailable = false;
};
NetworkImage networkImage(const NetworkFacts& facts);
std::string networkTooltip(const NetworkFacts& facts, NetworkImage shown);

}  // namespace HVDockPanelModel
