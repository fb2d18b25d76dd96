// Page commands through the page's prompt(), which the page waits in: a message
// "external:<name>" with the arguments in the default text. The window's prompt handler asks
// here first and shows the text-input panel only for a prompt that is no command.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "scripting/HVPageVocabulary.h"

class HVJavaScriptAccessible;

struct HVPromptRequest {
  std::string message;
  std::string defaultText;
  // The URL of the frame that called prompt().
  std::string frameURL;
  HVPromptOrigin origin = HVPromptOrigin::MainView;
  // Closes the pop-up window the prompt came from (pop-up origins only).
  std::function<void()> closeInitiatingPopup{};
};

// A command's answer: the text the page's prompt() returns; nullopt returns null.
using HVPromptReply = std::function<void(std::optional<std::string> text)>;

class HVPromptCommandBridge {
 public:
  // Whether the prompt is a command of this window; false: it is none, or comes from a frame
  // that may not call one (show the panel), and `reply` is never called. A command's text
  // goes to `reply` once, on the main thread: at once, or for a command whose work runs off
  // the main thread once that is done, while the page waits in prompt() and the loop goes on.
  static bool answer(HVJavaScriptAccessible& object, const HVPromptRequest& request, const HVPromptReply& reply);
  // The text-input panel of a prompt that is no command: the application name as title,
  // the prompt as text, an empty field; answers what was typed.
  static std::string runTextInputPanel(const std::string& message, int32_t fullscreenWindowLevel);
  // A result written as the prompt path writes it.
  static std::optional<std::string> promptText(const HVPageResult& result, HVPromptForm form);
};
