// The speech synthesizer on espeak-ng. The library keeps one global state and is not
// thread-safe: every call goes through one lock. Speech is synthesised whole (fast next
// to speaking), then played through an output queue at the real rate.
#include <espeak-ng/speak_lib.h>

#include <algorithm>
#include <mutex>
#include <regex>

#include "media_entry_points.h"

namespace hv {
namespace {

// A voice identifier is this prefix plus the short voice name; availableVoices builds these and
// createSpeechSynthesizer matches against them.
constexpr const char* kVoicePrefix = "org.espeak-ng.voice.";
// One MiB of text at most, checked before the library lock is taken.
constexpr size_t kMaxTextBytes = 1 << 20;

std::mutex& libraryMutex() {
  static std::mutex mutex;
  return mutex;
}

// Starts the library once; answers its sample rate (0 when it cannot start).
int libraryRate() {
  // The static is set once even when starting fails, so a failed start is never retried; espeak
  // answers the sample rate in Hz or a negative error. Every caller holds libraryMutex() when it
  // first gets here.
  static int rate = espeak_Initialize(AUDIO_OUTPUT_SYNCHRONOUS, 0, nullptr, 0);
  return rate > 0 ? rate : 0;
}

// Points at the buffer of the synthesize call in progress; null outside it, so a stray callback
// drops its samples.
PcmSamples* g_collect = nullptr;  // under libraryMutex()

int collectSamples(short* wave, int count, espeak_EVENT*) {
  // Returning 0 tells espeak to go on; the end of synthesis comes with a null wave, which adds
  // nothing.
  if (g_collect && wave && count > 0) g_collect->insert(g_collect->end(), wave, wave + count);
  return 0;
}

struct VoiceEntry {
  std::string name;
  std::string file;
  std::string language;
};

// Each call asks the library afresh, under the lock.
std::vector<VoiceEntry> listVoices() {
  std::lock_guard lock(libraryMutex());
  std::vector<VoiceEntry> voices;
  if (!libraryRate()) return voices;
  const espeak_VOICE** list = espeak_ListVoices(nullptr);
  for (size_t i = 0; list && list[i]; ++i) {
    if (!list[i]->name || !list[i]->identifier) continue;
    std::string name = list[i]->name;
    if (name.find('.') != std::string::npos) continue;                    // the short name is what follows the last dot
    if (std::string(list[i]->identifier).rfind("mb/", 0) == 0) continue;  // needs the MBROLA synthesizer
    const char* languages = list[i]->languages;
    // espeak's languages field is a priority byte followed by a language name, so skipping one
    // byte gives the first language, e.g. "en-us".
    voices.push_back({name, list[i]->identifier, languages && *languages ? std::string(languages + 1) : ""});
  }
  return voices;
}

// The five XML special characters are escaped so spoken text cannot open or close SSML tags; the
// result is appended to out.
void escapeXml(std::string& out, const std::string& text) {
  for (char c : text) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
}

// The text as SSML: plain text escaped, each pause command a break.
std::string toSsml(const std::string& text) {
  // Matches pause commands of one to six digits: "Hi [[slnc 500]] you" becomes <speak>Hi <break
  // time="500ms"/> you</speak>; a longer number does not match and is escaped as text.
  static const std::regex pause(R"(\[\[\s*slnc\s+(\d{1,6})\s*\]\])");
  std::string out = "<speak>";
  auto begin = std::sregex_iterator(text.begin(), text.end(), pause);
  size_t at = 0;
  for (auto it = begin; it != std::sregex_iterator(); ++it) {
    escapeXml(out, text.substr(at, it->position() - at));
    out += "<break time=\"" + (*it)[1].str() + "ms\"/>";
    // at marks the end of the last match, where the next run of plain text starts.
    at = it->position() + it->length();
  }
  escapeXml(out, text.substr(at));
  out += "</speak>";
  return out;
}

class EspeakSynthesizer final : public SpeechSynthesizer {
 public:
  // voice is the identifier callers see; file is the espeak identifier handed to
  // espeak_SetVoiceByName.
  EspeakSynthesizer(std::string voice, std::string file) : voice_(std::move(voice)), file_(std::move(file)) {}
  // The output queue, whose completion callback writes speaking_ through this, is released first.
  ~EspeakSynthesizer() override { queue_.reset(); }

  const std::string& voice() const override { return voice_; }
  // Stored as given; it is clamped to the library's range at each synthesis.
  void setRate(int wordsPerMinute) override { rate_ = wordsPerMinute; }
  int rate() const override { return rate_; }

  Result<PcmSamples> synthesize(const std::string& text) override {
    if (text.size() > kMaxTextBytes) return Error{"SpeechErrorDomain", 1, "text too long"};
    std::lock_guard lock(libraryMutex());
    if (!libraryRate()) return Error{"SpeechErrorDomain", 2, "speech library not available"};
    // Voice and rate are set on every call because the library's state is global and another
    // synthesizer may have changed them since.
    if (espeak_SetVoiceByName(file_.c_str()) != EE_OK) return Error{"SpeechErrorDomain", 3, "voice not available"};
    // A rate above the library's maximum, e.g. 1000, is spoken at espeakRATE_MAXIMUM.
    espeak_SetParameter(espeakRATE, std::clamp(rate_, espeakRATE_MINIMUM, espeakRATE_MAXIMUM), 0);
    PcmSamples samples;
    // g_collect is set for the whole synthesis under the lock, so no other call's samples mix in,
    // and cleared before any return.
    g_collect = &samples;
    espeak_SetSynthCallback(collectSamples);
    std::string ssml = toSsml(text);
    // The size counts the terminating NUL; the flags mark the input as UTF-8 SSML, which toSsml
    // produces.
    espeak_ERROR result = espeak_Synth(ssml.c_str(), ssml.size() + 1, 0, POS_CHARACTER, 0,
                                       espeakCHARS_UTF8 | espeakSSML, nullptr, nullptr);
    (void)espeak_Synchronize();
    g_collect = nullptr;
    // On failure any samples collected so far are dropped.
    if (result != EE_OK) return Error{"SpeechErrorDomain", 4, "synthesis failed"};
    return samples;
  }

  // Mono 16-bit PCM at the library's rate; the rate is 0 when the library cannot start.
  AudioStreamFormat outputFormat() const override {
    AudioStreamFormat format;
    format.encoding = AudioEncoding::LinearPCM;
    {
      std::lock_guard lock(libraryMutex());
      format.sampleRate = libraryRate();
    }
    format.channels = 1;
    format.bitsPerChannel = 16;
    format.framesPerPacket = 1;
    format.bytesPerFrame = format.bytesPerPacket = 2;
    return format;
  }

  bool startSpeaking(const std::string& text) override {
    // Any earlier speech stops first, so one synthesizer never plays two utterances at once.
    stopSpeaking();
    auto samples = synthesize(text);
    // An empty result counts as a failure, like a synthesis error.
    if (!samples || samples->empty()) return false;
    auto queue = AudioDevices::shared().newOutputQueue(
        outputFormat(), [this](std::shared_ptr<AudioQueueBuffer>) { speaking_ = false; });
    if (!queue) return false;
    queue_ = std::move(queue.value());
    auto buffer = std::make_shared<AudioQueueBuffer>();
    buffer->samples = std::move(samples.value());
    // The whole utterance goes in one buffer; mono, so its frame count equals its sample count.
    buffer->capacityFrames = buffer->samples.size();
    // On a failed enqueue or start the queue is dropped and speaking_ stays false.
    if (!queue_->enqueue(buffer) || !queue_->start()) {
      queue_.reset();
      return false;
    }
    speaking_ = true;
    return true;
  }

  void stopSpeaking() override {
    // The result of stopping is ignored; speech counts as over either way.
    if (queue_) (void)queue_->stop();
    speaking_ = false;
  }

  bool isSpeaking() const override { return speaking_; }

 private:
  std::string voice_;
  std::string file_;
  int rate_ = espeakRATE_NORMAL;
  std::unique_ptr<AudioOutputQueue> queue_;
  bool speaking_ = false;
};

}  // namespace

std::vector<std::string> media::availableVoices() {
  std::vector<std::string> identifiers;
  for (const VoiceEntry& voice : listVoices()) identifiers.push_back(kVoicePrefix + voice.name);
  return identifiers;
}

// The first voice whose language is "en-us" is preferred, else the first listed; with no voices
// the answer is an empty string.
std::string media::defaultVoice() {
  auto voices = listVoices();
  for (const VoiceEntry& voice : voices)
    if (voice.language == "en-us") return kVoicePrefix + voice.name;
  return voices.empty() ? std::string() : kVoicePrefix + voices.front().name;
}

// Voices are listed afresh for each call; an unknown identifier gives nullptr.
std::unique_ptr<SpeechSynthesizer> media::createSpeechSynthesizer(const std::string& voiceIdentifier) {
  for (const VoiceEntry& voice : listVoices())
    if (kVoicePrefix + voice.name == voiceIdentifier)
      return std::make_unique<EspeakSynthesizer>(voiceIdentifier, voice.file);
  return nullptr;
}

}  // namespace hv
