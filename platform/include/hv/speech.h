// The speech synthesizer (espeak-ng underneath, with its own voices). Text is spoken
// through the desktop's sound output (AudioDevices) on the run loop that started it.
// Inside the text, "[[slnc N]]" is a pause of N milliseconds; everything else is read as
// plain text.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "hv/audio.h"
#include "hv/error.h"

namespace hv {

class SpeechSynthesizer {
 public:
  // Dotted identifiers ("org.espeak-ng.voice.English (America)"), in the library's order.
  static std::vector<std::string> availableVoices();
  static std::string defaultVoice();
  // nullptr when the voice is not installed or the library cannot start.
  static std::unique_ptr<SpeechSynthesizer> create(const std::string& voiceIdentifier);

  virtual ~SpeechSynthesizer() = default;
  virtual const std::string& voice() const = 0;
  // Words per minute.
  virtual void setRate(int wordsPerMinute) = 0;
  virtual int rate() const = 0;
  // Starts speaking (stopping what is spoken now); answers false when nothing can be said.
  virtual bool startSpeaking(const std::string& text) = 0;
  virtual void stopSpeaking() = 0;
  virtual bool isSpeaking() const = 0;
  // The audio the text becomes, without playing it (mono, 16-bit), and its format.
  virtual Result<PcmSamples> synthesize(const std::string& text) = 0;
  virtual AudioStreamFormat outputFormat() const = 0;
};

}  // namespace hv
