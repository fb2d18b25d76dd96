// The parts of the audio layer every backend shares: which formats a queue takes, the
// installed devices, and an output queue that plays at the shared clock's rate.
#include <algorithm>
#include <array>
#include <deque>
#include <mutex>

#include "hv/audio.h"
#include "hv/clock.h"
#include "hv/run_loop.h"
#include "service_slot.h"

namespace hv {

namespace {
detail::ServiceSlot<AudioDevices> g_devices;
constexpr std::array<int, 12> kAacRates = {8000,  11025, 12000, 16000, 22050, 24000,
                                           32000, 44100, 48000, 64000, 88200, 96000};
}  // namespace

// Checks run in order and the first failure is returned; 44100 Hz stereo 16-bit PCM passes them
// all.
Status checkQueueFormat(const AudioStreamFormat& format) {
  auto refuse = [](const char* why) { return Status(Error{kAudioErrorDomain, 1718449215, why}); };  // 'fmt?'
  if (format.encoding == AudioEncoding::None) return refuse("unknown format");
  // The negated range also refuses any rate for which both comparisons fail.
  if (!(format.sampleRate >= 1000 && format.sampleRate <= 192000)) return refuse("unsupported sample rate");
  if (format.channels < 1 || format.channels > 2) return refuse("unsupported channel count");
  if (format.encoding == AudioEncoding::LinearPCM && format.bitsPerChannel != 8 && format.bitsPerChannel != 16)
    return refuse("unsupported sample size");
  // The rate is truncated to an int before it is looked up among the twelve AAC rates.
  if (format.encoding == AudioEncoding::AAC &&
      std::find(kAacRates.begin(), kAacRates.end(), static_cast<int>(format.sampleRate)) == kAacRates.end())
    return refuse("unsupported AAC sample rate");
  return Status::success();
}

// Only AAC and MP3 have encoders here; every other encoding, PCM included, is refused.
Status checkEncoderBitRate(const AudioStreamFormat& format, uint32_t bitRate) {
  auto refuse = [](const char* why) { return Status(Error{kAudioErrorDomain, -66682, why}); };  // invalid parameter
  if (format.encoding == AudioEncoding::AAC) {
    // Six bits per sample per channel, capped at 320000: 44100 Hz mono allows 264600, stereo is
    // capped at 320000, and 8000 Hz mono allows 48000.
    const double most = std::min(320000.0, 6.0 * format.sampleRate * format.channels);
    if (bitRate < 8000 || bitRate > most) return refuse("bit rate out of the AAC encoder's range");
    return Status::success();
  }
  if (format.encoding == AudioEncoding::MP3) {
    static constexpr std::array<uint32_t, 18> kRates = {8000,   16000,  24000,  32000,  40000,  48000,
                                                        56000,  64000,  80000,  96000,  112000, 128000,
                                                        144000, 160000, 192000, 224000, 256000, 320000};
    if (std::find(kRates.begin(), kRates.end(), bitRate) == kRates.end()) return refuse("not an MP3 bit rate");
    return Status::success();
  }
  return refuse("the format has no encoder");
}

// install() passes only the address; shared() fetches it through require.
AudioDevices& AudioDevices::shared() { return g_devices.require("AudioDevices"); }
void AudioDevices::install(AudioDevices& devices) { g_devices.set(&devices); }

namespace {

// Shared by the queue handle and its timer, so that the owner may dispose of the queue
// from inside the callback.
struct ClockedQueueState : std::enable_shared_from_this<ClockedQueueState> {
  AudioStreamFormat format;
  AudioOutputQueue::Callback callback;
  std::shared_ptr<AudioSpeaker> speaker;
  RunLoop* loop = nullptr;
  std::deque<std::shared_ptr<AudioQueueBuffer>> queued;
  std::shared_ptr<Timer> timer;
  bool running = false;
  bool disposed = false;
  float volume = 1.0f;
  double framesPlayed = 0;   // whole buffers done
  double headElapsed = 0;    // frames of the head buffer played before its current run
  double headStartedAt = 0;  // clock time its current run began

  // A frame is one sample per channel: 2048 stereo samples make 1024 frames.
  double headFrames() const { return queued.empty() ? 0 : double(queued.front()->samples.size()) / format.channels; }
  // Zero while no timer is armed, so paused time is never counted.
  double runningFrames() const {
    if (!timer || !timer->isValid()) return 0;
    return (Clock::shared().monotonic() - headStartedAt) * format.sampleRate;
  }

  // Does nothing while a timer runs, so enqueueing during playback never restarts the head; a
  // 1024-frame head with 441 frames elapsed at 44100 Hz gets a timer of about 0.0132 s.
  void scheduleHead() {
    if (!running || disposed || queued.empty() || (timer && timer->isValid())) return;
    double remaining = std::max(0.0, headFrames() - headElapsed);
    headStartedAt = Clock::shared().monotonic();
    std::weak_ptr<ClockedQueueState> weak = weak_from_this();
    // The timer captures only a weak reference, so the loop's timer never keeps the state alive.
    timer = loop->scheduleTimer(remaining / format.sampleRate, false, [weak](Timer&) {
      if (auto self = weak.lock()) self->headDone();
    });
  }

  void headDone() {
    if (disposed || queued.empty()) return;
    auto buffer = queued.front();
    queued.pop_front();
    framesPlayed += double(buffer->samples.size()) / format.channels;
    headElapsed = 0;
    timer.reset();
    if (speaker) speaker->played(format, buffer->samples, volume);
    // The next buffer is armed before the callback runs, so buffers the callback enqueues join a
    // queue that is already playing.
    scheduleHead();
    // The callback may destroy the owning queue; this reference keeps the state alive until
    // headDone returns.
    auto keepAlive = shared_from_this();
    if (callback) callback(buffer);
  }

  void halt() {
    if (timer && timer->isValid()) {
      // Folding the elapsed frames in before stopping lets start() resume mid-buffer.
      headElapsed += runningFrames();
      timer->invalidate();
    }
    timer.reset();
    running = false;
  }
};

// Buffers leave at the clock's pace, go to the speaker if one is given, then return through the
// callback.
class ClockedOutputQueue final : public AudioOutputQueue {
 public:
  ClockedOutputQueue(const AudioStreamFormat& format, Callback callback, std::shared_ptr<AudioSpeaker> speaker)
      : state_(std::make_shared<ClockedQueueState>()) {
    state_->format = format;
    state_->callback = std::move(callback);
    state_->speaker = std::move(speaker);
    // Timers go to the run loop that is current at construction.
    state_->loop = &RunLoop::current();
  }
  ~ClockedOutputQueue() override {
    state_->halt();
    // Makes a pending headDone, still reachable through a kept reference, do nothing.
    state_->disposed = true;
    state_->queued.clear();
  }

  Status enqueue(std::shared_ptr<AudioQueueBuffer> buffer) override {
    if (state_->disposed) return Error{kAudioErrorDomain, -66671, "queue disposed"};
    if (!buffer || buffer->samples.empty()) return Error{kAudioErrorDomain, -66686, "empty buffer"};
    state_->queued.push_back(std::move(buffer));
    state_->scheduleHead();
    return Status::success();
  }
  Status start() override {
    state_->running = true;
    state_->scheduleHead();
    return Status::success();
  }
  Status pause() override {
    state_->halt();
    return Status::success();
  }
  // Unlike pause(), this drops the queued buffers and the partial head; framesPlayed is kept.
  Status stop() override {
    state_->halt();
    state_->queued.clear();
    state_->headElapsed = 0;
    return Status::success();
  }
  Status setVolume(float volume) override {
    state_->volume = std::clamp(volume, 0.0f, 1.0f);
    return Status::success();
  }
  // Finished buffers plus the paused and running progress of the head: 2048 frames done and 441
  // into the head reads 2489.
  Result<double> currentSampleTime() const override {
    return state_->framesPlayed + state_->headElapsed + state_->runningFrames();
  }
  bool isRunning() const override { return state_->running; }

 private:
  std::shared_ptr<ClockedQueueState> state_;
};

}  // namespace

// Buffers advance only after start().
std::unique_ptr<AudioOutputQueue> makeClockedOutputQueue(const AudioStreamFormat& format,
                                                         AudioOutputQueue::Callback callback,
                                                         std::shared_ptr<AudioSpeaker> speaker) {
  return std::make_unique<ClockedOutputQueue>(format, std::move(callback), std::move(speaker));
}

}  // namespace hv
