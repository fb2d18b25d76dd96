// Synchronous page commands through the page's prompt(): a message "external:<name>" with
// the arguments in the default text. The window's prompt handler asks here first and shows
// the text-input panel only for a prompt that is no command.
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

struct HVPromptAnswer {
  // false: no command of this window (or a frame that may not call one); show the panel.
  bool isCommand = false;
  // The text the page's prompt() returns; nullopt returns null.
  std::optional<std::string> text;
};

class HVPromptCommandBridge {
 public:
  static HVPromptAnswer answer(HVJavaScriptAccessible& object, const HVPromptRequest& request);
  // The text-input panel of a prompt that is no command: the application name as title,
  // the prompt as text, an empty field; answers what was typed.
  static std::string runTextInputPanel(const std::string& message, int32_t fullscreenWindowLevel);
  // A result written as the prompt path writes it.
  static std::optional<std::string> promptText(const HVPageResult& result, HVPromptForm form);
};
