// Audio files and audio queues.
//
// Files are written and read through GStreamer (platform/media/gst_audio_files.cpp): WAVE
// and AIFF hold linear PCM, MPEG-4 files AAC, MP3 files MPEG layer 3. Everything this
// layer hands over in memory is interleaved signed 16-bit PCM; the file writer converts
// and encodes, the file reader decodes.
//
// The queues stand between the program and the sound devices, which the desktop backend
// provides (AudioDevices): an input queue delivers captured sound in buffers on the
// device's thread; an output queue plays buffers at the real rate of the shared clock on
// the run loop that created it and hands each played buffer back there.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "hv/error.h"

namespace hv {

inline constexpr const char* kAudioErrorDomain = "AudioErrorDomain";

enum class AudioEncoding { None, LinearPCM, AAC, MP3 };
enum class AudioFileType { WAVE, AIFF, MPEG4, MP3 };

// A stream's description: for linear PCM one frame per packet and a fixed packet size;
// compressed formats have 0 bytes per packet (variable-size packets).
struct AudioStreamFormat {
  AudioEncoding encoding = AudioEncoding::None;
  double sampleRate = 0;
  uint32_t channels = 0;
  uint32_t bitsPerChannel = 0;  // 0 for compressed formats
  bool bigEndian = false;
  bool isSigned = true;  // 8-bit WAVE samples are unsigned
  uint32_t framesPerPacket = 0;
  uint32_t bytesPerPacket = 0;
  uint32_t bytesPerFrame = 0;

  bool operator==(const AudioStreamFormat&) const = default;
};

// Interleaved signed 16-bit samples.
using PcmSamples = std::vector<int16_t>;

// One audio file being written. Not thread-safe: one writer thread at a time.
class AudioFileWriter {
 public:
  virtual ~AudioFileWriter() = default;
  // Creates (replacing) the file at `path` for samples of `format`'s rate and channels;
  // `bitRate` (bits per second) sets the encoder's rate for compressed formats, 0 keeps
  // the encoder's default.
  static Result<std::unique_ptr<AudioFileWriter>> create(const std::string& path, AudioFileType type,
                                                         const AudioStreamFormat& format, uint32_t bitRate);
  virtual Status write(const int16_t* samples, size_t frames) = 0;
  // Finishes and closes the file (headers, trailers). Further writes fail.
  virtual Status close() = 0;
  virtual uint64_t framesWritten() const = 0;
};

// Copies an MPEG-4 audio file's time range into a new file without re-encoding, with
// comment metadata. The container has one comment here: the comments go into it one per
// line; the new file carries its creation time.
struct AudioExportOptions {
  double startSeconds = 0;
  std::optional<double> durationSeconds;  // none: to the end
  std::vector<std::string> comments;
};
Status exportMpeg4Audio(const std::string& source, const std::string& destination, const AudioExportOptions& options);

// One audio file opened for reading, decoded into memory when opened.
class AudioFileReader {
 public:
  virtual ~AudioFileReader() = default;
  static Result<std::unique_ptr<AudioFileReader>> open(const std::string& path);
  // The data format of the file as stored.
  virtual const AudioStreamFormat& dataFormat() const = 0;
  virtual double estimatedDuration() const = 0;
  virtual uint64_t packetCount() const = 0;
  // The largest packet in bytes (an upper bound for compressed formats).
  virtual uint32_t packetSizeUpperBound() const = 0;
  // Decodes up to `count` packets from `first` into `out` (replaced); answers the packets read.
  virtual uint32_t readPackets(int64_t first, uint32_t count, PcmSamples& out) const = 0;
};

// Validates what an audio queue can record or play: a known encoding, 1 or 2 channels, a
// positive rate, and for AAC one of the encoder's rates.
Status checkQueueFormat(const AudioStreamFormat& format);
// Whether the encoder of a recording in `format` takes `bitRate` (bits per second): AAC
// from 8000 up to 6 bits per sample and channel (at most 320000), MP3 the layer 3 rates
// from 8000 to 320000; linear PCM has no encoder and takes none.
Status checkEncoderBitRate(const AudioStreamFormat& format, uint32_t bitRate);

// ---- queues ------------------------------------------------------------------------

// A buffer that travels between a queue and its owner.
struct AudioQueueBuffer {
  PcmSamples samples;  // interleaved; its size is the content
  size_t capacityFrames = 0;
  uint32_t packetCount = 0;  // packets this buffer's samples came from
  int index = 0;             // which of the owner's buffers this is
};

// Capture: buffers enqueued by the owner are filled on the device's thread and handed to
// the callback there, which enqueues them again to go on.
class AudioInputQueue {
 public:
  using Callback = std::function<void(std::shared_ptr<AudioQueueBuffer>)>;
  virtual ~AudioInputQueue() = default;
  virtual Status enqueue(std::shared_ptr<AudioQueueBuffer> buffer) = 0;
  virtual Status start() = 0;
  virtual Status pause() = 0;
  // Stops at once; buffers not yet handed back are dropped. Fails when not started.
  virtual Status stop() = 0;
  virtual Status setVolume(float volume) = 0;
  virtual float volume() const = 0;
  virtual bool isRunning() const = 0;
};

// Playback: enqueued buffers play one after another at the clock's rate on the creating
// thread's run loop; each played buffer goes back to the callback there.
class AudioOutputQueue {
 public:
  using Callback = std::function<void(std::shared_ptr<AudioQueueBuffer>)>;
  virtual ~AudioOutputQueue() = default;
  virtual Status enqueue(std::shared_ptr<AudioQueueBuffer> buffer) = 0;
  virtual Status start() = 0;
  virtual Status pause() = 0;
  // Stops at once, dropping what was queued.
  virtual Status stop() = 0;
  virtual Status setVolume(float volume) = 0;
  // Sample frames played since the queue was created (fractions of a playing buffer count).
  virtual Result<double> currentSampleTime() const = 0;
  virtual bool isRunning() const = 0;
};

// The sound devices of the desktop, installed by the backend.
class AudioDevices {
 public:
  virtual ~AudioDevices() = default;
  static AudioDevices& shared();
  static void install(AudioDevices& devices);

  // Refuses formats checkQueueFormat() refuses and when there is no input device.
  virtual Result<std::unique_ptr<AudioInputQueue>> newInputQueue(const AudioStreamFormat& format,
                                                                 AudioInputQueue::Callback callback) = 0;
  virtual Result<std::unique_ptr<AudioOutputQueue>> newOutputQueue(const AudioStreamFormat& format,
                                                                   AudioOutputQueue::Callback callback) = 0;
};

// The output device's end of a playing queue: what reaches the speaker.
class AudioSpeaker {
 public:
  virtual ~AudioSpeaker() = default;
  virtual void played(const AudioStreamFormat& format, const PcmSamples& samples, float volume) = 0;
};

// A queue that plays at the clock's rate into `speaker` (the backends' output queue).
std::unique_ptr<AudioOutputQueue> makeClockedOutputQueue(const AudioStreamFormat& format,
                                                         AudioOutputQueue::Callback callback,
                                                         std::shared_ptr<AudioSpeaker> speaker);

}  // namespace hv
