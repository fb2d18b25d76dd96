// The simulated sound devices: a microphone that captures a generated tone when a test
// (or, in the program run by hand, a live feeder thread) makes time pass for it, and a
// speaker that counts what was played. installSimulatedAudio() makes them the program's
// AudioDevices.
#pragma once

#include <cstdint>
#include <vector>

#include "hv/audio.h"
#include "hv/sim/control.h"

namespace hv::sim {

struct SpeakerLog {
  double secondsPlayed = 0;  // sum over everything played, at each queue's rate
  uint64_t framesPlayed = 0;
  float lastVolume = 0;
  double lastSampleRate = 0;
};

class SimAudio {
 public:
  static SimAudio& shared();

  // The tone the microphone hears.
  void setTone(double frequency, double amplitude);
  void setMicrophonePresent(bool present);
  // Captures `seconds` of tone into every running input queue, on the calling thread
  // (which stands in for the device's thread): full buffers are handed back one by one.
  void captureInput(double seconds);
  // With live input on, a running input queue captures in real time on its own thread
  // (the program run by hand); tests keep it off and call captureInput().
  void setLiveInput(bool live);
  // Input queues alive now, and the volume of the last one made.
  size_t inputQueueCount() const;
  float lastInputVolume() const;

  SpeakerLog speaker() const;
  void reset();
};

void installSimulatedAudio();

}  // namespace hv::sim
