// The speech calls straight into the linked media code (the tests' way; the program loads
// the module instead, loader/).
#include "media_entry_points.h"

namespace hv {

std::vector<std::string> SpeechSynthesizer::availableVoices() { return media::availableVoices(); }

std::string SpeechSynthesizer::defaultVoice() { return media::defaultVoice(); }

std::unique_ptr<SpeechSynthesizer> SpeechSynthesizer::create(const std::string& voiceIdentifier) {
  return media::createSpeechSynthesizer(voiceIdentifier);
}

}  // namespace hv
