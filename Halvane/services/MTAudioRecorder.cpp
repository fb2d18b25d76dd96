/*
 * Records the default audio input into a file whose type and stream format come from a format
 * description, through an input queue that cycles three buffers through captureOutput. Nothing is
 * written until recording_ is set: without a delegate startRecording sets it at once, and with one
 * it turns true only when both the session's start notification and the end of the start beep have
 * arrived, in either order. captureOutput runs on the capture thread. It opens the writer at the
 * first buffer that finds recording_ set and writes each buffer while it stays set. The first
 * buffer after recording_ clears closes the file and, for MPEG-4, re-exports it under a new name.
 * fileMutex_ guards the writer, the path and the time range between that thread and callers.
 */
#include "services/MTAudioRecorder.h"

#include <fmt/format.h>

#include "core/MLog.h"
#include "hv/alert.h"
#include "hv/clock.h"
#include "hv/date_format.h"
#include "hv/files.h"
#include "hv/run_loop.h"
#include "hv/url.h"
#include "services/ServiceText.h"

namespace {

// Each capture buffer holds a tenth of a second, which also bounds how late a stop is seen, since
// only the next buffer closes the file.
constexpr double kCaptureBufferSeconds = 0.1;

void showFailure(const std::string& message) {
  hv::Alert alert;
  alert.messageText = message;
  alert.addButton("Bummers");
  (void)alert.runModal();
}

}  // namespace

MTAudioRecorder::MTAudioRecorder(std::string filename, HVAudioFormatDescription formatDescription)
    : outputFile_(std::move(filename)), outputFormatDiscription_(std::move(formatDescription)) {}

std::unique_ptr<MTAudioRecorder> MTAudioRecorder::create(const std::string& filename,
                                                         const HVAudioFormatDescription& formatDescription) {
  std::unique_ptr<MTAudioRecorder> recorder(new MTAudioRecorder(filename, formatDescription));
  if (!recorder->setUp()) return nullptr;
  return recorder;
}

MTAudioRecorder::~MTAudioRecorder() {
  // Cleared first so that a start notification still posted to the main run loop finds the
  // recorder gone and does nothing.
  alive_.reset();
  recording_ = false;
  // The session is released before the file is closed so that no capture buffer can write after
  // the close; a file closed here is not exported.
  captureSession_.reset();
  std::lock_guard lock(fileMutex_);
  if (extAudioFile_) (void)extAudioFile_->close();
}

bool MTAudioRecorder::setUp() {
  const HVAudioFormatDescription& d = outputFormatDiscription_;
  hv::AudioStreamFormat& format = currentOutputFormat_;
  format.sampleRate = d.sampleRate;
  // Zero channels in the description means stereo.
  format.channels = d.numberChannels == 0 ? 2 : d.numberChannels;
  outputBitRate_ = d.bitRate;
  if (d.format == "mp4") {
    format.encoding = hv::AudioEncoding::AAC;
    fileType_ = hv::AudioFileType::MPEG4;
  } else if (d.format == "mp3") {
    format.encoding = hv::AudioEncoding::MP3;
    fileType_ = hv::AudioFileType::MP3;
  } else {
    // Linear PCM (also for unknown formats): 16-bit signed, big-endian in AIFF files.
    format.encoding = hv::AudioEncoding::LinearPCM;
    format.bitsPerChannel = 16;
    format.bigEndian = d.format == "aiff";
    fileType_ = d.format == "aiff" ? hv::AudioFileType::AIFF : hv::AudioFileType::WAVE;
    format.framesPerPacket = 1;
    // One frame holds one 16-bit sample per channel, so stereo gives 4 bytes per frame and packet.
    format.bytesPerFrame = format.bytesPerPacket = 2 * format.channels;
  }
  // The capture chain delivers the output's rate and channels; the device has at most two
  // channels and 48 kHz.
  if (format.sampleRate > 48000 || format.channels > 2) {
    showFailure("AVCaptureDevice defaultDeviceWithMediaType failed or device not connected!");
    return false;
  }
  auto session = hv::AudioDevices::shared().newInputQueue(
      format, [this](std::shared_ptr<hv::AudioQueueBuffer> buffer) { captureOutput(std::move(buffer)); });
  if (!session) {
    showFailure("AVCaptureDevice defaultDeviceWithMediaType failed or device not connected!");
    return false;
  }
  captureSession_ = std::move(session.value());
  for (int i = 0; i < 3; ++i) {
    auto buffer = std::make_shared<hv::AudioQueueBuffer>();
    // For example, 44100 Hz gives 4410 frames per buffer; three such buffers are enqueued before
    // the session starts.
    buffer->capacityFrames = static_cast<size_t>(format.sampleRate * kCaptureBufferSeconds);
    buffer->index = i;
    (void)captureSession_->enqueue(buffer);
  }
  return true;
}

void MTAudioRecorder::startRecording() {
  // Both flags are reset so that a beep or notification left over from an earlier start cannot
  // complete this one.
  captureSessionStarted_ = false;
  captureAudioPlayed_ = false;
  if (captureSession_ && captureSession_->start()) {
    // The session tells that it runs on the main run loop, as its notification would.
    hv::RunLoop::main().post([this, alive = std::weak_ptr<bool>(alive_)] {
      if (alive.lock()) notificationStarted();
    });
  }
  // With a delegate the beep plays first, and recording_ is left to notificationStarted and
  // soundDidFinishPlaying.
  if (delegate_) {
    delegate_->recordingHasStarted(*this);
    return;
  }
  recording_ = true;
}

void MTAudioRecorder::notificationStarted() {
  captureSessionStarted_ = true;
  // Whichever of the two events comes second turns recording on.
  if (captureAudioPlayed_) recording_ = true;
}

void MTAudioRecorder::soundDidFinishPlaying(HVSound&, bool) {
  captureAudioPlayed_ = true;
  if (captureSessionStarted_) recording_ = true;
}

bool MTAudioRecorder::hasOpenFile() const {
  std::lock_guard lock(fileMutex_);
  return extAudioFile_ != nullptr;
}

// On the capture thread: opens the file when recording starts, closes it at the first
// buffer after a stop.
void MTAudioRecorder::captureOutput(std::shared_ptr<hv::AudioQueueBuffer> buffer) {
  // Read once so that closing, opening and writing in this call all act on the same decision even
  // if recording_ changes meanwhile.
  bool recording = recording_;
  {
    std::lock_guard lock(fileMutex_);
    if (!recording && extAudioFile_) {
      if (auto closed = extAudioFile_->close(); !closed)
        HVLOG_INFO("ExtAudioFileDispose failed! ({})", closed.error().code);
      extAudioFile_.reset();
      // The export runs with the lock held, so recordingPath waits and then returns the exported
      // file's path.
      if (fileType_ == hv::AudioFileType::MPEG4) exportRecording();
    }
    if (recording && !extAudioFile_) {
      auto file = hv::AudioFileWriter::create(outputFile_, fileType_, currentOutputFormat_, outputBitRate_);
      if (file) {
        extAudioFile_ = std::move(file.value());
        (void)hv::files::setMode(outputFile_, 0600);
      }
    }
    // Samples are interleaved, so 8820 stereo samples make 4410 frames.
    size_t frames = buffer->samples.size() / currentOutputFormat_.channels;
    // Counts every captured frame, whether or not it was written.
    currentSampleTime_ += static_cast<double>(frames);
    if (recording && extAudioFile_) {
      if (auto written = extAudioFile_->write(buffer->samples.data(), frames); !written)
        HVLOG_INFO("ExtAudioFileWriteAsync failed! ({})", written.error().code);
    }
  }
  // Handed back to the session outside the lock, so the three buffers keep cycling even while
  // nothing is recorded.
  if (captureSession_) (void)captureSession_->enqueue(buffer);
}

std::string MTAudioRecorder::getUTCFormateDate(double secondsSince1970) {
  return hv::formatDate("yyyy-MM-dd HH:mm:ss", secondsSince1970, hv::TimeZone::UTC);
}

std::string MTAudioRecorder::recordingPath() const {
  std::lock_guard lock(fileMutex_);
  return outputFile_;
}

void MTAudioRecorder::setStartSeconds(std::optional<double> seconds) {
  std::lock_guard lock(fileMutex_);
  startSeconds_ = seconds;
}

void MTAudioRecorder::setDurationSeconds(std::optional<double> seconds) {
  std::lock_guard lock(fileMutex_);
  durationSeconds_ = seconds;
}

std::vector<std::string> MTAudioRecorder::addNewMetadata(const std::string& presetName, double now) {
  // The medium date style with the short time style.
  const std::string at = hv::formatDate("MMM d, y 'at' h:mm a", now);
  // The first entry is the creation date in UTC; the three comments share one local-time text.
  return {"UTC " + getUTCFormateDate(now),
          fmt::format("QuickTime userdata: Exported to preset {} using Halvane at: {}", presetName, at),
          fmt::format("QuickTime metadata: Exported to preset {} using Halvane at: {}", presetName, at),
          fmt::format("iTunes metadata: Exported to preset {} using Halvane at: {}", presetName, at)};
}

void MTAudioRecorder::exportRecording() {
  const std::string source = outputFile_;
  const std::string extension = hv::Url::fileUrl(source).pathExtension();
  const std::string exported =
      hv::files::parentOf(source) + "/" + servicetext::newUUIDString() + (extension.empty() ? "" : "." + extension);
  hv::AudioExportOptions options;
  // Without a start the range begins at 0; without a duration it is passed on empty, to the end.
  options.startSeconds = startSeconds_.value_or(0);
  options.durationSeconds = durationSeconds_;
  options.comments = addNewMetadata("AVAssetExportPresetPassthrough", hv::Clock::shared().now());
  if (auto done = hv::exportMpeg4Audio(source, exported, options); !done) {
    HVLOG_INFO("Export failed: {}", done.error().description);
    (void)hv::files::removeIfExists(exported);
    return;
  }
  (void)hv::files::setMode(exported, 0600);
  // A failure to remove the source is only logged; the recording path moves to the export either
  // way.
  if (auto removed = hv::files::remove(source); !removed) HVLOG_INFO("Error {}", removed.error().description);
  outputFile_ = exported;
}
