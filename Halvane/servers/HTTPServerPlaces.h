// The listener's places: which connections hold one, what each waits for from its peer,
// and which gives way when a newcomer finds them all taken. Plain state with one owner,
// the connections' queue: the connections tell it what they wait for as that changes,
// and the server asks it about each newcomer there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <unordered_map>

class HTTPServerPlaces {
 public:
  // A place's holder: its connection's address.
  using Id = const void*;
  // What a connection waits for from its peer.
  enum class Wait {
    Nothing,     // its request is being answered
    Idle,        // its next request, after an answer
    Unfinished,  // its first request, the rest of one, the answers to requests it sent
                 // ahead, or room for an answer it does not take
  };
  // Whether a place's peer is one that keeps its place (the launched application, the
  // page's own engine); asked once for each place, when its place is wanted or ask() says.
  // Nothing: not known yet (the owner asks elsewhere and tells settleFavoured()); till then
  // the place is passed over like a favoured one.
  using IsFavoured = std::function<std::optional<bool>(Id)>;

  // A connection that has waited this long on its peer gives way first.
  static constexpr double kEvictableAfterWaiting = 1;

  explicit HTTPServerPlaces(IsFavoured isFavoured = {}) : isFavoured_(std::move(isFavoured)) {}

  void setBound(size_t bound) { bound_ = bound; }
  size_t bound() const { return bound_; }
  // Places held, those giving way left out: their places are as good as free.
  size_t held() const { return places_.size() - leaving_; }

  // A new connection: it waits for its first request, and counts as served from now.
  void add(Id id, double now);
  // What the connection waits for now, and since when. Ignored for a place not held.
  void waits(Id id, Wait wait, double since);
  // It has finished an answer.
  void served(Id id, double now);
  // The same, and from then on it waits as `wait` says: one look-up for both.
  void served(Id id, double now, Wait wait);
  // Its connection has ended.
  void remove(Id id);
  // Asks whether the place's peer is favoured now, ahead of need (once for each place).
  void ask(Id id);
  // The same for every place not asked yet.
  void askAll();
  // The answer to a question IsFavoured left open. Ignored for a place not held.
  void settleFavoured(Id id, bool favoured);

  // Whether a newcomer gets a place, and whose place it takes (nothing: a free one). The
  // one chosen is marked as giving way: its connection must close. `newcomerIsFavoured`
  // is asked only when no other rule decides.
  //
  // When full, among the peers that are not favoured (favoured peers give way only to one
  // another): the one that has waited longest on its peer goes first, once that is
  // kEvictableAfterWaiting; else, when unfinished exchanges hold half the places or more
  // (peers hold them on purpose), the oldest unfinished one, however young. Else a favoured
  // newcomer takes the place of the peer served least recently, and any other newcomer is
  // turned away: busy keep-alive peers never push one another out.
  struct Decision {
    bool admit = false;
    Id givesWay = nullptr;
  };
  Decision placeFor(double now, const std::function<bool()>& newcomerIsFavoured);
  // Descriptors ran short before the bound: the place the first two rules above free,
  // marked as giving way; nullptr when none.
  Id makeRoom(double now);

 private:
  struct Place {
    Wait wait = Wait::Unfinished;
    double since = 0;
    double servedAt = 0;
    uint64_t admitted = 0;  // the order of admission
    bool leaving = false;
    int favoured = -1;  // -1 not known yet
    bool asked = false;
  };
  using Order = std::function<double(const Place&)>;
  // Nothing while the answer is not known.
  std::optional<bool> favoured(Id id, Place& place);
  // The unfavoured place (or, with `favouredToo`, any) that `order` puts first among those
  // `eligible` admits; nullptr when none.
  Id first(const std::function<bool(const Place&)>& eligible, const Order& order, bool favouredToo);
  Id giveWayByWaiting(double now);
  Id giveWay(Id id);

  IsFavoured isFavoured_;
  size_t bound_ = std::numeric_limits<size_t>::max();
  std::unordered_map<Id, Place> places_;
  size_t leaving_ = 0;
  uint64_t admitted_ = 0;
};
