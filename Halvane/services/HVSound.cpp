/*
 * Reads a whole audio file into memory once and plays it through one output queue. play starts the
 * queue with a single buffer, and the queue's buffer callback calls finish(true); stop calls
 * finish(false). finish clears the playing flag, stops the queue and tells the delegate.
 */
#include "services/HVSound.h"

std::unique_ptr<HVSound> HVSound::createWithContentsOfFile(const std::string& path) {
  auto reader = hv::AudioFileReader::open(path);
  if (!reader) return nullptr;
  std::unique_ptr<HVSound> sound(new HVSound());
  (void)(*reader)->readPackets(0, static_cast<uint32_t>((*reader)->packetCount()), sound->samples_);
  sound->format_ = (*reader)->dataFormat();
  sound->format_.encoding = hv::AudioEncoding::LinearPCM;
  // A file that opens but gives no samples still yields nullptr.
  if (sound->samples_.empty()) return nullptr;
  return sound;
}

HVSound::~HVSound() { queue_.reset(); }

bool HVSound::play() {
  // A second play while playing makes no second queue.
  if (playing_) return true;
  auto queue = hv::AudioDevices::shared().newOutputQueue(
      format_, [this](std::shared_ptr<hv::AudioQueueBuffer>) { finish(true); });
  if (!queue) return false;
  queue_ = std::move(queue.value());
  auto buffer = std::make_shared<hv::AudioQueueBuffer>();
  buffer->samples = samples_;
  // Frames are interleaved samples per channel, e.g. 88200 stereo samples make 44100 frames.
  buffer->capacityFrames = samples_.size() / format_.channels;
  if (!queue_->enqueue(buffer) || !queue_->start()) {
    queue_.reset();
    return false;
  }
  playing_ = true;
  return true;
}

void HVSound::stop() {
  if (playing_) finish(false);
}

void HVSound::finish(bool finished) {
  playing_ = false;
  if (queue_) (void)queue_->stop();
  if (delegate_) delegate_->soundDidFinishPlaying(*this, finished);
}
