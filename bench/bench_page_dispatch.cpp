// Native-side cost of one page command per call path (prompt, legacy, and the bridge with
// its JSON), on the program's own services wired as main() wires them and the frame checked
// by a window's URL filter as the windows wire it, against a plain
// dispatcher making the same call on the same service: a hash map from name to function,
// the arguments split or read with nlohmann-json, the frame checked, the bridge's answer
// written and escaped in one pass (and the prompt's two system-log lines, which every
// prompt writes). Alternating rounds after a warm-up; prints min / median
// / max of program / plain dispatcher per path.
//
// A round is timed by the processor time of this thread, not the wall clock: on a core it
// shares, the longer side's round would more often take in another process's whole time
// slice (milliseconds against a round of 1-3 ms), and the ratio would measure the
// scheduler.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "alternating.h"
#include "app/HVServiceWiring.h"
#include "browser/HVDomainManager.h"
#include "hv/sim/desktop.h"
#include "hv/system_log.h"
#include "hv/value.h"
#include "scripting/HVJavaScriptAccessible.h"
#include "scripting/HVPageVocabulary.h"
#include "scripting/HVPromptCommandBridge.h"

namespace {

constexpr const char* kFrame = "https://exam.bench.test/page";
constexpr int kCalls = 20000;
constexpr int kRounds = 9;

class QuietWebView : public WKWebViewJavascriptBridge::WebView {
 public:
  void evaluateJavaScript(const std::string& script, Completion completion) override {
    benchmark::DoNotOptimize(script.data());
    if (completion) completion(std::nullopt, std::nullopt);
  }
};

// The window's URL filter, with the test's host on its white list and a black list of a few
// hundred blocked domains, pages and words.
std::shared_ptr<HVDomainManager> windowFilter() {
  auto filter = std::make_shared<HVDomainManager>();
  filter->setDomainsToWhitelist({"exam.bench.test", "cdn.bench.test"});
  std::vector<std::string> black;
  for (int i = 0; i < 300; ++i)
    black.push_back(i % 10 == 1 ? "https://host" + std::to_string(i) + ".bench.test/private/*"
                                : "ads" + std::to_string(i) + ".tracker.net");
  black.push_back("*cheat*");
  filter->setDomainsToBlacklist(black);
  return filter;
}

std::shared_ptr<HVJavaScriptAccessible> benchPage(QuietWebView* view, const std::shared_ptr<HVDomainManager>& filter) {
  auto page = std::make_shared<HVJavaScriptAccessible>();
  // The frame check as a browser window wires it (HVMainWindowControllerBase::frameURLFilter).
  page->setDomainManager([weak = std::weak_ptr<HVDomainManager>(filter)](const std::string& frameURL) {
    auto self = weak.lock();
    return self && self->allowFrameURL(frameURL);
  });
  if (view) {
    page->registerWithWebView(view);
    page->wkBridge()->decidePolicyForNavigationAction("https://__bridge_loaded__", kFrame);
  }
  return page;
}

// The least a page call needs: the frame check, the name's handler, the service call.
class PlainDispatcher {
 public:
  using Handler = std::function<void(const std::string&, const std::string&)>;

  explicit PlainDispatcher(HVPageDataServices& data) {
    handlers_["SetValue"] = [&data](const std::string& key, const std::string& value) { data.setKeyValue(key, value); };
  }

  std::optional<std::string> prompt(const HVPromptRequest& request) {
    constexpr std::string_view kPrefix = "external:";
    // Every prompt leaves these two lines in the system log; their cost is log_lines.sh's row.
    hv::SystemLog::write("runJavaScriptTextInputPanelWithPrompt called");
    hv::SystemLog::write("The prompt - " + request.message);
    if (!request.message.starts_with(kPrefix) || !allowed_(request.frameURL)) return std::nullopt;
    auto found = handlers_.find(request.message.substr(kPrefix.size()));
    if (found == handlers_.end()) return std::nullopt;
    const size_t split = request.defaultText.find("$$");
    found->second(request.defaultText.substr(0, split),
                  split == std::string::npos ? std::string() : request.defaultText.substr(split + 2));
    return std::string();
  }

  void legacy(const std::string& name, const hv::Array& arguments, const std::string& frame) {
    if (!allowed_(frame)) return;
    auto found = handlers_.find(name);
    if (found == handlers_.end() || arguments.size() < 2) return;
    found->second(arguments[0].description(), arguments[1].description());
  }

  void bridge(const std::string& queue, const std::string& frame, QuietWebView& view) {
    if (!allowed_(frame)) return;
    const nlohmann::json messages = nlohmann::json::parse(queue, nullptr, false);
    if (!messages.is_array()) return;
    for (const nlohmann::json& message : messages) {
      auto found = handlers_.find(message.value("handlerName", ""));
      if (found == handlers_.end()) continue;
      const nlohmann::json& params = message["data"]["params"][0];
      found->second(params.value("0", ""), params.value("1", ""));
      const nlohmann::json answer{{"responseId", message.value("callbackId", "")}, {"responseData", nullptr}};
      view.evaluateJavaScript("WebViewJavascriptBridge._handleMessageFromObjC('" + escaped(answer.dump()) + "');", {});
    }
  }

 private:
  static std::string escaped(const std::string& json) {
    std::string out;
    out.reserve(json.size() + 8);
    for (char c : json) {
      if (c == '\\' || c == '\'' || c == '"') out += '\\';
      out += c;
    }
    return out;
  }

  std::unordered_map<std::string, Handler> handlers_;
  std::function<bool(const std::string&)> allowed_ = [](const std::string&) { return true; };
};

double threadSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

double secondsOf(const std::function<void()>& call) {
  const double start = threadSeconds();
  for (int i = 0; i < kCalls; ++i) call();
  return threadSeconds() - start;
}

struct Row {
  const char* path;
  std::vector<double> ours, plain, ratios;
};

Row measure(const char* path, const std::function<void()>& ours, const std::function<void()>& plain) {
  Row row{path, {}, {}, {}};
  (void)secondsOf(ours);  // warm-up
  (void)secondsOf(plain);
  for (int round = 0; round < kRounds; ++round) {
    double a = 0, b = 0;
    // Alternate the order so that neither side always runs on a warmer cache.
    inAlternatingOrder(
        round, [&] { a = secondsOf(ours); }, [&] { b = secondsOf(plain); });
    row.ours.push_back(a * 1e9 / kCalls);
    row.plain.push_back(b * 1e9 / kCalls);
    row.ratios.push_back(a / b);
  }
  for (auto* values : {&row.ours, &row.plain, &row.ratios}) std::sort(values->begin(), values->end());
  return row;
}

}  // namespace

int main() {
  char home[] = "/tmp/hv-bench-page-XXXXXX";
  if (!mkdtemp(home)) return 1;
  setenv("HOME", home, 1);
  // The program's services, wired as its main() wires them.
  hv::installSimulatedDesktopServices();
  HVWireServices();

  const auto filter = windowFilter();
  auto promptPage = benchPage(nullptr, filter);
  auto legacyPage = benchPage(nullptr, filter);
  QuietWebView view, plainView;
  auto bridgePage = benchPage(&view, filter);
  PlainDispatcher plain(*promptPage->services().data);

  const HVPromptRequest request{"external:SetValue", "key$$value", kFrame};
  const hv::Array arguments{"key", "value"};
  const std::string queue =
      R"([{"handlerName":"SetValue","data":{"params":[{"0":"key","1":"value"}]},"callbackId":"cb_1_1"}])";

  // The command answers at once: its text is taken as the page's would be.
  std::optional<std::string> answered;
  const HVPromptReply reply = [&answered](std::optional<std::string> text) { answered = std::move(text); };
  std::vector<Row> rows;
  rows.push_back(measure(
      "prompt",
      [&] {
        benchmark::DoNotOptimize(HVPromptCommandBridge::answer(*promptPage, request, reply));
        benchmark::DoNotOptimize(answered);
      },
      [&] { benchmark::DoNotOptimize(plain.prompt(request)); }));
  rows.push_back(measure(
      "legacy", [&] { benchmark::DoNotOptimize(legacyPage->callFromWebScript("SetValue", arguments, kFrame)); },
      [&] { plain.legacy("SetValue", arguments, kFrame); }));
  rows.push_back(measure(
      "bridge", [&] { bridgePage->wkBridge()->base().flushMessageQueue(queue, kFrame); },
      [&] { plain.bridge(queue, kFrame, plainView); }));

  std::printf("%-22s %9s %9s %9s   (SetValue, %d calls a round, %d rounds, thread processor time, %ld cores)\n",
              "page call, ns", "min", "median", "max", kCalls, kRounds, sysconf(_SC_NPROCESSORS_ONLN));
  for (const Row& row : rows) {
    const std::string ours = std::string(row.path) + ", program";
    const std::string peer = std::string(row.path) + ", plain";
    const std::string ratio = std::string(row.path) + ", ratio";
    std::printf("%-22s %9.0f %9.0f %9.0f\n", ours.c_str(), row.ours.front(), row.ours[kRounds / 2], row.ours.back());
    std::printf("%-22s %9.0f %9.0f %9.0f\n", peer.c_str(), row.plain.front(), row.plain[kRounds / 2], row.plain.back());
    std::printf("%-22s %9.2f %9.2f %9.2f\n", ratio.c_str(), row.ratios.front(), row.ratios[kRounds / 2],
                row.ratios.back());
  }
  for (const Row& row : rows)
    std::printf("SUMMARY|page call, %s path|%.2f|%.2f|%.2f|<= 3|plain dispatcher\n", row.path, row.ratios.front(),
                row.ratios[kRounds / 2], row.ratios.back());
  std::filesystem::remove_all(home);
  return 0;
}
