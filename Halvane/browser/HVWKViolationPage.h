// The page side of the violation handling in a web view of either engine: ProcessAlert is
// asked by evaluating script in the page and waiting (bounded) for the answer.
#pragma once

#include <functional>
#include <memory>

#include "browser/HVViolationHandler.h"
#include "hv/legacy_web_view.h"
#include "hv/wk_web_view.h"

class HVWKViolationPage : public HVViolationPage {
 public:
  static constexpr double kAnswerTimeout = 10;
  HVWKViolationPage(std::weak_ptr<hv::WKWebView> webView,
                    std::function<std::shared_ptr<HVProcessManager>()> processManager);
  HVWKViolationPage(std::weak_ptr<hv::LegacyWebView> webView,
                    std::function<std::shared_ptr<HVProcessManager>()> processManager);

  std::optional<bool> processAlertCallExists() override;
  std::optional<int> callProcessAlert(int32_t pid, const std::string& name, int32_t type) override;
  void disableSecurity() override;

  // The page's answer read as an integer: numbers and texts that are whole integers.
  static std::optional<int> integerAnswer(const hv::Value& value);

 private:
  // The script's value, nullopt when it threw or did not answer in time.
  std::optional<hv::Value> evaluate(const std::string& script);

  // Runs a script in the page; false when the view is gone.
  using Evaluator = std::function<bool(const std::string&, std::function<void(hv::Result<hv::Value>)>)>;
  template <class View>
  static Evaluator evaluatorFor(std::weak_ptr<View> webView) {
    return [webView](const std::string& script, std::function<void(hv::Result<hv::Value>)> completion) {
      std::shared_ptr<View> view = webView.lock();
      if (view) view->evaluateJavaScript(script, std::move(completion));
      return view != nullptr;
    };
  }

  Evaluator evaluate_;
  std::function<std::shared_ptr<HVProcessManager>()> processManager_;
};
