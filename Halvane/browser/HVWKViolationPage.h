// The page side of the violation handling in a WK-style web view: ProcessAlert is asked by
// evaluating script in the page and waiting (bounded) for the answer.
#pragma once

#include <functional>
#include <memory>

#include "browser/HVViolationHandler.h"
#include "hv/wk_web_view.h"

class HVWKViolationPage : public HVViolationPage {
 public:
  static constexpr double kAnswerTimeout = 10;
  HVWKViolationPage(std::weak_ptr<hv::WKWebView> webView,
                    std::function<std::shared_ptr<HVProcessManager>()> processManager);

  std::optional<bool> processAlertCallExists() override;
  std::optional<int> callProcessAlert(int32_t pid, const std::string& name, int32_t type) override;
  void disableSecurity() override;

  // The page's answer read as an integer: numbers and texts that are whole integers.
  static std::optional<int> integerAnswer(const hv::Value& value);

 private:
  // The script's value, nullopt when it threw or did not answer in time.
  std::optional<hv::Value> evaluate(const std::string& script);

  std::weak_ptr<hv::WKWebView> webView_;
  std::function<std::shared_ptr<HVProcessManager>()> processManager_;
};
