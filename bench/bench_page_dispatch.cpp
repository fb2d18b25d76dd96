// Native-side cost of one page command through the vocabulary table, per path: the name
// lookup alone, then a whole prompt, legacy and bridge call (the bridge with its JSON).
#include <benchmark/benchmark.h>

#include <memory>

#include "app/HVServiceWiring.h"
#include "hv/value.h"
#include "scripting/HVJavaScriptAccessible.h"
#include "scripting/HVPageVocabulary.h"
#include "scripting/HVPromptCommandBridge.h"
#include "services/HVPageSession.h"

namespace {

constexpr const char* kFrame = "https://exam.bench.test/page";

class QuietWebView : public WKWebViewJavascriptBridge::WebView {
 public:
  void evaluateJavaScript(const std::string& script, Completion completion) override {
    benchmark::DoNotOptimize(script.data());
    if (completion) completion(std::nullopt, std::nullopt);
  }
};

// The page session the benchmark's pages share, as the program's do.
HVPageSession& benchSession() {
  static auto* session = new HVPageSession();  // lives until exit, as the program's
  return *session;
}

std::shared_ptr<HVJavaScriptAccessible> benchPage(QuietWebView* view) {
  auto page = std::make_shared<HVJavaScriptAccessible>();
  // The program's own services: SetValue keeps a value in memory, so the figures are mostly
  // the dispatch's own.
  page->setServices(HVRealPageServices(benchSession()));
  page->setDomainManager([](const std::string&) { return true; });
  if (view) {
    page->registerWithWebView(view);
    page->wkBridge()->decidePolicyForNavigationAction("https://__bridge_loaded__", kFrame);
  }
  return page;
}

void BM_NameLookup(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(HVPageNameFor("SetValue", kPathPrompt));
}
BENCHMARK(BM_NameLookup);

void BM_PromptCommand(benchmark::State& state) {
  auto page = benchPage(nullptr);
  const HVPromptRequest request{"external:SetValue", "key$$value", kFrame};
  for (auto _ : state) benchmark::DoNotOptimize(HVPromptCommandBridge::answer(*page, request));
}
BENCHMARK(BM_PromptCommand);

void BM_LegacyCall(benchmark::State& state) {
  auto page = benchPage(nullptr);
  const hv::Array arguments{"key", "value"};
  for (auto _ : state) benchmark::DoNotOptimize(page->callFromWebScript("SetValue", arguments, kFrame));
}
BENCHMARK(BM_LegacyCall);

void BM_BridgeMessage(benchmark::State& state) {
  QuietWebView view;
  auto page = benchPage(&view);
  const std::string queue =
      R"([{"handlerName":"SetValue","data":{"params":[{"0":"key","1":"value"}]},"callbackId":"cb_1_1"}])";
  for (auto _ : state) page->wkBridge()->base().flushMessageQueue(queue, kFrame);
}
BENCHMARK(BM_BridgeMessage);

}  // namespace

BENCHMARK_MAIN();
