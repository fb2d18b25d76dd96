// The page object's audio and printing family on the real media classes. The frame and
// window prints print the shared page object's web view (else the main window's).
#pragma once

#include <memory>

#include "services/HVPageAudio.h"
#include "services/HVPagePrinting.h"
#include "services/HVPageServices.h"

// Implements HVPageMediaServices by forwarding each call to one of two owned members: audio calls
// to audio_, and printer, page set-up and print calls to printing_. Most calls pass straight
// through; startRecordingUsingType and replayRecording convert their numbers first.
class HVPageMediaCalls : public HVPageMediaServices {
 public:
  HVPageMediaCalls();

  int64_t playAudio(const std::string& path) override { return audio_.playAudio(path); }
  int64_t queryVolume() override { return audio_.queryVolume(); }
  int64_t queryAudioLength() override { return audio_.queryAudioLength(); }
  int64_t queryAudioProgress() override { return audio_.queryAudioProgress(); }
  int64_t stopPlayingAudio() override { return audio_.stopPlayingAudio(); }
  int64_t pausePlayingAudio() override { return audio_.pausePlayingAudio(); }
  int64_t continuePlayingAudio() override { return audio_.continuePlayingAudio(); }
  // Page numbers outside 32 bits end up as out-of-range types and qualities.
  int64_t startRecordingUsingType(int64_t type, int64_t quality, int64_t defaultVolume, int64_t volume) override;
  int64_t stopRecording() override { return audio_.stopRecording(); }
  int64_t deleteCurrentRecording() override { return audio_.deleteCurrentRecording(); }
  int64_t pauseCurrentRecording() override { return audio_.pauseCurrentRecording(); }
  int64_t continueCurrentRecording() override { return audio_.continueCurrentRecording(); }
  int64_t playCurrentRecording() override { return audio_.playCurrentRecording(); }
  int64_t saveRecordingUsingURL(const std::string& url) override { return audio_.saveRecordingUsingURL(url); }
  void replayRecording(const std::string& url, const std::string& cache, std::function<void(int64_t)> answer) override {
    // HVPageAudio answers with an int32_t code, and the lambda widens it to the int64_t the
    // interface expects. The lambda owns the moved answer.
    audio_.replayRecording(url, cache, [answer = std::move(answer)](int32_t code) { answer(code); });
  }
  bool isRecordingComplete() override { return audio_.isRecordingComplete(); }
  double getRecordingDuration() override { return audio_.getRecordingDuration(); }
  std::optional<std::string> currentRecordingFilename() override { return audio_.currentRecordingFilename(); }
  std::optional<std::string> queryAudioBrowserVersion() override { return audio_.queryAudioBrowserVersion(); }
  std::optional<std::string> queryWaveFormat() override { return audio_.queryWaveFormat(); }
  // The printer list is a plain string, so this optional always holds a value, and that value is
  // "" when there are no printers.
  std::optional<std::string> getListOfPrinters() override { return printing_.getListOfPrinters(); }
  void setPageSetupSize(const std::string& size, const std::string& orientation) override {
    printing_.setPageSetupSize(size, orientation);
  }
  void downloadPrintPDF(const std::string& url, const std::string& path, const std::string& printer,
                        std::function<void(int32_t)> answer) override {
    printing_.downloadPrintPDF(url, path, printer, std::move(answer));
  }

  // Without the panel, the page is rendered and sent to the default printer, or to the first
  // listed printer when there is no default.
  void printSilent(const std::string& frameName) override { printing_.printShowingPrintPanel(false, frameName); }
  void printWithPrintPanel(const std::string& frameName) override;
  void print() override { printing_.print(); }

  // Direct access to the members; the references stay valid only as long as this object does.
  HVPageAudio& audio() { return audio_; }
  HVPagePrinting& printing() { return printing_; }

 private:
  // Held by value, not by pointer: both members are built and destroyed with this object, and
  // printing_ is built after audio_, in declaration order.
  HVPageAudio audio_;
  HVPagePrinting printing_;
};
