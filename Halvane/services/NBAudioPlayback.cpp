/*
 * Plays one file by reading packets into three queue buffers. initialSetup opens the file, makes
 * an output queue for 16-bit PCM at the file's rate and channels, sizes the buffers for half a
 * second, and primes each by calling the refill callback directly. Whenever the queue hands a
 * buffer back, handleAudioCallbackWithBuffer refills it from currentPacket_ and enqueues it again.
 * inFlight_ marks which buffers are queued, so once the file is exhausted the queue is stopped and
 * released only after the last one has played. Progress compares the queue's sample time with the
 * file's duration.
 */
#include "services/NBAudioPlayback.h"

#include <algorithm>
#include <cmath>

#include "core/MLog.h"

namespace {

// The status as its four characters where it has them, else as a number.
std::string audioErrorString(const hv::Error& error) {
  // The bytes are taken from the highest down; a code of 1 has a zero top byte, below 32, and so
  // comes out as "1 (" plus the description.
  uint32_t code = static_cast<uint32_t>(error.code);
  std::string text;
  for (int shift = 24; shift >= 0; shift -= 8) {
    char c = static_cast<char>((code >> shift) & 0xff);
    if (c < 32 || c > 126) return std::to_string(error.code) + " (" + error.description + ")";
    text += c;
  }
  return text;
}

}  // namespace

std::unique_ptr<NBAudioPlayback> NBAudioPlayback::create(const std::string& filename) {
  std::unique_ptr<NBAudioPlayback> playback(new NBAudioPlayback(filename));
  if (!playback->initialSetup()) return nullptr;
  return playback;
}

NBAudioPlayback::~NBAudioPlayback() { cleanup(); }

bool NBAudioPlayback::initialSetup() {
  auto file = hv::AudioFileReader::open(filename_);
  if (!file) {
    HVLOG_ERROR("AudioFileOpenURL error: {}", file.error().description);
    return false;
  }
  audioFile_ = std::move(file.value());
  exactDuration_ = audioFile_->estimatedDuration();
  estimatedDurationInSeconds_ = static_cast<uint32_t>(exactDuration_);
  dataFormat_ = audioFile_->dataFormat();

  // The queue plays the decoded stream: 16-bit PCM at the file's rate and channel count.
  hv::AudioStreamFormat played = dataFormat_;
  played.encoding = hv::AudioEncoding::LinearPCM;
  played.bitsPerChannel = 16;
  auto queue = hv::AudioDevices::shared().newOutputQueue(
      played, [this](std::shared_ptr<hv::AudioQueueBuffer> buffer) { handleAudioCallbackWithBuffer(buffer); });
  if (!queue) {
    HVLOG_ERROR("AudioQueueNewOutput error: {}", audioErrorString(queue.error()));
    return false;
  }
  queue_ = std::move(queue.value());

  // Must follow the queue's creation and precede the priming loop, which sizes buffers from
  // numPacketsToRead_.
  calculateBufferSizeForNumberOfSeconds(0.5, audioFile_->packetSizeUpperBound());
  usesPacketDescriptions_ = dataFormat_.bytesPerPacket == 0 || dataFormat_.framesPerPacket == 0;

  currentPacket_ = 0;
  for (int i = 0; i < kNumberOfBuffers; ++i) {
    buffers_[i] = std::make_shared<hv::AudioQueueBuffer>();
    buffers_[i]->index = i;
    buffers_[i]->capacityFrames =
        static_cast<size_t>(numPacketsToRead_) * std::max<uint32_t>(1, dataFormat_.framesPerPacket);
    // isPlaying_ is still false here, so an empty file enqueues nothing yet is not released during
    // setup.
    handleAudioCallbackWithBuffer(buffers_[i]);
  }
  (void)queue_->setVolume(1.0f);
  return true;
}

void NBAudioPlayback::calculateBufferSizeForNumberOfSeconds(double seconds, uint32_t maxPacketSize) {
  uint32_t size;
  if (dataFormat_.framesPerPacket != 0 && seconds > 0) {
    // For example, a 4-byte packet bound at 44100 Hz with one frame per packet over 0.5 s gives
    // 88200 bytes, hence 22050 packets per read.
    size = static_cast<uint32_t>(maxPacketSize * (dataFormat_.sampleRate / dataFormat_.framesPerPacket * seconds));
  } else {
    // With a variable frame count per packet the size starts at the maximum, or the packet bound
    // if that is larger.
    size = std::max(maxPacketSize, kMaxBufferBytes);
  }
  // The cap applies only above the packet bound, so one packet always fits; small results are
  // raised to the minimum.
  if (size > kMaxBufferBytes && size > maxPacketSize) {
    size = kMaxBufferBytes;
  } else if (size < kMinBufferBytes) {
    size = kMinBufferBytes;
  }
  bufferByteSize_ = size;
  // A file with no packet bound leaves the packet count as it was instead of dividing by zero.
  if (maxPacketSize != 0) numPacketsToRead_ = size / maxPacketSize;
}

void NBAudioPlayback::handleAudioCallbackWithBuffer(const std::shared_ptr<hv::AudioQueueBuffer>& buffer) {
  if (isDone_ || !queue_) return;
  // Cleared before the refill, so a buffer that finds no more data counts as drained.
  inFlight_[buffer->index] = false;
  uint32_t packets = audioFile_->readPackets(currentPacket_, numPacketsToRead_, buffer->samples);
  if (packets > 0) {
    buffer->packetCount = packets;
    if (auto enqueued = queue_->enqueue(buffer); !enqueued) {
      HVLOG_ERROR("AudioQueueEnqueueBuffer error: {}", audioErrorString(enqueued.error()));
    } else {
      inFlight_[buffer->index] = true;
    }
    // Advances even when enqueuing fails, so those packets are skipped rather than read again.
    currentPacket_ += packets;
    return;
  }
  // The end: the file is read and every queued buffer has played.
  bool drained = std::none_of(inFlight_.begin(), inFlight_.end(), [](bool b) { return b; });
  // Only a playing queue with every buffer returned is stopped and released; later callbacks then
  // return at the isDone_ check.
  if (isPlaying_ && drained) {
    (void)queue_->stop();
    isPlaying_ = false;
    isDone_ = true;
    cleanup();
  }
}

bool NBAudioPlayback::startPlaying() {
  if (!queue_) {
    HVLOG_ERROR("Error in AudioQueueStart: {}", "queue disposed");
    return false;
  }
  if (auto started = queue_->start(); !started) {
    HVLOG_ERROR("Error in AudioQueueStart: {}", audioErrorString(started.error()));
    return false;
  }
  isPlaying_ = true;
  return true;
}

bool NBAudioPlayback::pausePlaying() {
  if (!queue_) {
    HVLOG_ERROR("Error in AudioQueuePause: {}", "queue disposed");
    return false;
  }
  if (auto paused = queue_->pause(); !paused) {
    HVLOG_ERROR("Error in AudioQueuePause: {}", audioErrorString(paused.error()));
    return false;
  }
  isPlaying_ = false;
  return true;
}

void NBAudioPlayback::stopPlaying() {
  if (!isPlaying_) return;
  (void)pausePlaying();
  currentPacket_ = 0;
}

int32_t NBAudioPlayback::currentPlayingProgress() const {
  if (!isPlaying_ || !queue_) return 100;
  auto time = queue_->currentSampleTime();
  if (!time) {
    HVLOG_ERROR("Error in AudioQueueGetCurrentTime: {}", audioErrorString(time.error()));
    return 100;
  }
  if (exactDuration_ <= 0) return 100;
  // For example, 66150 samples at 44100 Hz into a 3-second file gives 50 percent; the result is
  // clamped to 0..100.
  double percent = *time / dataFormat_.sampleRate / exactDuration_ * 100;
  return static_cast<int32_t>(std::clamp(percent, 0.0, 100.0));
}

double NBAudioPlayback::currentAudioLengthInSeconds() const {
  if (!audioFile_) {
    HVLOG_ERROR("Error in AudioFileGetProperty(getting audio length in seconds): {}", "file closed");
    return 0.0;
  }
  // For example, 431 packets of 1024 frames at 44100 Hz give about 10.0 seconds.
  return double(dataFormat_.framesPerPacket) * double(audioFile_->packetCount()) / dataFormat_.sampleRate;
}

void NBAudioPlayback::cleanup() {
  // The queue goes first, so a callback that comes late finds queue_ empty and returns before it
  // reads the file.
  queue_.reset();
  audioFile_.reset();
}
