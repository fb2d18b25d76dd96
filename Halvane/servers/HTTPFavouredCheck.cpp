#include "servers/HTTPFavouredCheck.h"

#include <iterator>
#include <thread>
#include <utility>

HTTPFavouredCheck::HTTPFavouredCheck(std::shared_ptr<HTTPFavouredPeers> peers)
    : peers_(std::move(peers)), queue_(hv::DispatchQueue::createSerial("HTTPFavouredPeers")) {}

void HTTPFavouredCheck::ask(HTTPPeer peer, std::shared_ptr<hv::DispatchQueue> answerQueue, Answer answer) {
  bool start = false;
  {
    std::lock_guard lock(mutex_);
    pending_.push_back(Question{std::move(peer), std::move(answerQueue), std::move(answer)});
    start = !answering_;
    answering_ = true;
  }
  if (start) queue_->async([self = shared_from_this()] { self->answerAll(); });
}

void HTTPFavouredCheck::answerAll() {
  for (;;) {
    // This queue is the check's own and may wait: the questions meanwhile join the round.
    if (lastRound_) std::this_thread::sleep_until(*lastRound_ + kSpacing);
    std::vector<Question> round;
    {
      std::lock_guard lock(mutex_);
      round.swap(pending_);
      if (round.empty()) {
        answering_ = false;
        return;
      }
    }
    // Every connection asked about was made before the round began.
    lastRound_ = std::chrono::steady_clock::now();
    std::vector<HTTPPeer> peers;
    peers.reserve(round.size());
    for (const Question& question : round) peers.push_back(question.peer);
    std::vector<std::optional<bool>> favoured =
        peers_ ? peers_->whichFavoured(peers, *lastRound_) : std::vector<std::optional<bool>>();
    favoured.resize(round.size(), false);
    std::vector<Question> open;
    for (size_t i = 0; i < round.size(); ++i) {
      if (!favoured[i]) {
        open.push_back(std::move(round[i]));
        continue;
      }
      round[i].answerQueue->async([answer = std::move(round[i].answer), is = *favoured[i]]() mutable {
        answer(is);
        // What it holds goes here, on its queue: a connection let go must close on its own queue.
        answer = nullptr;
      });
    }
    if (open.empty()) continue;
    std::lock_guard lock(mutex_);
    pending_.insert(pending_.begin(), std::make_move_iterator(open.begin()), std::make_move_iterator(open.end()));
  }
}
