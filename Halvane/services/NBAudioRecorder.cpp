/*
 * Records the default input straight into a file through an input queue. initialSetup maps the
 * format description to a stream and file type, creates the queue, checks the requested bit rate,
 * replaces any existing file with a new writer and enqueues three buffers of about half a second.
 * With a delegate, startRecording hands off to it for the start beep and soundDidFinishPlaying
 * then starts the queue; without one the queue starts at once. Each filled buffer comes back to
 * handleAudioCallback, which writes it under fileMutex_ and enqueues it again while recording
 * lasts. stopRecording stops the queue and cleanup releases it and closes the file, after which
 * startQueue does nothing.
 */
#include "services/NBAudioRecorder.h"

#include <algorithm>
#include <cmath>

#include "core/MLog.h"
#include "hv/alert.h"
#include "hv/files.h"

namespace {

// The stream a format description records as, and the file it goes into.
void mapFormat(const HVAudioFormatDescription& description, hv::AudioStreamFormat& format, hv::AudioFileType& type) {
  format.sampleRate = description.sampleRate;
  // Taken as given, including zero; only linear PCM derives frame sizes from these values below.
  format.channels = description.numberChannels;
  format.bitsPerChannel = description.bitsPerChannel;
  if (description.format == "wav") {
    format.encoding = hv::AudioEncoding::LinearPCM;
    format.isSigned = description.bitsPerChannel != 8;  // 8-bit WAVE samples are unsigned
    type = hv::AudioFileType::WAVE;
  } else if (description.format == "aiff") {
    format.encoding = hv::AudioEncoding::LinearPCM;
    format.bigEndian = true;
    type = hv::AudioFileType::AIFF;
  } else if (description.format == "mp4") {
    format.encoding = hv::AudioEncoding::AAC;
    type = hv::AudioFileType::MPEG4;
  } else if (description.format == "mp3") {
    format.encoding = hv::AudioEncoding::MP3;
    type = hv::AudioFileType::MP3;
  } else {
    // An unrecognized format name gets no encoding but still a WAVE file, and queue creation
    // decides whether it can record.
    format.encoding = hv::AudioEncoding::None;
    type = hv::AudioFileType::WAVE;
  }
  if (format.encoding == hv::AudioEncoding::LinearPCM) {
    // For example, 16-bit stereo gives 2 * 2 = 4 bytes per frame and per packet.
    format.bytesPerFrame = format.bytesPerPacket = format.bitsPerChannel / 8 * format.channels;
    format.framesPerPacket = 1;
  } else {
    // Compressed streams have no fixed sample width.
    format.bitsPerChannel = 0;
  }
}

// Success becomes 0, failure its error code; the callers below return -50 when there is no queue.
int32_t statusCode(const hv::Status& status) { return status ? 0 : static_cast<int32_t>(status.error().code); }

}  // namespace

NBAudioRecorder::NBAudioRecorder(std::string filename, HVAudioFormatDescription formatDescription)
    : filename_(std::move(filename)), formatDescription_(std::move(formatDescription)) {}

std::unique_ptr<NBAudioRecorder> NBAudioRecorder::create(const std::string& filename,
                                                         const HVAudioFormatDescription& formatDescription) {
  std::unique_ptr<NBAudioRecorder> recorder(new NBAudioRecorder(filename, formatDescription));
  if (!recorder->initialSetup()) return nullptr;
  return recorder;
}

NBAudioRecorder::~NBAudioRecorder() {
  if (isRecording_) (void)stopRecording();
  cleanup();
}

bool NBAudioRecorder::initialSetup() {
  mapFormat(formatDescription_, dataFormat_, fileType_);
  auto queue = hv::AudioDevices::shared().newInputQueue(
      dataFormat_, [this](std::shared_ptr<hv::AudioQueueBuffer> buffer) { handleAudioCallback(std::move(buffer)); });
  if (!queue) {
    hv::Alert alert;
    alert.messageText = "AudioQueueNewInput failed, unable to record at this format";
    alert.informativeText = "";
    alert.addButton("OK");
    (void)alert.runModal();
    return false;
  }
  queue_ = std::move(queue.value());
  // What the encoder makes of the stream: compressed packets of a fixed frame count.
  if (dataFormat_.encoding == hv::AudioEncoding::AAC) dataFormat_.framesPerPacket = 1024;
  if (dataFormat_.encoding == hv::AudioEncoding::MP3) dataFormat_.framesPerPacket = 1152;

  // A bit rate the encoder refuses leaves it at its own.
  uint32_t bitRate = formatDescription_.bitRate;
  if (bitRate != 0) {
    if (hv::Status set = hv::checkEncoderBitRate(dataFormat_, bitRate); !set) {
      HVLOG_ERROR("set kAudioConverterEncodeBitRate error: {}", set.error().code);
      bitRate = 0;
    }
  }

  // An old recording at the path is removed first; anything that is not a regular file is left for
  // the writer to meet.
  if (hv::files::isRegularFile(filename_)) (void)hv::files::remove(filename_);
  auto file = hv::AudioFileWriter::create(filename_, fileType_, dataFormat_, bitRate);
  if (!file) {
    HVLOG_ERROR("AudioFileCreateWithURL error: {}", file.error().code);
    return false;
  }
  audioFile_ = std::move(file.value());
  (void)hv::files::setMode(filename_, 0600);  // recordings are private

  bufferByteSize_ = calculateBufferSizeForNumberOfSeconds(0.5);
  // PCM divides the byte size by the frame size, so 88200 bytes of 16-bit stereo make 22050
  // frames; compressed formats take half a second of frames, 22050 at 44100 Hz.
  size_t frames = dataFormat_.bytesPerFrame ? bufferByteSize_ / dataFormat_.bytesPerFrame
                                            : static_cast<size_t>(dataFormat_.sampleRate * 0.5);
  for (int i = 0; i < kNumberOfBuffers; ++i) {
    auto buffer = std::make_shared<hv::AudioQueueBuffer>();
    buffer->capacityFrames = std::max<size_t>(1, frames);
    buffer->samples.reserve(buffer->capacityFrames * dataFormat_.channels);
    buffer->index = i;
    (void)queue_->enqueue(buffer);
  }
  currentPacket_ = 0;
  return true;
}

uint32_t NBAudioRecorder::calculateBufferSizeForNumberOfSeconds(double seconds) const {
  uint32_t packetSize = dataFormat_.bytesPerPacket;
  if (packetSize == 0) {
    // The encoder's largest packet: AAC carries at most 6144 bits per channel.
    packetSize = dataFormat_.encoding == hv::AudioEncoding::AAC ? 768 * dataFormat_.channels : 1441;
  }
  // For example, 16-bit stereo at 44100 Hz over 0.5 s gives 4 * 44100 * 0.5 = 88200 bytes, capped
  // at kMaxBufferBytes.
  double bytes = std::min<double>(packetSize * dataFormat_.sampleRate * seconds, kMaxBufferBytes);
  return static_cast<uint32_t>(bytes);
}

void NBAudioRecorder::startRecording() {
  if (delegate_) {
    delegate_->recordingHasStarted(*this);
    return;
  }
  startQueue();
}

void NBAudioRecorder::soundDidFinishPlaying(HVSound&, bool) { startQueue(); }

void NBAudioRecorder::startQueue() {
  if (!queue_) return;
  // Set before the start so that the first buffers back are written, not dropped.
  isRecording_ = true;
  (void)queue_->start();
}

int32_t NBAudioRecorder::pauseRecording() { return queue_ ? statusCode(queue_->pause()) : -50; }

int32_t NBAudioRecorder::continueRecording() { return queue_ ? statusCode(queue_->start()) : -50; }

int32_t NBAudioRecorder::stopRecording() {
  int32_t status = queue_ ? statusCode(queue_->stop()) : -50;
  isRecording_ = false;
  cleanup();
  return status;
}

void NBAudioRecorder::setRecordingVolume(double volume) {
  if (!queue_) return;
  if (auto set = queue_->setVolume(static_cast<float>(volume)); !set)
    HVLOG_ERROR("error setting recording volume: {}", set.error().code);
}

void NBAudioRecorder::handleAudioCallback(std::shared_ptr<hv::AudioQueueBuffer> buffer) {
  // Once recording has stopped the buffer is neither written nor enqueued, so the queue runs dry.
  if (!isRecording_) return;  // dropped, not enqueued again
  size_t frames = buffer->samples.size() / std::max<uint32_t>(1, dataFormat_.channels);
  {
    std::lock_guard lock(fileMutex_);
    if (!audioFile_) return;
    if (auto written = audioFile_->write(buffer->samples.data(), frames); !written) {
      HVLOG_ERROR("error writing packets: {}", written.error().code);
    } else {
      uint64_t total = audioFile_->framesWritten();
      uint32_t framesPerPacket = std::max<uint32_t>(1, dataFormat_.framesPerPacket);
      // Rounded up, so 2500 frames at 1024 frames per packet count as 3 packets; PCM counts each
      // frame as a packet.
      currentPacket_ = static_cast<int64_t>((total + framesPerPacket - 1) / framesPerPacket);
    }
  }
  // Checked again because a stop may have come while the buffer was being written.
  if (isRecording_ && queue_) {
    if (auto enqueued = queue_->enqueue(buffer); !enqueued)
      HVLOG_ERROR("AudioQueueEnqueueBuffer error: {}", enqueued.error().code);
  }
}

void NBAudioRecorder::cleanup() {
  // A second call, as from the destructor after stopRecording, finds no queue and returns.
  if (!queue_) return;
  queue_.reset();  // no more input callbacks after this
  // Taken after the queue is gone, so a write already in progress finishes before the file closes.
  std::lock_guard lock(fileMutex_);
  if (audioFile_) {
    if (auto closed = audioFile_->close(); !closed) HVLOG_ERROR("AudioFileClose error: {}", closed.error().description);
    audioFile_.reset();
  }
}
