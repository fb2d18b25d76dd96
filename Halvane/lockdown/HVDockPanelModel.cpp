/*
 * Computes what the floating dock panel shows, without drawing anything. taskSwitcher filters the
 * running applications into an ordered button list with the list's width. rows splits that list
 * into rows of five, and documentHeight, buttonFrame and initialScrollOffset place those rows in
 * the scrolled list's document. updateBatteryStatus folds the power sources into a Battery,
 * redrawing its bar and label only when the percentage changes, and powerPayload turns that
 * Battery into the page's dictionary. networkImage picks the icon from the network facts, and
 * networkTooltip describes those facts for the icon chosen.
 */
#include "lockdown/HVDockPanelModel.h"

#include <fmt/format.h>

#include <algorithm>

#include "core/MLog.h"
#include "core/NBStringExtensions.h"

namespace HVDockPanelModel {

namespace {

// Exact, case-sensitive match by linear search; used for accessibility process names and hidden
// names.
bool contains(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace

// Worked numbers: 3 apps give min(162, 268) + 3·2 = 168; 5 apps give exactly 268; 7 apps are
// capped at 268; 0 apps give 3 + 15 = 18.
double listWidth(size_t count) {
  double width = std::min(53.0 * static_cast<double>(count) + 3.0, 268.0);
  if (count < kAppsPerRow) width += 3.0 * static_cast<double>(kAppsPerRow - count);
  return width;
}

Layout taskSwitcher(const Inputs& in) {
  Layout layout;
  // Hidden-but-allowed processes by name, for those that run as named applications.
  std::vector<std::string> hiddenNames;
  // Each hide-but-allow entry is compared as text with every running pid, so an entry matching no
  // running process adds nothing. Because hiding then goes by name, every running process with a
  // hidden process's name is left out.
  for (const std::string& pidText : in.hideButAllow)
    for (const hv::RunningApplication& app : in.running)
      if (std::to_string(app.pid) == pidText && !app.name.empty()) hiddenNames.push_back(app.name);

  // Without switching, a list is built only when accessibility lockdown is off and some
  // accessibility process runs; otherwise the panel is compact with no apps and a zero list width.
  if (!in.allowSwitching && (in.accessibilityLockdown || in.accessibilityProcesses.empty())) {
    layout.compact = true;
    return layout;
  }
  // The browser itself comes first when switching is allowed, and listed() then keeps its pid from
  // being added a second time.
  if (in.allowSwitching) layout.apps.push_back(in.self);
  auto listed = [&](int pid) {
    return std::any_of(layout.apps.begin(), layout.apps.end(), [&](const auto& a) { return a.pid == pid; });
  };
  for (const hv::RunningApplication& app : in.running) {
    // Only applications the Dock would show, each once.
    if (app.name.empty() || listed(app.pid)) continue;
    const bool accessibility = contains(in.accessibilityProcesses, app.name);
    // Without switching the list holds only accessibility processes; no permission pattern or
    // hidden-name check applies to them.
    if (!in.allowSwitching) {
      if (!accessibility) continue;
      HVLOG_INFO("Accessibility-only panel - PID: {}, App Name: {}", app.pid, app.name);
    } else {
      if (in.accessibilityLockdown && accessibility) continue;
      // An app is permitted if any pattern matches either its name or its bundle identifier; an
      // empty pattern list permits nothing.
      const bool permitted = std::any_of(
          in.permittedApplications.begin(), in.permittedApplications.end(), [&](const std::string& pattern) {
            return nb::globMatches(pattern, app.name) || nb::globMatches(pattern, app.bundleIdentifier);
          });
      if (!permitted || contains(hiddenNames, app.name)) continue;
    }
    HVLOG_INFO("PID: {}, App Name: {}", app.pid, app.name);
    layout.apps.push_back(app);
  }
  layout.listWidth = listWidth(layout.apps.size());
  // For example, six apps give two rows and show the scroller; five fit one row and do not.
  layout.scrollerShown = layout.apps.size() > kAppsPerRow;
  return layout;
}

// Seven apps give rows of 5 and 2; an empty list gives no rows.
std::vector<std::vector<hv::RunningApplication>> rows(const std::vector<hv::RunningApplication>& apps) {
  std::vector<std::vector<hv::RunningApplication>> result;
  for (size_t i = 0; i < apps.size(); ++i) {
    if (i % kAppsPerRow == 0) result.emplace_back();
    result.back().push_back(apps[i]);
  }
  return result;
}

// One row gives 8 + 52 = 60, the panel's height; two rows give 112; zero rows still give 60.
double documentHeight(size_t rowCount) {
  return std::max(kPanelHeight, kListTopMargin + static_cast<double>(rowCount) * kRowPitch);
}

// With a document height of 112, row 0 sits at y = 112 − 8 − 42 = 62 and row 1 at y = 10. Column 4
// starts at x = 3 + 212 = 215.
hv::Rect buttonFrame(size_t row, size_t column, double documentHeight) {
  return hv::Rect{3.0 + static_cast<double>(column) * kButtonPitch,
                  documentHeight - kListTopMargin - kButtonSize - static_cast<double>(row) * kRowPitch, kButtonSize,
                  kButtonSize};
}

// For example, a document of 112 in a 60-high view gives 112 − 60 + 29 = 81.
double initialScrollOffset(double documentHeight, double visibleHeight) {
  return documentHeight - visibleHeight + 29.0;
}

// ---- battery

namespace {

// 50% fills 15.5 of the 31-point bar; the bar turns red only from 9% down.
void drawCharge(Battery& battery, int32_t percentage) {
  battery.fillWidth = percentage / 100.0 * 31.0;
  battery.fillRed = percentage < 10;
  battery.label = fmt::format("{}%", percentage);
}

}  // namespace

// Both flags are cleared at the start of every call, so they describe only the sources passed this
// time.
bool updateBatteryStatus(Battery& battery, const std::vector<hv::Dictionary>& sources) {
  battery.powerSourceDetected = false;
  battery.hasBattery = false;
  // With no sources, the machine is reported as powered without a battery at 100%. The result is
  // true only if the previous percentage was something else.
  if (sources.empty()) {
    battery.powerSourceDetected = true;
    const bool changed = battery.percentage != 100;
    battery.percentage = 100;
    battery.chargingShown = false;
    drawCharge(battery, 100);
    return changed;
  }
  battery.hasBattery = true;
  bool changed = false;
  for (const hv::Dictionary& source : sources) {
    std::string chargingText;
    std::string sourceText;
    const std::optional<std::string> state = source.get("Power Source State").stringValue();
    // States other than these two leave chargingShown as it was. Only AC Power sets
    // powerSourceDetected.
    if (state == "Battery Power") {
      battery.chargingShown = false;
      chargingText = "System is Not Charging";
      sourceText = "Battery";
    } else if (state == "AC Power") {
      battery.chargingShown = true;
      battery.powerSourceDetected = true;
      chargingText = "System is Charging";
      sourceText = "AC Power";
    }
    // A source without a charge leaves the bar as it was.
    const hv::Value& capacity = source.get("Current Capacity");
    if (capacity.isNull()) continue;
    // Capacities are clamped to 0–100, so 130 shows as 100 and −5 as 0. With several sources, the
    // last one whose percentage differs from the shown one wins.
    const auto percentage = static_cast<int32_t>(std::clamp<int64_t>(capacity.intValue(), 0, 100));
    // The return value tracks only the percentage: a change in charging state alone still yields
    // false.
    if (percentage == battery.percentage) continue;
    battery.percentage = percentage;
    changed = true;
    HVLOG_INFO("Battery Percentage: {}, Charging Status: {}, Power Source: {}", percentage, chargingText, sourceText);
    drawCharge(battery, percentage);
  }
  return changed;
}

hv::Value powerPayload(const Battery& battery) {
  hv::Dictionary payload;
  payload.set("power-source-detected", hv::Value(battery.powerSourceDetected));
  payload.set("has-battery", hv::Value(battery.hasBattery));
  // The percentage is sent as text, while the two flags are sent as booleans.
  payload.set("power-percentage", std::to_string(battery.percentage));
  return hv::Value(std::move(payload));
}

// ---- network

NetworkImage networkImage(const NetworkFacts& facts) {
  if (!facts.connected) return NetworkImage::None;
  if (!facts.wifi) return NetworkImage::Ethernet;
  // For example, −90 dBm gives WifiWeak, −85 gives WifiFair, and −80 gives WifiGood. A
  // disconnected network gives None whatever its wifi flag.
  if (facts.signalStrengthInDbm < -89) return NetworkImage::WifiWeak;
  if (facts.signalStrengthInDbm < -80) return NetworkImage::WifiFair;
  return NetworkImage::WifiGood;
}

std::string networkTooltip(const NetworkFacts& facts, NetworkImage shown) {
  // The type follows the icon shown rather than the facts, so any Wi-Fi level reads "Wi-Fi".
  const char* type = shown == NetworkImage::Ethernet ? "Ethernet" : shown == NetworkImage::None ? "None" : "Wi-Fi";
  std::string tooltip =
      fmt::format("Network Name: {}\nNetwork Type: {}\nInternet Available: {}",
                  facts.name.empty() ? "Not Connected" : facts.name, type, facts.internetAvailable ? "Yes" : "No");
  // Only Wi-Fi icons add a signal line, and it uses the signalStrength field rather than the dBm
  // value.
  if (shown != NetworkImage::Ethernet && shown != NetworkImage::None)
    tooltip += fmt::format("\nSignal Strength: {}", facts.signalStrength);
  return tooltip;
}

}  // namespace HVDockPanelModel
