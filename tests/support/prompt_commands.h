// A page command through the prompt path, as the page sees it: whether the prompt was a
// command, and the text its prompt() returned once the command answered.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "hv/run_loop.h"
#include "scripting/HVPromptCommandBridge.h"
#include "support/wait_bounds.h"

namespace hvtest {

struct PromptAnswer {
  bool isCommand = false;
  std::optional<std::string> text;
};

// A command that answers later is waited for on the main loop (the test fails when it never
// answers).
inline PromptAnswer answerPrompt(HVJavaScriptAccessible& object, const HVPromptRequest& request) {
  auto reply = std::make_shared<std::optional<std::optional<std::string>>>();
  PromptAnswer answer;
  answer.isCommand = HVPromptCommandBridge::answer(
      object, request, [reply](std::optional<std::string> text) { *reply = std::move(text); });
  if (answer.isCommand && !reply->has_value() &&
      !hv::RunLoop::main().runUntil([reply] { return reply->has_value(); }, kHangGuardSeconds))
    ADD_FAILURE() << request.message << " never answered";
  if (reply->has_value()) answer.text = **reply;
  return answer;
}

}  // namespace hvtest
