// Plays one audio file through an output queue with three buffers, and answers the
// file's length and how much of it has played.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "hv/audio.h"

class NBAudioPlayback {
 public:
  static constexpr int kNumberOfBuffers = 3;
  static constexpr uint32_t kMaxBufferBytes = 327680;
  static constexpr uint32_t kMinBufferBytes = 16384;

  // nullptr when the file cannot be opened or its format cannot be played.
  static std::unique_ptr<NBAudioPlayback> create(const std::string& filename);
  ~NBAudioPlayback();
  NBAudioPlayback(const NBAudioPlayback&) = delete;
  NBAudioPlayback& operator=(const NBAudioPlayback&) = delete;

  const std::string& filename() const { return filename_; }
  bool startPlaying();
  bool pausePlaying();
  bool continuePlaying() { return startPlaying(); }
  // While playing: pauses and rewinds, so a later continue starts again from the
  // beginning once the buffers already queued have played.
  void stopPlaying();
  bool isPlaying() const { return isPlaying_; }
  bool isDone() const { return isDone_; }
  // Percent played: 100 when not playing.
  int32_t currentPlayingProgress() const;
  double currentAudioLengthInSeconds() const;

  const hv::AudioStreamFormat& dataFormat() const { return dataFormat_; }
  uint32_t bufferByteSize() const { return bufferByteSize_; }
  uint32_t numPacketsToRead() const { return numPacketsToRead_; }
  bool usesPacketDescriptions() const { return usesPacketDescriptions_; }
  uint32_t estimatedDurationInSeconds() const { return estimatedDurationInSeconds_; }

 private:
  explicit NBAudioPlayback(std::string filename) : filename_(std::move(filename)) {}
  bool initialSetup();
  void calculateBufferSizeForNumberOfSeconds(double seconds, uint32_t maxPacketSize);
  void handleAudioCallbackWithBuffer(const std::shared_ptr<hv::AudioQueueBuffer>& buffer);
  void cleanup();

  std::string filename_;
  hv::AudioStreamFormat dataFormat_;
  std::unique_ptr<hv::AudioFileReader> audioFile_;
  std::unique_ptr<hv::AudioOutputQueue> queue_;
  std::array<std::shared_ptr<hv::AudioQueueBuffer>, kNumberOfBuffers> buffers_;
  std::array<bool, kNumberOfBuffers> inFlight_{};
  uint32_t bufferByteSize_ = 0;
  int64_t currentPacket_ = 0;
  uint32_t numPacketsToRead_ = 0;
  bool usesPacketDescriptions_ = false;
  bool isPlaying_ = false;
  bool isDone_ = false;
  uint32_t estimatedDurationInSeconds_ = 0;
  double exactDuration_ = 0;
};
