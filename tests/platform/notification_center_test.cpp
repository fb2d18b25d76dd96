/*
 * Tests hv::NotificationCenter, where addObserver(name, object, handler) registers a handler and
 * returns an id, post(name, object, userInfo) calls each matching handler before it returns, and
 * removeObserver(id) drops one handler. The tests cover the rules for matching a name and a
 * sender, the order of delivery, changes made from inside a handler during a post, concurrent
 * posts and changes, and that defaultCenter always returns the same instance.
 */
#include "hv/notification_center.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

// Only their addresses are used, as two distinct sender identities.
int senderA = 0;
int senderB = 0;

struct FilterCase {
  const char* observedName;
  const void* observedObject;
  const char* postedName;
  const void* postedObject;
  bool delivered;
};

TEST(NotificationCenterTest, MatchesByNameAndSender) {
  // An empty name matches any name and a null object matches any sender; a set object matches only
  // the same pointer, so a post with a null sender does not reach it.
  const FilterCase cases[] = {
      {"Ping", nullptr, "Ping", nullptr, true},    {"Ping", nullptr, "Ping", &senderA, true},  // any sender
      {"Ping", nullptr, "Pong", nullptr, false},   {"", nullptr, "Pong", &senderB, true},      // any name
      {"Ping", &senderA, "Ping", &senderA, true},  {"Ping", &senderA, "Ping", &senderB, false},
      {"Ping", &senderA, "Ping", nullptr, false},  {"", &senderB, "Anything", &senderB, true},
      {"", &senderB, "Anything", &senderA, false},
  };
  for (const auto& c : cases) {
    // Each case gets its own center, so observers from earlier cases cannot add calls.
    hv::NotificationCenter center;
    int calls = 0;
    center.addObserver(c.observedName, c.observedObject, [&](const hv::Notification& n) {
      ++calls;
      EXPECT_EQ(n.name, c.postedName);
      EXPECT_EQ(n.object, c.postedObject);
    });
    center.post(c.postedName, c.postedObject);
    EXPECT_EQ(calls, c.delivered ? 1 : 0) << c.observedName << " / " << c.postedName;
  }
}

TEST(NotificationCenterTest, DeliversUserInfoToEveryObserverInOrder) {
  hv::NotificationCenter center;
  std::vector<std::string> seen;
  center.addObserver("Config", nullptr,
                     [&](const hv::Notification& n) { seen.push_back("first:" + n.userInfo["title"].description()); });
  center.addObserver("Config", nullptr,
                     [&](const hv::Notification& n) { seen.push_back("second:" + n.userInfo["title"].description()); });
  // Both observers get the same userInfo, in the order they were added.
  center.post("Config", nullptr, hv::Value(hv::Dictionary{{"title", hv::Value("Failed")}}));
  EXPECT_EQ(seen, (std::vector<std::string>{"first:Failed", "second:Failed"}));
}

TEST(NotificationCenterTest, ChangesDuringAPost) {
  hv::NotificationCenter center;
  std::vector<std::string> calls;
  hv::NotificationCenter::ObserverId second = 0;
  // During the post of "N" this handler removes "second", adds a new "N" observer and posts
  // "Inner" from inside itself; only "first" and "inner" run, so the new observer waits for a
  // later post.
  center.addObserver("N", nullptr, [&](const hv::Notification&) {
    calls.push_back("first");
    center.removeObserver(second);  // not called any more, also not in this post
    center.addObserver("N", nullptr, [&](const hv::Notification&) { calls.push_back("added"); });
    center.post("Inner");  // posting from a handler does not deadlock
  });
  second = center.addObserver("N", nullptr, [&](const hv::Notification&) { calls.push_back("second"); });
  center.addObserver("Inner", nullptr, [&](const hv::Notification&) { calls.push_back("inner"); });

  center.post("N");
  EXPECT_EQ(calls, (std::vector<std::string>{"first", "inner"}));
  calls.clear();
  // The observer added during the earlier post listens for "N", so posting "Inner" reaches only
  // "inner".
  center.post("Inner");
  center.removeObserver(12345);  // unknown: ignored
  EXPECT_EQ(calls, (std::vector<std::string>{"inner"}));
}

TEST(NotificationCenterTest, RemovedObserverIsNotCalledAndReleasesItsHandler) {
  hv::NotificationCenter center;
  auto token = std::make_shared<int>(0);
  int calls = 0;
  // The handler holds a copy of token; after removal use_count is back to 1, so the center let go
  // of the handler.
  auto id = center.addObserver("N", nullptr, [&, token](const hv::Notification&) { ++calls; });
  center.removeObserver(id);
  EXPECT_EQ(token.use_count(), 1);
  center.post("N");
  EXPECT_EQ(calls, 0);
}

TEST(NotificationCenterTest, PostsAndObserverChangesFromManyThreads) {
  hv::NotificationCenter center;
  std::atomic<int> steady{0};
  center.addObserver("Tick", nullptr, [&](const hv::Notification&) { ++steady; });
  std::vector<std::thread> threads;
  constexpr int kThreads = 4;
  constexpr int kPosts = 500;
  // 4 threads × 500 posts make 2000 posts, and the steady observer must count each exactly once
  // while other threads add and remove throwaway observers at the same time.
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kPosts; ++i) {
        auto id = center.addObserver("Tick", nullptr, [](const hv::Notification&) {});
        center.post("Tick");
        center.removeObserver(id);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(steady, kThreads * kPosts);
}

TEST(NotificationCenterTest, DefaultCenterIsShared) {
  EXPECT_EQ(&hv::NotificationCenter::defaultCenter(), &hv::NotificationCenter::defaultCenter());
}

}  // namespace
