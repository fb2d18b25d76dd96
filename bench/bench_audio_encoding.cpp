// Recording cost: ten seconds of tone from the simulated microphone through the recorder
// into each file type, as CPU seconds per second of audio (real-time factor, "rtf").
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <filesystem>

#include "hv/sim/audio.h"
#include "hv/sim/desktop.h"
#include "services/NBAudioRecorder.h"

namespace {

constexpr double kSeconds = 10.0;

double processCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

void recordTone(benchmark::State& state, HVAudioFormatDescription format) {
  static bool installed = (hv::installSimulatedDesktopServices(), true);
  (void)installed;
  auto folder = std::filesystem::temp_directory_path() / "hv-bench-audio";
  std::filesystem::create_directories(folder);
  std::string path = (folder / ("bench." + format.format)).string();
  double cpu = 0;
  for (auto _ : state) {
    double start = processCpuSeconds();
    auto recorder = NBAudioRecorder::create(path, format);
    if (!recorder) {
      state.SkipWithError("recorder set-up failed");
      break;
    }
    recorder->startRecording();
    hv::sim::SimAudio::shared().captureInput(kSeconds);
    (void)recorder->stopRecording();
    cpu += processCpuSeconds() - start;
  }
  state.counters["rtf"] = benchmark::Counter(cpu / kSeconds / static_cast<double>(state.iterations()));
  std::filesystem::remove_all(folder);
}

}  // namespace

BENCHMARK_CAPTURE(recordTone, wav_48k_16bit_stereo, HVAudioFormatDescription{"wav", 48000, 16, 2, 0})
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime();
BENCHMARK_CAPTURE(recordTone, aiff_48k_16bit_stereo, HVAudioFormatDescription{"aiff", 48000, 16, 2, 0})
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime();
BENCHMARK_CAPTURE(recordTone, mp4_aac_44k_stereo_128k, HVAudioFormatDescription{"mp4", 44100, 0, 2, 128000})
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime();
BENCHMARK_CAPTURE(recordTone, mp4_aac_44k_mono_64k, HVAudioFormatDescription{"mp4", 44100, 0, 1, 64000})
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime();

BENCHMARK_MAIN();
