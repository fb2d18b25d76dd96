// The listener's accept decision on its own: which newcomer gets a place, and whose.
#include <gtest/gtest.h>

#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>

#include "servers/HTTPFavouredCheck.h"
#include "servers/HTTPServerPlaces.h"
#include "support/wait_bounds.h"

namespace {

using Wait = HTTPServerPlaces::Wait;

// Places named by small numbers, some of them favoured peers'.
struct Listener {
  std::set<int> favoured;
  std::set<int> notKnownYet;  // their answers come later, through settleFavoured()
  std::map<int, int> favouredAsked;
  HTTPServerPlaces places{[this](HTTPServerPlaces::Id id) -> std::optional<bool> {
    ++favouredAsked[number(id)];
    if (notKnownYet.count(number(id))) return std::nullopt;
    return favoured.count(number(id)) > 0;
  }};
  int slots[64] = {};

  explicit Listener(size_t bound) { places.setBound(bound); }
  HTTPServerPlaces::Id id(int n) { return &slots[n]; }
  int number(HTTPServerPlaces::Id id) { return static_cast<int>(static_cast<const int*>(id) - slots); }
  // Fills the places 0..bound-1, all let in at `at`.
  void fill(size_t bound, double at) {
    for (size_t n = 0; n < bound; ++n) places.add(id(static_cast<int>(n)), at);
  }
  // The number of the place that gives way (-1: none), or -2 when the newcomer is turned away.
  int newcomer(double now, bool isFavoured = false) {
    auto decision = places.placeFor(now, [&] { return isFavoured; });
    if (!decision.admit) return -2;
    return decision.givesWay ? number(decision.givesWay) : -1;
  }
};

TEST(HTTPServerPlacesTest, BelowTheBoundEveryNewcomerGetsAFreePlace) {
  Listener l(4);
  l.fill(3, 0);
  EXPECT_EQ(l.newcomer(0), -1);
  l.places.add(l.id(3), 0);
  for (int n = 0; n < 4; ++n) l.places.waits(l.id(n), Wait::Idle, 0);
  EXPECT_EQ(l.newcomer(0.5), -2);
  l.places.remove(l.id(1));
  EXPECT_EQ(l.newcomer(0.5), -1);
  EXPECT_TRUE(l.favouredAsked.empty()) << "asked about peers though no place was wanted";
}

TEST(HTTPServerPlacesTest, WhenFullWhoGivesWay) {
  constexpr size_t kBound = 8;
  struct Case {
    const char* what;
    std::map<int, std::pair<Wait, double>> waits;  // the others are answered at 10 and idle since
    std::set<int> favoured;
    bool newcomerFavoured;
    int givesWay;  // -2: the newcomer is turned away
  } cases[] = {
      {"busy keep-alive peers keep their places", {}, {}, false, -2},
      {"the one that has waited longest, once a second", {{5, {Wait::Idle, 8.5}}, {2, {Wait::Idle, 9}}}, {}, false, 5},
      {"a request being answered stays", {{5, {Wait::Nothing, 1}}, {2, {Wait::Idle, 9}}}, {}, false, 2},
      {"a peer that does not take its answer", {{6, {Wait::Unfinished, 8}}}, {}, false, 6},
      {"unfinished exchanges below half the places are waited for",
       {{1, {Wait::Unfinished, 10}}, {2, {Wait::Unfinished, 10}}, {3, {Wait::Unfinished, 10}}},
       {},
       false,
       -2},
      {"unfinished exchanges holding half the places: the oldest, however young",
       {{1, {Wait::Unfinished, 10}},
        {2, {Wait::Unfinished, 9.9}},
        {3, {Wait::Unfinished, 10}},
        {4, {Wait::Unfinished, 10}}},
       {},
       false,
       2},
      {"a favoured peer that waited longest is passed over",
       {{5, {Wait::Idle, 7}}, {2, {Wait::Idle, 8}}},
       {5},
       false,
       2},
      {"favoured peers alone waited: the newcomer is turned away", {{5, {Wait::Idle, 7}}}, {5}, false, -2},
      {"a favoured newcomer takes the place of the peer served least recently", {}, {0}, true, 1},
      {"a favoured newcomer still takes a waiting peer's place first", {{4, {Wait::Idle, 8}}}, {}, true, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Listener l(kBound);
    l.favoured = c.favoured;
    l.fill(kBound, 0);
    for (int n = 0; n < static_cast<int>(kBound); ++n) {
      l.places.served(l.id(n), 10 + 0.01 * n);  // served in order
      l.places.waits(l.id(n), Wait::Idle, 10 + 0.01 * n);
    }
    for (const auto& [n, wait] : c.waits) l.places.waits(l.id(n), wait.first, wait.second);
    EXPECT_EQ(l.newcomer(10.2, c.newcomerFavoured), c.givesWay);
    for (const auto& [n, times] : l.favouredAsked) EXPECT_EQ(times, 1) << n;
    if (c.givesWay >= 0) {
      // Leaving, it holds no place: the next newcomer is not counted against it.
      EXPECT_EQ(l.places.held(), kBound - 1);
      l.places.remove(l.id(c.givesWay));
      EXPECT_EQ(l.places.held(), kBound - 1);
    }
  }
}

TEST(HTTPServerPlacesTest, FavouredPeersGiveWayOnlyToOneAnother) {
  Listener l(4);
  l.favoured = {0, 1, 2, 3};
  l.fill(4, 0);
  l.places.waits(l.id(2), Wait::Idle, 1);
  EXPECT_EQ(l.newcomer(5), -2);
  EXPECT_EQ(l.places.makeRoom(5), nullptr);
  EXPECT_EQ(l.newcomer(5, true), 0) << "the one that waited longest";  // 0, 1, 3 wait since their admission
}

// The answer is asked elsewhere: till it comes the place may be a favoured peer's, and
// it keeps its place; it is asked once.
TEST(HTTPServerPlacesTest, APlaceWhoseAnswerIsNotKnownYetKeepsItTillSettled) {
  Listener l(4);
  l.notKnownYet = {0, 1};
  l.fill(4, 0);
  l.places.askAll();
  EXPECT_EQ(l.favouredAsked, (std::map<int, int>{{0, 1}, {1, 1}, {2, 1}, {3, 1}}));
  // The one giving way closes, and the newcomer takes its place and is answered.
  int next = 10;
  auto replaced = [&](int gone) {
    if (gone >= 0) {
      l.places.remove(l.id(gone));
      l.places.add(l.id(next), 5);
      l.places.waits(l.id(next++), Wait::Nothing, 5);  // busy: never gives way
    }
    return gone;
  };
  EXPECT_EQ(replaced(l.newcomer(5)), 2) << "0 and 1 waited as long, and may be favoured";
  l.places.settleFavoured(l.id(0), false);
  EXPECT_EQ(replaced(l.newcomer(5)), 0);
  l.places.settleFavoured(l.id(1), true);
  EXPECT_EQ(replaced(l.newcomer(5)), 3);
  EXPECT_EQ(l.newcomer(5.5), -2) << "only the favoured one has waited a second";
  EXPECT_EQ(l.favouredAsked, (std::map<int, int>{{0, 1}, {1, 1}, {2, 1}, {3, 1}}));
}

TEST(HTTPServerPlacesTest, ShortOfDescriptorsTheSameRulesMakeRoom) {
  Listener l(100);  // far below the bound
  l.fill(4, 0);
  for (int n = 0; n < 4; ++n) l.places.waits(l.id(n), Wait::Idle, 9.5);
  EXPECT_EQ(l.places.makeRoom(10), nullptr) << "none has waited a second";
  l.places.waits(l.id(3), Wait::Idle, 8);
  EXPECT_EQ(l.places.makeRoom(10), l.id(3));
  EXPECT_EQ(l.places.makeRoom(10), nullptr) << "a leaving place is not chosen twice";
}

// A peer the program cannot tell about now (short of descriptors, say) is asked about again
// in the rounds after, until the answer comes: it is never answered as a stranger.
TEST(HTTPFavouredCheckTest, APeerThatCannotBeToldNowIsAskedAgainUntilItCanBe) {
  struct AnsweringLater : HTTPFavouredPeers {
    std::mutex m;
    int rounds = 0;
    std::vector<std::optional<bool>> whichFavoured(const std::vector<Peer>& peers, Moment) override {
      std::lock_guard lock(m);
      // The first two rounds cannot tell; then the first peer is favoured, the second not.
      const bool canTell = ++rounds > 2;
      std::vector<std::optional<bool>> answers;
      for (const Peer& peer : peers) answers.push_back(canTell ? std::optional<bool>(peer.port == 1) : std::nullopt);
      return answers;
    }
  };
  auto peers = std::make_shared<AnsweringLater>();
  auto check = std::make_shared<HTTPFavouredCheck>(peers);
  auto queue = hv::DispatchQueue::createSerial("answers");
  std::promise<bool> first, second;
  check->ask(HTTPPeer{"127.0.0.1", 1, "127.0.0.1", 80}, queue, [&](bool favoured) { first.set_value(favoured); });
  check->ask(HTTPPeer{"127.0.0.1", 2, "127.0.0.1", 80}, queue, [&](bool favoured) { second.set_value(favoured); });
  auto firstAnswer = first.get_future(), secondAnswer = second.get_future();
  const auto guard = std::chrono::duration<double>(hvtest::kHangGuardSeconds);
  ASSERT_EQ(firstAnswer.wait_for(guard), std::future_status::ready);
  ASSERT_EQ(secondAnswer.wait_for(guard), std::future_status::ready);
  EXPECT_TRUE(firstAnswer.get());
  EXPECT_FALSE(secondAnswer.get());
  std::lock_guard lock(peers->m);
  EXPECT_GE(peers->rounds, 3);
}

}  // namespace
