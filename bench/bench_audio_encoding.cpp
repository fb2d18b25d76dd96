// Recording cost per file type: ten seconds of tone from the simulated microphone through
// the program's recorder into the file, against GStreamer's own elements encoding the same
// ten seconds of tone in a plain pipeline (audiotestsrc, the same encoder and muxer, a file
// sink) in the same process. Each side is measured in CPU seconds of the whole process (all
// its threads) per second of audio; alternating rounds after a warm-up print min / median /
// max of program / pipeline per type.
#include <gst/gst.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "alternating.h"
#include "hv/sim/audio.h"
#include "hv/sim/desktop.h"
#include "services/NBAudioRecorder.h"

namespace {

constexpr double kSeconds = 10.0;
constexpr int kRounds = 9;

double processCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

struct FileType {
  const char* name;
  HVAudioFormatDescription format;
  // The encoder and muxer after the raw tone, as the program's recorder chains them.
  const char* encoding;
};

// CPU seconds of one recording through the program; negative when it failed.
double programRound(const FileType& type, const std::string& path) {
  const double start = processCpuSeconds();
  auto recorder = NBAudioRecorder::create(path, type.format);
  if (!recorder) return -1;
  recorder->startRecording();
  hv::sim::SimAudio::shared().captureInput(kSeconds);
  (void)recorder->stopRecording();  // a failed file shows in its size below
  const double cpu = processCpuSeconds() - start;
  std::error_code error;
  return std::filesystem::file_size(path, error) > 0 && !error ? cpu : -1;
}

// CPU seconds of the same tone through a plain pipeline; negative when it failed.
double pipelineRound(const FileType& type, const std::string& path) {
  const int rate = static_cast<int>(type.format.sampleRate);
  const std::string description =
      "audiotestsrc wave=sine freq=440 volume=0.5 samplesperbuffer=" + std::to_string(rate / 10) +
      " num-buffers=" + std::to_string(static_cast<int>(kSeconds * 10)) +
      " ! audio/x-raw,format=S16LE,rate=" + std::to_string(rate) +
      ",channels=" + std::to_string(type.format.numberChannels) + " ! audioconvert ! " + type.encoding +
      " ! filesink location=" + path;
  const double start = processCpuSeconds();
  GError* error = nullptr;
  GstElement* pipeline = gst_parse_launch(description.c_str(), &error);
  if (!pipeline || error) {
    std::fprintf(stderr, "pipeline %s: %s\n", description.c_str(), error ? error->message : "not made");
    if (error) g_error_free(error);
    if (pipeline) gst_object_unref(pipeline);
    return -1;
  }
  gst_element_set_state(pipeline, GST_STATE_PLAYING);
  GstBus* bus = gst_element_get_bus(pipeline);
  GstMessage* message = gst_bus_timed_pop_filtered(bus, 60 * GST_SECOND,
                                                   static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
  const bool done = message && GST_MESSAGE_TYPE(message) == GST_MESSAGE_EOS;
  if (message) gst_message_unref(message);
  gst_object_unref(bus);
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(pipeline);
  return done ? processCpuSeconds() - start : -1;
}

}  // namespace

int main() {
  gst_init(nullptr, nullptr);
  hv::installSimulatedDesktopServices();
  const std::filesystem::path folder =
      std::filesystem::temp_directory_path() / ("hv-bench-audio-" + std::to_string(getpid()));
  std::filesystem::create_directories(folder);

  const std::vector<FileType> types{
      {"wav 48k 16-bit stereo", {"wav", 48000, 16, 2, 0}, "wavenc"},
      {"aiff 48k 16-bit stereo", {"aiff", 48000, 16, 2, 0}, "audio/x-raw,format=S16BE ! aiffmux"},
      {"aac 44.1k stereo 128k", {"mp4", 44100, 0, 2, 128000}, "voaacenc bitrate=128000 ! mp4mux"},
      {"aac 44.1k mono 64k", {"mp4", 44100, 0, 1, 64000}, "voaacenc bitrate=64000 ! mp4mux"},
  };
  std::printf("%-24s %12s %12s %8s %8s %8s   (%d alternating rounds of %.0f s of audio, %ld cores)\n",
              "recording, cpu s/s", "program", "pipeline", "min", "median", "max", kRounds, kSeconds,
              sysconf(_SC_NPROCESSORS_ONLN));
  std::vector<std::string> summaries;
  int status = 0;
  for (const FileType& type : types) {
    const std::string ours = (folder / ("program." + type.format.format)).string();
    const std::string peer = (folder / ("pipeline." + type.format.format)).string();
    // Warm-up: the first run of each side loads its plugins.
    if (programRound(type, ours) < 0 || pipelineRound(type, peer) < 0) {
      std::fprintf(stderr, "%s: a warm-up recording failed\n", type.name);
      status = 1;
      continue;
    }
    std::vector<double> programRtf, pipelineRtf, ratios;
    for (int round = 0; round < kRounds; ++round) {
      double a = 0, b = 0;
      inAlternatingOrder(
          round, [&] { a = programRound(type, ours); }, [&] { b = pipelineRound(type, peer); });
      if (a <= 0 || b <= 0) break;
      programRtf.push_back(a / kSeconds);
      pipelineRtf.push_back(b / kSeconds);
      ratios.push_back(a / b);
    }
    if (ratios.size() != kRounds) {
      std::fprintf(stderr, "%s: a recording failed\n", type.name);
      status = 1;
      continue;
    }
    for (auto* values : {&programRtf, &pipelineRtf, &ratios}) std::sort(values->begin(), values->end());
    std::printf("%-24s %12.4f %12.4f %8.2f %8.2f %8.2f\n", type.name, programRtf[kRounds / 2], pipelineRtf[kRounds / 2],
                ratios.front(), ratios[kRounds / 2], ratios.back());
    char line[256];
    std::snprintf(line, sizeof line, "SUMMARY|recording cpu, %s|%.2f|%.2f|%.2f|<= 1.3|GStreamer pipeline", type.name,
                  ratios.front(), ratios[kRounds / 2], ratios.back());
    summaries.emplace_back(line);
  }
  std::printf("(cpu s/s: CPU seconds of the process per second of audio, medians; ratio: program / pipeline)\n");
  for (const std::string& line : summaries) std::printf("%s\n", line.c_str());
  std::filesystem::remove_all(folder);
  return status;
}
