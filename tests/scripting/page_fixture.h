// A page object attached to a recorded web view, with the service stand-ins recording.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "hv/bundle.h"
#include "hv/files.h"
#include "hv/run_loop.h"
#include "hv/value.h"
#include "scripting/HVJavaScriptAccessible.h"
#include "scripting/WKWebViewJavascriptBridge.h"
#include "services/HVPageServices.h"
#include "support/build_paths.h"
#include "support/page_service_stand_ins.h"

namespace pagetest {

inline constexpr const char* kAllowedFrame = "https://exam.allowed.test/page";
inline constexpr const char* kForeignFrame = "https://elsewhere.test/page";

// Makes a bundle in `dir` whose resources hold the shipped page scripts, and makes it the
// main bundle (until the test sets the main bundle path back to "").
inline void usePageScriptsBundle(const std::filesystem::path& dir) {
  const std::filesystem::path resources = dir / "Halvane.app/Contents/Resources";
  ASSERT_TRUE(hv::files::createDirectory(resources.string(), 0755, true).ok());
  for (const char* script : {"WKWebViewJSCalls.js", "WebViewJavascriptBridge.js"})
    std::filesystem::copy_file(std::filesystem::path(HV_SOURCE_DIR) / "resources/bundle" / script, resources / script);
  hv::Bundle::setMainBundlePath((dir / "Halvane.app").string());
}

// The text a dispatch script hands to the page, with the script's escapes undone.
inline std::optional<std::string> dispatchedText(const std::string& script) {
  const std::string open = "_handleMessageFromObjC('";
  const size_t start = script.find(open);
  const size_t end = script.rfind("');}");
  if (start == std::string::npos || end == std::string::npos) return std::nullopt;
  std::string out;
  for (size_t i = start + open.size(); i < end; ++i) {
    if (script[i] != '\\' || i + 1 >= end) {
      out += script[i];
      continue;
    }
    const char next = script[++i];
    switch (next) {
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 'f': out += '\f'; break;
      case 'u':
        out += script.substr(i + 1, 4) == "2028" ? "\u2028" : "\u2029";
        i += 4;
        break;
      default: out += next;
    }
  }
  return out;
}

// Records what the bridge evaluates; answers the queue fetch with `queue`.
class RecordedWebView : public WKWebViewJavascriptBridge::WebView {
 public:
  std::vector<std::string> scripts;
  std::optional<std::string> queue;

  void evaluateJavaScript(const std::string& script, Completion completion) override {
    scripts.push_back(script);
    if (completion) completion(queue, std::nullopt);
  }

  // The messages handed to the page, parsed, oldest first.
  std::vector<hv::Value> messages() const {
    std::vector<hv::Value> out;
    for (const std::string& script : scripts)
      if (auto text = dispatchedText(script))
        if (auto parsed = hv::Value::fromJSON(*text); parsed.ok()) out.push_back(*parsed);
    return out;
  }
};

class PageFixture : public ::testing::Test {
 protected:
  RecordedWebView webView;
  std::shared_ptr<HVJavaScriptAccessible> page = std::make_shared<HVJavaScriptAccessible>();

  void SetUp() override {
    HVPageServiceRecorder::shared().clear();
    page->setDomainManager([](const std::string& url) { return url.rfind("https://exam.allowed.test/", 0) == 0; });
    page->registerWithWebView(&webView);
    // The page asks for the bridge script; from then on answers reach it at once.
    page->wkBridge()->decidePolicyForNavigationAction("https://__bridge_loaded__", kAllowedFrame);
    webView.scripts.clear();
  }
  void TearDown() override { HVPageServiceRecorder::shared().clear(); }

  // A bridge request in the page's form: {"params": [{"0": a, "1": b, ...}]}.
  static hv::Value request(const hv::Array& arguments, const std::string& name = {}) {
    hv::Dictionary numbered;
    for (size_t i = 0; i < arguments.size(); ++i) numbered.set(std::to_string(i), arguments[i]);
    hv::Dictionary body{{"params", hv::Array{hv::Value(numbered)}}};
    if (!name.empty()) body.set("method", name);
    return hv::Value(body);
  }

  // Sends one page message through the bridge from `frame` and answers the messages the
  // page got back.
  std::vector<hv::Value> callBridge(const std::string& handler, const hv::Value& data,
                                    const std::string& frame = kAllowedFrame, bool wantsAnswer = true) {
    hv::Dictionary message{{"handlerName", handler}, {"data", data}};
    if (wantsAnswer) message.set("callbackId", "cb_1_1");
    return flush(hv::Value(hv::Array{hv::Value(message)}).toJSON(), frame);
  }

  std::vector<hv::Value> flush(const std::string& queueText, const std::string& frame = kAllowedFrame) {
    const size_t before = webView.scripts.size();
    page->wkBridge()->base().flushMessageQueue(queueText, frame);
    std::vector<hv::Value> out;
    for (size_t i = before; i < webView.scripts.size(); ++i)
      if (auto text = dispatchedText(webView.scripts[i]))
        if (auto parsed = hv::Value::fromJSON(*text); parsed.ok()) out.push_back(*parsed);
    return out;
  }

  static std::vector<hv::Array> calls(const std::string& method) {
    return HVPageServiceRecorder::shared().callsOf(method);
  }
};

}  // namespace pagetest
