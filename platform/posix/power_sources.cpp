// Power sources from the kernel's power-supply class: each battery is one source; mains
// power is on when an online mains or USB supply exists or a battery says it charges.
#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <map>
#include <mutex>

#include "hv/devices.h"
#include "hv/files.h"
#include "hv/run_loop.h"
#include "hv/strings.h"

namespace hv {
namespace {

// Attribute files are a line each; anything larger is not one.
constexpr uint64_t kAttributeLimit = 4096;

// Reads one attribute file of a supply folder with surrounding whitespace trimmed; any failed read
// gives nothing rather than an error.
std::optional<std::string> attribute(const std::string& folder, const char* name) {
  Result<std::string> text = files::readText(folder + "/" + name, kAttributeLimit);
  if (!text.ok()) return std::nullopt;
  return trimmed(*text);
}

// Accepts only a whole decimal integer that fills the trimmed text. "85" gives 85, while "", "85%"
// or "1.5" give nothing, as do a leading '+' and values beyond int64.
std::optional<int64_t> integerAttribute(const std::string& folder, const char* name) {
  std::optional<std::string> text = attribute(folder, name);
  if (!text || text->empty()) return std::nullopt;
  int64_t value = 0;
  auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), value);
  if (error != std::errc() || end != text->data() + text->size()) return std::nullopt;
  return value;
}

}  // namespace

// Shared state is held through a shared_ptr so the timer callback can test, through a weak_ptr,
// whether it still exists. The mutex guards observers, nextToken, last and timer; tokens start at
// 1.
struct LinuxPowerSources::State {
  std::string root;
  std::mutex mutex;
  std::map<ObserverToken, std::function<void()>> observers;
  ObserverToken nextToken = 1;
  std::vector<Dictionary> last;
  std::shared_ptr<Timer> timer;
};

LinuxPowerSources::LinuxPowerSources(std::string root) : state_(std::make_shared<State>()) {
  state_->root = std::move(root);
}

std::string LinuxPowerSources::defaultRoot() {
  // A non-empty HV_POWER_SUPPLY_ROOT overrides the kernel's folder; an empty value counts as
  // unset.
  const char* root = std::getenv("HV_POWER_SUPPLY_ROOT");
  return root && *root ? root : "/sys/class/power_supply";
}

std::vector<Dictionary> LinuxPowerSources::powerSources() const {
  Result<std::vector<std::string>> entries = files::listDirectory(state_->root);
  if (!entries.ok()) return {};
  std::vector<std::string> names = *entries;
  // Sorting fixes the battery order, so two snapshots compared in checkForChanges never differ
  // only by directory order.
  std::sort(names.begin(), names.end());

  bool mainsOnline = false;
  struct Battery {
    std::string name;
    std::optional<int64_t> capacity;
    std::string status;
  };
  std::vector<Battery> batteries;
  for (const std::string& name : names) {
    const std::string folder = state_->root + "/" + name;
    std::optional<std::string> type = attribute(folder, "type");
    if (!type) continue;
    if (*type == "Mains" || *type == "USB") {
      // A supply whose online file is missing or not a number counts as offline.
      if (integerAttribute(folder, "online") == 1) mainsOnline = true;
    } else if (*type == "Battery") {
      // Only an explicit present value of 0 skips a battery; a missing present file keeps it.
      if (integerAttribute(folder, "present") == 0) continue;
      std::optional<int64_t> capacity = integerAttribute(folder, "capacity");
      // A capacity outside 0..100 is dropped, so the description has no Current Capacity key
      // rather than a wrong one.
      if (capacity && (*capacity < 0 || *capacity > 100)) capacity.reset();
      batteries.push_back({name, capacity, attribute(folder, "status").value_or("")});
    }
  }

  std::vector<Dictionary> sources;
  for (const Battery& battery : batteries) {
    // Any online mains or USB supply puts every battery on AC power; without one, a battery's own
    // Charging or Full status does.
    const bool onMains = mainsOnline || battery.status == "Charging" || battery.status == "Full";
    Dictionary description;
    description.set("Name", battery.name);
    description.set("Type", "InternalBattery");
    description.set("Power Source State", onMains ? "AC Power" : "Battery Power");
    if (battery.capacity) description.set("Current Capacity", Value(*battery.capacity));
    sources.push_back(std::move(description));
  }
  return sources;
}

ObserverToken LinuxPowerSources::addChangeObserver(std::function<void()> observer) {
  std::lock_guard lock(state_->mutex);
  const ObserverToken token = state_->nextToken++;
  state_->observers.emplace(token, std::move(observer));
  if (!state_->timer) {
    // The first observer starts polling, and the current sources become the baseline, so the first
    // tick reports only a real change.
    state_->last = powerSources();
    std::weak_ptr<State> weak = state_;
    state_->timer = RunLoop::main().scheduleTimer(kPollInterval, true, [this, weak](Timer&) {
      // checkForChanges runs only while the State the timer was made for still exists.
      if (weak.lock()) checkForChanges();
    });
  }
  return token;
}

void LinuxPowerSources::removeChangeObserver(ObserverToken token) {
  std::lock_guard lock(state_->mutex);
  state_->observers.erase(token);
}

void LinuxPowerSources::checkForChanges() {
  std::vector<Dictionary> now = powerSources();
  std::vector<std::function<void()>> toCall;
  {
    std::lock_guard lock(state_->mutex);
    // An unchanged snapshot notifies no one and leaves last as it was.
    if (now == state_->last) return;
    state_->last = std::move(now);
    // Observers are copied out and called after the lock is released, so an observer can add or
    // remove observers without deadlocking on the non-recursive mutex.
    for (auto& [token, observer] : state_->observers) toCall.push_back(observer);
  }
  for (auto& observer : toCall) observer();
}

}  // namespace hv
