/*
 * Runs page commands sent through prompt(). answer accepts only messages "external:<name>" whose
 * name is in the page vocabulary for the prompt's path, and only from frames the page allows. It
 * splits the default text into arguments by the row's arity and calls the row. promptText turns
 * the result into the prompt's text at once, or later through answerLater when the row defers. A
 * false answer leaves the prompt to runTextInputPanel.
 */
#include "scripting/HVPromptCommandBridge.h"

#include <fmt/format.h>

#include <string_view>

#include "core/HVSettings.h"
#include "hv/alert.h"
#include "hv/bundle.h"
#include "hv/system_log.h"
#include "scripting/HVJavaScriptAccessible.h"

namespace {

constexpr std::string_view kCommandPrefix = "external:";

// The default text as the command's arguments: none, the whole text, or its "$$" pieces
// (nothing trimmed, empty pieces kept).
hv::Array promptArguments(const std::string& defaultText, int arity) {
  hv::Array arguments;
  // Arity 0 or less takes no arguments, even when the default text is not empty.
  if (arity <= 0) return arguments;
  if (arity == 1) {
    arguments.emplace_back(defaultText);
    return arguments;
  }
  size_t start = 0;
  // With arity 2 or more the count follows the text, not the arity: "a$$$$b" gives "a" (start 3),
  // "" (start 5), then "b".
  for (size_t at = defaultText.find("$$"); at != std::string::npos; at = defaultText.find("$$", start)) {
    arguments.emplace_back(defaultText.substr(start, at - start));
    start = at + 2;
  }
  arguments.emplace_back(defaultText.substr(start));
  return arguments;
}

}  // namespace

std::optional<std::string> HVPromptCommandBridge::promptText(const HVPageResult& result, HVPromptForm form) {
  using Kind = HVPageResult::Kind;
  // The empty form answers "" for every result kind, None and Deferred included.
  if (form == HVPromptForm::Empty) return std::string();
  switch (result.kind) {
    case Kind::None:
    // No result and a deferred one give nullopt, which the page's prompt() sees as null.
    case Kind::Deferred: return std::nullopt;
    case Kind::Text: return result.text;
    case Kind::Bool: return std::string(result.integer ? "1" : "0");
    case Kind::Int32:
    case Kind::Int64:
      // Integers keep their integer text except in this form: 5 becomes "5.00".
      if (form == HVPromptForm::TwoDecimals) return fmt::format("{:.2f}", static_cast<double>(result.integer));
      return std::to_string(result.integer);
    case Kind::Real: return fmt::format("{:.2f}", result.real);
    case Kind::Json:
      // Objects are written with "%@", which writes a missing one as "(null)".
      return result.json.isNull() ? "(null)" : result.json.description();
  }
  return std::nullopt;
}

bool HVPromptCommandBridge::answer(HVJavaScriptAccessible& object, const HVPromptRequest& request,
                                   const HVPromptReply& reply) {
  hv::SystemLog::write("runJavaScriptTextInputPanelWithPrompt called");
  // Prompts from a tab view are looked up on their own vocabulary path.
  const HVPagePath path = request.origin == HVPromptOrigin::TabView ? kPathTabPrompt : kPathPrompt;
  const HVPageName* row = nullptr;
  // substr clamps, so a message shorter than the prefix just fails the comparison.
  if (std::string_view(request.message).substr(0, kCommandPrefix.size()) == kCommandPrefix)
    row = HVPageNameFor(std::string_view(request.message).substr(kCommandPrefix.size()), path);
  // A prompt that is no command is the page's own question: only its size is logged.
  if (row)
    hv::SystemLog::write(fmt::format("The prompt - {}", request.message));
  else
    hv::SystemLog::write(fmt::format("The prompt - ({} bytes, no command)", request.message.size()));
  // false sends the prompt to the text-input panel, and reply is not called.
  if (!row) return false;
  if (!object.isFrameAllowed(request.frameURL)) {
    hv::SystemLog::write("The prompt came from a frame outside the allowed URLs; not a command there");
    return false;
  }
  const hv::Array arguments = promptArguments(request.defaultText, row->arity);
  HVPageCall call{object, path, arguments};
  call.origin = request.origin;
  call.closeInitiatingPopup = request.closeInitiatingPopup;
  const HVPromptForm form = row->promptForm;
  // reply is copied into the callback, so a deferred answer can come after this call returns.
  call.answerLater = [reply, form](const HVPageResult& result) { reply(promptText(result, form)); };
  const HVPageResult result = row->call(call);
  // A deferred result leaves the reply to answerLater; any other is answered now.
  if (result.kind != HVPageResult::Kind::Deferred) reply(promptText(result, form));
  return true;
}

std::string HVPromptCommandBridge::runTextInputPanel(const std::string& message, int32_t fullscreenWindowLevel) {
  hv::Alert alert;
  alert.messageText = HVSettings::settings().realAppName();
  alert.informativeText = message;
  alert.addButton(hv::Bundle::main().localizedString("OK"));
  alert.hasTextField = true;
  alert.pageDialog = true;
  // Twenty levels above the fullscreen level.
  alert.windowLevel = fullscreenWindowLevel + 20;
  alert.runModal();
  return alert.textFieldValue();
}
