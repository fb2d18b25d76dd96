// Sends one recorded file as the raw body of an HTTP POST and waits for the answer,
// spinning the calling thread's run loop meanwhile.
#pragma once

#include <memory>
#include <string>

#include "hv/http_client.h"

class HVAudioUploader;

class HVAudioUploaderDelegate {
 public:
  virtual ~HVAudioUploaderDelegate() = default;
  virtual void audioDidUpload(HVAudioUploader& uploader) = 0;
  virtual void audioDidFailToUpload(HVAudioUploader& uploader, const std::string& errorString) = 0;
};

class HVAudioUploader {
 public:
  static constexpr double kTimeout = 60.0;
  static constexpr double kWaitStep = 0.5;

  // The delegate is not owned: it outlives the upload.
  HVAudioUploader(std::string filename, HVAudioUploaderDelegate* delegate)
      : delegate_(delegate), filename_(std::move(filename)) {}

  void setPostURL(std::string url) { postURL_ = std::move(url); }
  // Seconds the request may take (kTimeout unless a test shortens it).
  void setTimeout(double seconds) { timeout_ = seconds; }
  // Returns when the request has ended.
  void uploadAudio();
  bool uploadSuccessful() const { return audioUploadFinished_ && !uploadFailed_; }

 private:
  void finished(hv::Result<hv::HttpResponse> response);

  HVAudioUploaderDelegate* delegate_;
  std::string postURL_;
  double timeout_ = kTimeout;
  std::string filename_;
  std::string responseData_;
  bool audioUploadFinished_ = false;
  bool uploadFailed_ = false;
};
