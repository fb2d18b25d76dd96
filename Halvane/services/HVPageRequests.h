// Page requests to any web address (requestPost, RequestGet, requestPostWithoutData),
// the window message of the legacy engine's tabs, and the standard message alert of the
// page services.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

class HVPageRequests {
 public:
  static constexpr double kRequestTimeout = 100;
  // A reply body beyond this is no answer.
  static constexpr uint64_t kMaxReplyBytes = 16 << 20;

  // Hands a window message to the legacy engine's tab of `source` (source, message, target).
  using MessagePoster = std::function<void(const void* source, const std::string& message, const std::string& target)>;

  // The reply body as UTF-8 text; nothing when the request could not be made or sent,
  // the address is not http or https, or the body is not UTF-8. The exchange runs off the
  // main thread, which goes on; `answer` runs on the main loop once it has ended, also
  // when this object is gone by then.
  using Answer = std::function<void(std::optional<std::string> text)>;
  void requestPost(const std::string& url, const std::string& data, Answer answer);
  void requestGet(const std::string& url, const std::string& data, Answer answer);
  void requestPostWithoutData(const std::string& url, std::function<void()> done);
  void requestFromServer(const std::string& method, const std::string& url, const std::optional<std::string>& data,
                         Answer answer);

  // Only under the legacy engine (engine identifier 6); otherwise nothing happens.
  void postMessage(const void* source, const std::string& message, const std::string& target);
  void setMessagePoster(MessagePoster poster) { poster_ = std::move(poster); }
  // The web engine in use (default: the settings' engine identifier).
  void setEngineSource(std::function<int64_t()> source) { engine_ = std::move(source); }

  // A modal alert titled "Halvane" with the text and one button "Ok", at window level 121.
  static void showMessage(const std::string& message);

  void setRequestTimeout(double seconds) { timeout_ = seconds; }

 private:
  MessagePoster poster_;
  std::function<int64_t()> engine_;
  double timeout_ = kRequestTimeout;
};
