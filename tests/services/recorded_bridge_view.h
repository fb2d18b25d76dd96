// A web view for the bridge that records the scripts the page gets, and reads from them the
// callback ids of the answers handed to the page.
#pragma once

#include <string>
#include <vector>

#include "scripting/WKWebViewJavascriptBridge.h"

namespace servicestest {

struct RecordedBridgeView : WKWebViewJavascriptBridge::WebView {
  std::vector<std::string> scripts;
  void evaluateJavaScript(const std::string& script, Completion completion) override {
    scripts.push_back(script);
    if (completion) completion(std::nullopt, std::nullopt);
  }
  // The bridge answers handed to the page, by callback id, in the order they came.
  std::vector<std::string> answeredIds() const {
    std::vector<std::string> ids;
    for (const std::string& script : scripts)
      for (const std::string id : {"cb_1", "cb_2", "cb_3"})
        if (script.find("\\\"responseId\\\":\\\"" + id + "\\\"") != std::string::npos) ids.push_back(id);
    return ids;
  }
};

}  // namespace servicestest
