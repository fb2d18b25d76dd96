// A short sound played whole from a file (the recorder's start beep), read at once.
#pragma once

#include <memory>
#include <string>

#include "hv/audio.h"

class HVSound;

class HVSoundDelegate {
 public:
  virtual ~HVSoundDelegate() = default;
  // On the run loop that played the sound; `finished` is false when it was stopped.
  virtual void soundDidFinishPlaying(HVSound& sound, bool finished) = 0;
};

class HVSound {
 public:
  // nullptr when the file cannot be read as audio.
  static std::unique_ptr<HVSound> createWithContentsOfFile(const std::string& path);
  ~HVSound();

  // Not owned: the delegate outlives the sound's playing.
  void setDelegate(HVSoundDelegate* delegate) { delegate_ = delegate; }
  bool play();
  void stop();
  bool isPlaying() const { return playing_; }

 private:
  HVSound() = default;
  void finish(bool finished);

  hv::PcmSamples samples_;
  hv::AudioStreamFormat format_;
  std::unique_ptr<hv::AudioOutputQueue> queue_;
  HVSoundDelegate* delegate_ = nullptr;
  bool playing_ = false;
};
