// The URL filter's word sets against the plain test of each word, on lists large enough that
// the trie's groups are split by counting as well as by sorting, with repeated words, words
// inside others and the empty word.
#include <gtest/gtest.h>

#include <random>

#include "browser/HVWordSet.h"

namespace {

bool plainMatch(HVWordSet::Anchor anchor, const std::vector<std::string>& words, std::string_view text) {
  for (const std::string& w : words) {
    if (anchor == HVWordSet::Anchor::Start ? text.starts_with(w)
        : anchor == HVWordSet::Anchor::End ? text.ends_with(w)
                                           : text.find(w) != std::string_view::npos)
      return true;
  }
  return false;
}

TEST(WordSet, AnswersLikeThePlainTestOfEachWord) {
  std::mt19937 random(7);
  const auto text = [&](const std::string& alphabet, size_t shortest, size_t longest) {
    std::string out(shortest + random() % (longest - shortest + 1), ' ');
    for (char& c : out) c = alphabet[random() % alphabet.size()];
    return out;
  };
  struct Lists {
    const char* alphabet;
    size_t words, shortest, longest, repeats;
  };
  // Few words; many words over few letters (big groups); long words sharing long heads.
  const Lists kinds[] = {{"ab.", 6, 1, 4, 300}, {"abcdefgh", 600, 3, 6, 20}, {"ab", 200, 8, 14, 20}};
  for (const Lists& kind : kinds) {
    for (size_t list = 0; list < kind.repeats; ++list) {
      std::vector<std::string> words;
      for (size_t i = 0; i < kind.words; ++i) words.push_back(text(kind.alphabet, kind.shortest, kind.longest));
      words.push_back(words.front());  // twice
      words.push_back(words.back() + text(kind.alphabet, 1, 3));
      for (auto anchor : {HVWordSet::Anchor::Start, HVWordSet::Anchor::End, HVWordSet::Anchor::Anywhere}) {
        HVWordSet set(anchor);
        for (const std::string& w : words) set.add(w);
        set.compile();
        for (int t = 0; t < 40; ++t) {
          const std::string probe = t % 4 == 0 ? words[random() % words.size()] + text(kind.alphabet, 0, 3)
                                               : text(kind.alphabet, 0, kind.longest * 2);
          ASSERT_EQ(set.matches(probe), plainMatch(anchor, words, probe))
              << kind.alphabet << " anchor " << static_cast<int>(anchor) << " text " << probe;
        }
      }
    }
  }
}

TEST(WordSet, EmptyWordAndLaterWords) {
  HVWordSet set(HVWordSet::Anchor::Anywhere);
  EXPECT_TRUE(set.empty());
  EXPECT_FALSE(set.matches("abc"));
  set.add("zz");
  set.compile();
  EXPECT_FALSE(set.matches("abc"));
  // Added after the compile: matched from the next one on, beside the earlier words.
  set.add("");
  EXPECT_FALSE(set.matches("abc"));
  set.compile();
  EXPECT_TRUE(set.matches("abc") && set.matches("") && set.matches("xzzx"));
}

}  // namespace
