// The listener's questions whether a peer is favoured, asked off the connections' queue:
// the answer reads /proc, and the queue that answers every request must not wait for it.
// Questions asked while a round is under way wait for the next one, and a round follows
// the last one no sooner than kSpacing: under a flood of newcomers one look at the
// favoured processes answers many of them. A question that cannot be answered now (the
// process is short of descriptors) stays open for the next round.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "hv/dispatch.h"
#include "servers/HTTPFavouredPeers.h"

class HTTPFavouredCheck : public std::enable_shared_from_this<HTTPFavouredCheck> {
 public:
  using Answer = std::function<void(bool favoured)>;
  static constexpr std::chrono::milliseconds kSpacing{20};

  explicit HTTPFavouredCheck(std::shared_ptr<HTTPFavouredPeers> peers);
  // Any thread. `answer` is queued on `answerQueue`.
  void ask(HTTPPeer peer, std::shared_ptr<hv::DispatchQueue> answerQueue, Answer answer);

 private:
  struct Question {
    HTTPPeer peer;
    std::shared_ptr<hv::DispatchQueue> answerQueue;
    Answer answer;
  };
  // On queue_: rounds until no question is left.
  void answerAll();

  const std::shared_ptr<HTTPFavouredPeers> peers_;
  const std::shared_ptr<hv::DispatchQueue> queue_;
  std::mutex mutex_;
  std::vector<Question> pending_;                                   // guarded by mutex_
  bool answering_ = false;                                          // guarded by mutex_
  std::optional<std::chrono::steady_clock::time_point> lastRound_;  // queue_'s
};
