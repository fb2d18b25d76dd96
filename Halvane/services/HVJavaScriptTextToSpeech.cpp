/*
 * Carries out the page's speech calls on a platform synthesizer that is made on first use and
 * replaced by `setVoice`. Voices reach the page by short name, the part after the last dot, and
 * `fullyQualifiedVoice` maps a short name back to a full identifier. The stored speed is either a
 * step from -10 to 10 or a rate from 50 to 500 words per minute, and `calculateTargetWPM` turns it
 * into a rate when speech starts. Text is cut to a size limit and passed through
 * `translateCommandsInText` before it is spoken.
 */
#include "services/HVJavaScriptTextToSpeech.h"

#include <cmath>

#include "core/MLog.h"
#include "hv/strings.h"

namespace {
// Page text longer than this is not read (a page passing megabytes is a fault).
constexpr size_t kMaxSpokenBytes = 256 * 1024;
}  // namespace

HVJavaScriptTextToSpeech::HVJavaScriptTextToSpeech() = default;

// Made on the first call that needs it: every browser window has this object, and the
// speech library is loaded only for a page that speaks.
hv::SpeechSynthesizer* HVJavaScriptTextToSpeech::synthesizer() const {
  // Creation is tried once. After a failure, calls return nullptr without trying again until
  // `setVoice` makes a new synthesizer.
  if (!synthesizerTried_) {
    synthesizerTried_ = true;
    speechSynthesizer_ = hv::SpeechSynthesizer::create(hv::SpeechSynthesizer::defaultVoice());
    if (!speechSynthesizer_) HVLOG_ERROR("Exception: {}", "no speech synthesizer");
  }
  return speechSynthesizer_.get();
}

const std::vector<std::pair<std::string, std::string>>& HVJavaScriptTextToSpeech::pageNames() {
  static const std::vector<std::pair<std::string, std::string>> names = {
      {"IsSupported", "isSupported"},
      {"GetDefaultVoice", "defaultVoice"},
      {"GetCurrentVoice", "currentVoice"},
      {"GetVoices", "allVoices"},
      {"SetVoice", "setVoice:"},
      {"SetSpeed", "setSpeed:"},
      {"StartSpeakingText", "startSpeakingText:"},
      {"StopSpeaking", "stopSpeaking"},
      {"IsSpeaking", "isSpeaking"},
  };
  return names;
}

// "a.b.Name" gives "Name"; a name with no dot is returned unchanged.
std::string HVJavaScriptTextToSpeech::voiceOnly(const std::string& identifier) {
  size_t dot = identifier.rfind('.');
  return dot == std::string::npos ? identifier : identifier.substr(dot + 1);
}

// This reports true even when no synthesizer can be made.
bool HVJavaScriptTextToSpeech::isSupported() {
  HVLOG_INFO("TextToSpeech.IsSupported called..");
  return true;
}

std::string HVJavaScriptTextToSpeech::defaultVoice() {
  HVLOG_INFO("TextToSpeech.DefaultVoice called..");
  // Reads the platform default without making a synthesizer.
  return voiceOnly(hv::SpeechSynthesizer::defaultVoice());
}

std::string HVJavaScriptTextToSpeech::currentVoice() {
  // This may make the synthesizer; if there is none, the voice is empty.
  hv::SpeechSynthesizer* synthesizer = this->synthesizer();
  std::string voice = synthesizer ? synthesizer->voice() : std::string();
  HVLOG_INFO("TextToSpeech.CurrentVoice called (voice is '{}'..", voice);
  return voiceOnly(voice);
}

std::vector<std::string> HVJavaScriptTextToSpeech::allVoicesVoiceOnly() const {
  std::vector<std::string> names;
  // Two identifiers with the same last part give the same short name twice.
  for (const std::string& voice : hv::SpeechSynthesizer::availableVoices()) names.push_back(voiceOnly(voice));
  return names;
}

std::string HVJavaScriptTextToSpeech::allVoices() {
  std::string joined;
  // Names are joined with bare commas, as in "A,B,C"; the result is empty when there are no
  // voices.
  for (const std::string& name : allVoicesVoiceOnly()) joined += (joined.empty() ? "" : ",") + name;
  return joined;
}

std::optional<std::string> HVJavaScriptTextToSpeech::fullyQualifiedVoice(const std::string& shortName) const {
  // An exact short name first; else the first identifier containing the text.
  auto voices = hv::SpeechSynthesizer::availableVoices();
  for (const std::string& voice : voices)
    if (voiceOnly(voice) == shortName) return voice;
  // The fallback matches anywhere in the full identifier, so "Al" takes the first identifier
  // containing "Al".
  for (const std::string& voice : voices)
    if (voice.find(shortName) != std::string::npos) return voice;
  return std::nullopt;
}

std::optional<std::string> HVJavaScriptTextToSpeech::setVoice(const std::string& names) {
  auto available = allVoicesVoiceOnly();
  std::optional<std::string> chosen;
  size_t at = 0;
  // Parts are tried in order and the first available one wins: with "X, Alex ,Y" and X missing,
  // the trimmed "Alex" is chosen.
  while (!chosen && at <= names.size()) {
    size_t comma = names.find(',', at);
    std::string part = hv::trimmed(names.substr(at, comma == std::string::npos ? std::string::npos : comma - at));
    if (std::find(available.begin(), available.end(), part) != available.end()) chosen = part;
    if (comma == std::string::npos) break;
    at = comma + 1;
  }
  if (!chosen) return std::nullopt;
  // Speech in progress is stopped before the synthesizer is replaced.
  if (speechSynthesizer_ && speechSynthesizer_->isSpeaking()) speechSynthesizer_->stopSpeaking();
  auto identifier = fullyQualifiedVoice(*chosen);
  auto made = identifier ? hv::SpeechSynthesizer::create(*identifier) : nullptr;
  // If the chosen voice cannot be made, the default voice is used. The flag below stops
  // `synthesizer()` from retrying, even if this gives nullptr.
  speechSynthesizer_ = made ? std::move(made) : hv::SpeechSynthesizer::create(hv::SpeechSynthesizer::defaultVoice());
  synthesizerTried_ = true;
  return chosen;
}

void HVJavaScriptTextToSpeech::setSpeed(int32_t speed) {
  // The speed is kept in one of two ranges. For example, -15 becomes -10, 30 becomes 50, and 600
  // becomes 500.
  if (speed < -10) {
    currentSpeed_ = -10;
  } else if (speed <= 10) {
    currentSpeed_ = speed;
  } else if (speed < 50) {
    currentSpeed_ = 50;
  } else if (speed <= 500) {
    currentSpeed_ = speed;
  } else {
    currentSpeed_ = 500;
  }
}

int HVJavaScriptTextToSpeech::calculateTargetWPM() const {
  // Values outside the step range are already words per minute.
  if (currentSpeed_ < -10 || currentSpeed_ > 10) return currentSpeed_;
  // Each step scales 180 wpm by the same factor. Step 0 gives 180, step 10 gives about 500, and
  // step -10 gives 180 / 2.778 ≈ 65.
  long wpm = std::lround(180.0 * std::pow(1.10756634325, currentSpeed_));
  return static_cast<int>(std::clamp(wpm, 50L, 500L));
}

// Text is copied, each silence tag becomes a pause command, other tags are dropped. A tag
// spans "<" to the next ">" only, so the text after an unknown tag is still spoken.
std::string HVJavaScriptTextToSpeech::translateCommandsInText(const std::string& text) {
  static constexpr std::string_view kBlanks = " \t\r\n";
  std::string out;
  size_t at = 0;
  while (at < text.size()) {
    // Blanks are skipped at the start of each segment, after a tag too, so "Hi <silence msec=500>
    // there" gives "Hi [[slnc 500]]there".
    at = std::min(text.size(), text.find_first_not_of(kBlanks, at));
    size_t open = text.find('<', at);
    out += text.substr(at, open == std::string::npos ? std::string::npos : open - at);
    if (open == std::string::npos) break;
    size_t close = text.find('>', open + 1);
    std::string_view inner =
        std::string_view(text).substr(open + 1, close == std::string::npos ? std::string::npos : close - open - 1);
    // A '<' with no closing '>' drops the rest of the text.
    at = close == std::string::npos ? text.size() : close + 1;

    inner = hv::trimmedView(inner, kBlanks);
    size_t blank = inner.find_first_of(kBlanks);
    if (blank == std::string_view::npos) continue;
    std::string_view tag = inner.substr(0, blank);
    std::string_view rest = hv::trimmedView(inner.substr(blank), kBlanks);
    size_t equals = rest.find('=');
    // A tag with no attribute, such as "<b>", or one whose text after the name begins with '=', is
    // dropped.
    if (equals == std::string_view::npos || equals == 0) continue;
    // Quotes are stripped, so msec="500" gives 500.
    std::string_view value = hv::trimmedView(hv::trimmedView(rest.substr(equals + 1), kBlanks), "\"'");
    // Only a "silence" tag, in any case, gives a pause; its attribute name is not checked.
    if (!value.empty() && hv::equalsIgnoringCase(tag, "silence")) out += "[[slnc " + std::string(value) + "]]";
  }
  return out;
}

void HVJavaScriptTextToSpeech::startSpeakingText(const std::string& text) {
  if (!synthesizer()) return;
  // Text over the limit is logged and not spoken, and any speech already playing goes on.
  if (text.size() > kMaxSpokenBytes) {
    HVLOG_ERROR("TextToSpeech: text of {} bytes not spoken", text.size());
    return;
  }
  std::string translated = translateCommandsInText(text);
  // The rate is set at each start, so a `setSpeed` takes effect on the next text.
  speechSynthesizer_->setRate(calculateTargetWPM());
  if (speechSynthesizer_->isSpeaking()) speechSynthesizer_->stopSpeaking();
  (void)speechSynthesizer_->startSpeaking(translated);
}

void HVJavaScriptTextToSpeech::stopSpeaking() {
  // This does not make a synthesizer.
  if (speechSynthesizer_) speechSynthesizer_->stopSpeaking();
}

// This does not make a synthesizer.
bool HVJavaScriptTextToSpeech::isSpeaking() const { return speechSynthesizer_ && speechSynthesizer_->isSpeaking(); }

void HVJavaScriptTextToSpeech::invokeUndefinedMethod(const std::string& name, const std::string& arguments) {
  // These bridge fallbacks only log.
  HVLOG_INFO("{} - invokeUndefinedMethod: '{}' args: '{}'", "HVJavaScriptTextToSpeech", name, arguments);
}

void HVJavaScriptTextToSpeech::invokeDefaultMethodWithArguments(const std::string& arguments) {
  HVLOG_INFO("{} - invokeDefaultMethodWithArguments: args: '{}'", "HVJavaScriptTextToSpeech", arguments);
}
