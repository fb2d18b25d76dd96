/*
 * Answers the legacy view's TextToSpeech window object by dispatching each method name to
 * HVJavaScriptTextToSpeech. The exposed names are the service's page names. Each call reads at
 * most its first argument, as text or as an integer. Names with no branch here go to the service's
 * undefined-method hook.
 */
#include "scripting/HVTextToSpeechScriptObject.h"

namespace {

std::string text(const hv::Array& arguments) {
  // No argument is read as empty text.
  if (arguments.empty()) return {};
  // A first argument that is no string is passed as its description.
  return arguments[0].stringValue().value_or(arguments[0].description());
}

}  // namespace

std::vector<std::string> HVTextToSpeechScriptObject::exposedMethods() const {
  std::vector<std::string> names;
  for (const auto& [pageName, operation] : HVJavaScriptTextToSpeech::pageNames()) names.push_back(pageName);
  return names;
}

hv::Value HVTextToSpeechScriptObject::invokeMethod(const std::string& method, const hv::Array& arguments,
                                                   const hv::FrameInfo&) {
  HVJavaScriptTextToSpeech& s = *speech_;
  if (method == "IsSupported") return hv::Value(s.isSupported());
  if (method == "GetDefaultVoice") return hv::Value(s.defaultVoice());
  if (method == "GetCurrentVoice") return hv::Value(s.currentVoice());
  if (method == "GetVoices") return hv::Value(s.allVoices());
  if (method == "SetVoice") {
    std::optional<std::string> chosen = s.setVoice(text(arguments));
    return chosen ? hv::Value(*chosen) : hv::Value();
  }
  if (method == "SetSpeed") {
    // A missing speed is passed as 0.
    s.setSpeed(arguments.empty() ? 0 : static_cast<int32_t>(arguments[0].intValue()));
    return {};
  }
  if (method == "StartSpeakingText") {
    s.startSpeakingText(text(arguments));
    return {};
  }
  if (method == "StopSpeaking") {
    s.stopSpeaking();
    return {};
  }
  if (method == "IsSpeaking") return hv::Value(s.isSpeaking());
  // The hook gets the name and the argument count as text, such as "2 arguments"; the page gets an
  // empty value.
  s.invokeUndefinedMethod(method, std::to_string(arguments.size()) + " arguments");
  return {};
}
