// Shared set-up of the media tests: a temporary home, the simulated sound devices reset,
// the virtual clock, and an independent look at files through ffprobe.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>

#include "hv/clock.h"
#include "hv/http_client.h"
#include "hv/sim/audio.h"
#include "services/HVAudioManager.h"
#include "support/build_paths.h"
#include "support/temp_home.h"
#include "support/test_certificates.h"

namespace mediatest {

// The stream facts ffprobe reads from a file ("codec_name", "sample_rate", "channels",
// "duration", "sample_fmt", "format_name").
inline std::map<std::string, std::string> probe(const std::string& path) {
  std::string command =
      "ffprobe -v error -show_entries stream=codec_name,sample_rate,channels,duration,sample_fmt "
      "-show_entries format=format_name -of default=noprint_wrappers=1 '" +
      path + "' 2>/dev/null";
  std::map<std::string, std::string> facts;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return facts;
  char line[512];
  while (fgets(line, sizeof line, pipe)) {
    std::string text(line);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    size_t eq = text.find('=');
    if (eq != std::string::npos) facts.emplace(text.substr(0, eq), text.substr(eq + 1));
  }
  pclose(pipe);
  return facts;
}

// The shared HTTP client trusts the test certificates while this lives; the files other
// tests of the program trusted are put back.
class TrustTestCertificates {
 public:
  TrustTestCertificates() { hv::HttpClient::shared().addExtraCaFile(hvtest::TestCertificates::shared().caFile); }
  ~TrustTestCertificates() {
    hv::HttpClient::shared().clearExtraCaFiles();
    for (const std::string& file : saved_) hv::HttpClient::shared().addExtraCaFile(file);
  }

 private:
  std::vector<std::string> saved_ = hv::HttpClient::shared().extraCaFiles();
};

class MediaTest : public ::testing::Test {
 protected:
  hvtest::TempHome home;
  std::string tmp = (home / "tmp").string();
  bool saveToDesktop = false;
  std::optional<std::string> beep = std::string(HV_SOURCE_DIR) + "/resources/bundle/Beep.wav";

  void SetUp() override {
    std::filesystem::create_directories(tmp);
    hv::sim::SimAudio::shared().reset();
  }
  void TearDown() override { hv::sim::SimAudio::shared().reset(); }

  HVAudioManager::Environment environment() {
    return HVAudioManager::Environment{[this] { return saveToDesktop; }, [this] { return beep; },
                                       [this] { return tmp; }, nullptr};
  }
};

// Tests whose timing is observable run on the virtual clock.
class VirtualTimeMediaTest : public MediaTest {
 protected:
  std::shared_ptr<hv::VirtualClock> clock = std::make_shared<hv::VirtualClock>();
  hv::ScopedClock scopedClock{clock};
};

}  // namespace mediatest
