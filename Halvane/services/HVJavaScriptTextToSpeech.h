// Reading text aloud for the page: voices, speed, start and stop, and pauses written into
// the text as silence tags. Installed on the legacy engine's window object as
// "TextToSpeech"; the page reaches each operation under the name in kPageNames.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "hv/speech.h"

class HVJavaScriptTextToSpeech {
 public:
  HVJavaScriptTextToSpeech();

  bool isSupported();
  std::string defaultVoice();
  std::string currentVoice();
  std::string allVoices();
  // The chosen short name, or none when no name of the list is available.
  std::optional<std::string> setVoice(const std::string& names);
  void setSpeed(int32_t speed);
  void startSpeakingText(const std::string& text);
  void stopSpeaking();
  bool isSpeaking() const;

  // What the bridge calls for names and calls it does not know.
  void invokeUndefinedMethod(const std::string& name, const std::string& arguments);
  void invokeDefaultMethodWithArguments(const std::string& arguments);

  // Page name -> operation name.
  static const std::vector<std::pair<std::string, std::string>>& pageNames();

  int32_t currentSpeed() const { return currentSpeed_; }
  int calculateTargetWPM() const;
  static std::string translateCommandsInText(const std::string& text);
  static std::string voiceOnly(const std::string& identifier);
  // The synthesizer of the current voice, made on first use; nullptr when none can be made.
  hv::SpeechSynthesizer* synthesizer() const;

 private:
  std::optional<std::string> fullyQualifiedVoice(const std::string& shortName) const;
  std::vector<std::string> allVoicesVoiceOnly() const;

  mutable std::unique_ptr<hv::SpeechSynthesizer> speechSynthesizer_;
  mutable bool synthesizerTried_ = false;
  int32_t currentSpeed_ = 0;
};
