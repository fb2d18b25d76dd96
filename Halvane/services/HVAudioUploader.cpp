#include "services/HVAudioUploader.h"

#include <fmt/format.h>

#include "hv/files.h"
#include "hv/run_loop.h"

namespace {
// Recordings are minutes long at most; a larger file is not a recording.
constexpr uint64_t kMaxUploadBytes = 512ull << 20;
}  // namespace

void HVAudioUploader::uploadAudio() {
  auto body = hv::files::readFile(filename_, kMaxUploadBytes);
  if (!body || body->empty()) {
    audioUploadFinished_ = true;
    uploadFailed_ = true;
    return;
  }
  hv::HttpRequest request;
  request.method = "POST";
  request.url = postURL_;
  request.timeout = timeout_;
  request.followRedirects = false;
  request.maxBodyBytes = 1 << 20;
  request.headers.add("Content-Type", "binary/octet-stream");
  request.headers.add("Content-Length", fmt::format("{}", body->size()));
  request.headers.add("Content-Transfer-Encoding", "binary");
  request.body = std::move(body.value());
  audioUploadFinished_ = false;
  uploadFailed_ = false;

  auto done = std::make_shared<bool>(false);
  auto task = hv::HttpClient::shared().sendAsync(std::move(request), hv::RunLoop::current(),
                                                 [this, done](hv::Result<hv::HttpResponse> response) {
                                                   *done = true;
                                                   finished(std::move(response));
                                                 });
  // The request's own time-out ends the wait: every transfer completes, a bad address at once.
  while (!*done) (void)hv::RunLoop::current().runUntil([&] { return *done; }, kWaitStep);
}

void HVAudioUploader::finished(hv::Result<hv::HttpResponse> response) {
  audioUploadFinished_ = true;
  if (!response) {
    if (delegate_) delegate_->audioDidFailToUpload(*this, response.error().description);
    uploadFailed_ = true;
    return;
  }
  // The answer is Latin-1 text; only exactly "1" means the service kept the file.
  responseData_ = response->text();
  if (responseData_ == "1") {
    if (delegate_) delegate_->audioDidUpload(*this);
    return;
  }
  std::string latin1AsUtf8;
  for (unsigned char c : responseData_) {
    if (c < 0x80) {
      latin1AsUtf8 += static_cast<char>(c);
    } else {
      latin1AsUtf8 += static_cast<char>(0xC0 | (c >> 6));
      latin1AsUtf8 += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  if (delegate_) delegate_->audioDidFailToUpload(*this, fmt::format("Server Error status {}", latin1AsUtf8));
  uploadFailed_ = true;
}
