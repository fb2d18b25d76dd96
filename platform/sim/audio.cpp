/*
 * Simulates audio devices: input queues fill buffers handed to them with a sine tone, and output
 * queues report what they play to a speaker log. One process-wide AudioState holds the tone,
 * microphone presence, live mode, the open input queues and the speaker totals under its own
 * mutex, and SimAudio reads and changes it. A queue registers itself when constructed and removes
 * itself when destroyed. Tone reaches a queue through captureInput on the caller's thread, or, if
 * live mode was on at start(), through a feeder thread that captures every 0.1 s until stop or
 * destruction. setVolume is the one place that holds both locks, taking the queue's mutex first.
 */
#include "hv/sim/audio.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <numbers>
#include <thread>

namespace hv::sim {
namespace {

class SimInputQueue;

struct AudioState {
  std::mutex mutex;
  double frequency = 440.0;
  double amplitude = 0.5;
  bool microphone = true;
  // Read only inside start(), so changing it later neither starts nor stops feeders of queues that
  // are already started.
  bool live = false;
  // Raw pointers stay valid because each queue removes itself in its destructor under the same
  // mutex.
  std::vector<SimInputQueue*> inputs;
  float lastInputVolume = 1.0f;
  SpeakerLog speaker;
};

AudioState& state() {
  static AudioState* s = new AudioState();  // lives until exit
  return *s;
}

class SimInputQueue final : public AudioInputQueue {
 public:
  // From here on captureInput reaches this queue, though capture returns at once until start()
  // runs.
  SimInputQueue(const AudioStreamFormat& format, Callback callback) : format_(format), callback_(std::move(callback)) {
    std::lock_guard lock(state().mutex);
    state().inputs.push_back(this);
  }
  ~SimInputQueue() override {
    // The feeder thread uses this object, so it is joined before the queue unregisters and is
    // destroyed.
    stopFeeder();
    std::lock_guard lock(state().mutex);
    auto& inputs = state().inputs;
    inputs.erase(std::remove(inputs.begin(), inputs.end(), this), inputs.end());
  }

  Status enqueue(std::shared_ptr<AudioQueueBuffer> buffer) override {
    // Null buffers and zero-capacity buffers are rejected with an audio-domain error.
    if (!buffer || buffer->capacityFrames == 0) return Error{kAudioErrorDomain, -66686, "bad buffer"};
    std::lock_guard lock(mutex_);
    free_.push_back(std::move(buffer));
    return Status::success();
  }
  Status start() override {
    {
      std::lock_guard lock(mutex_);
      running_ = true;
      started_ = true;
    }
    bool live;
    {
      std::lock_guard lock(state().mutex);
      live = state().live;
    }
    if (live && !feeder_.joinable()) feeder_ = std::thread([this] { feed(); });
    return Status::success();
  }
  // Buffers stay queued; while paused, capture drops the tone, and a live feeder keeps waking and
  // losing it.
  Status pause() override {
    std::lock_guard lock(mutex_);
    running_ = false;
    return Status::success();
  }
  Status stop() override {
    std::unique_lock lock(mutex_);
    // started_ stays true after pause, so stop after a pause succeeds; only a queue never started
    // reports an error.
    bool wasStarted = running_ || started_;
    running_ = false;
    stopped_ = true;
    // Queued buffers are dropped without being handed back to the owner.
    free_.clear();
    lock.unlock();
    // Runs after unlocking because feed() needs mutex_ to see stopped_; joining while holding it
    // would block both threads.
    stopFeeder();
    if (!wasStarted) return Error{kAudioErrorDomain, -66632, "queue not running"};  // never started
    return Status::success();
  }
  Status setVolume(float volume) override {
    std::lock_guard lock(mutex_);
    volume_ = volume;
    std::lock_guard global(state().mutex);
    state().lastInputVolume = volume;
    return Status::success();
  }
  float volume() const override {
    std::lock_guard lock(mutex_);
    return volume_;
  }
  bool isRunning() const override {
    std::lock_guard lock(mutex_);
    return running_;
  }

  // Hands `frames` of tone to the owner, buffer by buffer, on the calling thread.
  void capture(size_t frames, double frequency, double amplitude) {
    // phase_ carries over between calls so the sine continues smoothly: 4410 frames with five free
    // 1024-frame buffers fill four buffers and one of 314, and with fewer buffers the rest is
    // lost.
    while (frames > 0) {
      std::shared_ptr<AudioQueueBuffer> buffer;
      float volume;
      {
        std::lock_guard lock(mutex_);
        if (!running_ || free_.empty()) return;  // nobody listening: the sound is lost
        buffer = free_.front();
        free_.pop_front();
        volume = volume_;
      }
      size_t count = std::min(frames, buffer->capacityFrames);
      // Samples are interleaved, with each frame's value written to every channel.
      buffer->samples.resize(count * format_.channels);
      for (size_t i = 0; i < count; ++i) {
        // Peak is amplitude times volume times 32767: amplitude 0.5 at volume 1 peaks at 16383.
        double value =
            amplitude * volume * std::sin(2 * std::numbers::pi * frequency * double(phase_++) / format_.sampleRate);
        for (uint32_t c = 0; c < format_.channels; ++c)
          buffer->samples[i * format_.channels + c] = int16_t(value * 32767);
      }
      buffer->packetCount = static_cast<uint32_t>(count);
      frames -= count;
      // Called without mutex_ held, so the callback can enqueue the buffer again.
      callback_(buffer);
    }
  }

  const AudioStreamFormat& format() const { return format_; }

 private:
  void feed() {
    constexpr double kStep = 0.1;
    while (true) {
      {
        std::unique_lock lock(mutex_);
        // The predicate returns true once stopped_ is set, ending the thread; otherwise 0.1 s of
        // tone follows, which is 4410 frames at 44100 Hz.
        if (wake_.wait_for(lock, std::chrono::duration<double>(kStep), [&] { return stopped_; })) return;
      }
      double frequency, amplitude;
      {
        std::lock_guard lock(state().mutex);
        frequency = state().frequency;
        amplitude = state().amplitude;
      }
      capture(static_cast<size_t>(format_.sampleRate * kStep), frequency, amplitude);
    }
  }
  void stopFeeder() {
    {
      std::lock_guard lock(mutex_);
      stopped_ = true;
    }
    wake_.notify_all();
    // A thread cannot join itself, so the join is skipped when stop runs on the feeder thread.
    if (feeder_.joinable() && feeder_.get_id() != std::this_thread::get_id()) feeder_.join();
  }

  AudioStreamFormat format_;
  Callback callback_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::shared_ptr<AudioQueueBuffer>> free_;
  bool running_ = false;
  bool started_ = false;
  bool stopped_ = false;
  float volume_ = 1.0f;
  uint64_t phase_ = 0;
  std::thread feeder_;
};

class SimSpeaker final : public AudioSpeaker {
 public:
  void played(const AudioStreamFormat& format, const PcmSamples& samples, float volume) override {
    std::lock_guard lock(state().mutex);
    // Frames are samples divided by channels, with at least one channel: 2048 stereo samples give
    // 1024 frames, about 0.023 s at 44100 Hz.
    uint64_t frames = samples.size() / std::max<uint32_t>(1, format.channels);
    state().speaker.framesPlayed += frames;
    state().speaker.secondsPlayed += double(frames) / format.sampleRate;
    state().speaker.lastVolume = volume;
    state().speaker.lastSampleRate = format.sampleRate;
  }
};

class SimAudioDevices final : public AudioDevices {
 public:
  Result<std::unique_ptr<AudioInputQueue>> newInputQueue(const AudioStreamFormat& format,
                                                         AudioInputQueue::Callback callback) override {
    // The format is checked first, so a bad format is reported even when no microphone is present.
    if (auto checked = checkQueueFormat(format); !checked) return checked.error();
    {
      std::lock_guard lock(state().mutex);
      if (!state().microphone) return Error{kAudioErrorDomain, -66681, "no input device"};
    }
    std::unique_ptr<AudioInputQueue> queue = std::make_unique<SimInputQueue>(format, std::move(callback));
    return queue;
  }
  Result<std::unique_ptr<AudioOutputQueue>> newOutputQueue(const AudioStreamFormat& format,
                                                           AudioOutputQueue::Callback callback) override {
    if (auto checked = checkQueueFormat(format); !checked) return checked.error();
    return makeClockedOutputQueue(format, std::move(callback), speaker_);
  }

 private:
  // One speaker is shared by every output queue these devices create, so the log sums them all.
  std::shared_ptr<SimSpeaker> speaker_ = std::make_shared<SimSpeaker>();
};

}  // namespace

SimAudio& SimAudio::shared() {
  static SimAudio audio;
  return audio;
}

void SimAudio::setTone(double frequency, double amplitude) {
  std::lock_guard lock(state().mutex);
  state().frequency = frequency;
  // Amplitude is kept within 0 to 1; frequency is stored as given.
  state().amplitude = std::clamp(amplitude, 0.0, 1.0);
}

void SimAudio::setMicrophonePresent(bool present) {
  std::lock_guard lock(state().mutex);
  state().microphone = present;
}

void SimAudio::captureInput(double seconds) {
  std::vector<SimInputQueue*> inputs;
  double frequency, amplitude;
  {
    std::lock_guard lock(state().mutex);
    inputs = state().inputs;
    frequency = state().frequency;
    amplitude = state().amplitude;
  }
  // Works on a copy of the list, so capture runs without the state mutex; each queue gets seconds
  // times its own rate, rounded, so 0.5 s at 48000 Hz gives 24000 frames.
  for (SimInputQueue* input : inputs)
    input->capture(static_cast<size_t>(std::llround(seconds * input->format().sampleRate)), frequency, amplitude);
}

void SimAudio::setLiveInput(bool live) {
  std::lock_guard lock(state().mutex);
  state().live = live;
}

size_t SimAudio::inputQueueCount() const {
  std::lock_guard lock(state().mutex);
  return state().inputs.size();
}

float SimAudio::lastInputVolume() const {
  std::lock_guard lock(state().mutex);
  return state().lastInputVolume;
}

SpeakerLog SimAudio::speaker() const {
  std::lock_guard lock(state().mutex);
  return state().speaker;
}

// Open queues stay registered; only the settings and totals return to their defaults.
void SimAudio::reset() {
  std::lock_guard lock(state().mutex);
  state().frequency = 440.0;
  state().amplitude = 0.5;
  state().microphone = true;
  state().live = false;
  state().lastInputVolume = 1.0f;
  state().speaker = SpeakerLog{};
}

void installSimulatedAudio() {
  static SimAudioDevices* devices = new SimAudioDevices();  // lives until exit
  AudioDevices::install(*devices);
}

}  // namespace hv::sim
