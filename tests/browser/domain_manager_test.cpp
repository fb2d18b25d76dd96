// The URL filter: white lists, the black list's wildcard forms, bundle pages, odd input.
#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "browser/HVDomainManager.h"
#include "hv/strings.h"

namespace {

// One row of the decision table. It holds the lists given to a fresh filter, the address, and the
// expected answers of allowURL (also expected from allowFollowingLinkWithRequest) and
// isURLBlackListed.
struct Case {
  const char* name;
  std::vector<std::string> whitelist;
  std::vector<std::string> blacklist;
  std::string url;
  bool allowed;
  bool blacklisted;
};

TEST(DomainManager, AllowAndBlackListDecisions) {
  const std::vector<std::string> example = {"example.com"};
  const std::vector<std::string> all = {"*"};
  const Case cases[] = {
      {"bare white-listed host", example, {}, "https://example.com/x", true, false},
      {"deep sub-domain", example, {}, "https://a.b.example.com/", true, false},
      {"www and letter case are folded", {"WWW.Example.COM"}, {}, "https://EXAMPLE.com/", true, false},
      {"star-dot entry stores the bare name", {"*.example.com"}, {}, "https://example.com/", true, false},
      {"host that only ends with the letters", example, {}, "https://notexample.com/", false, false},
      {"white-listed name inside another host", example, {}, "https://example.com.other.org/", false, false},
      {"no list", {}, {}, "https://example.com/", false, false},
      {"about:blank in any case", {}, {}, "ABOUT:BLANK", true, false},
      {"bundle page", {}, {"*"}, "file:///opt/Halvane.app/Contents/Resources/html/loading.html", true, false},
      {"other file URL", {}, {}, "file:///etc/passwd", false, false},
      {"star allows a URL without host", all, {}, "data:text/html,hi", true, false},
      {"no host without star", example, {}, "data:text/html,hi", false, false},
      {"not a URL at all", example, {}, "https://exa mple.com/", false, false},
      {"empty text", example, {}, "", false, false},
      // Black list: "*example.com" blocks what ends with it.
      {"*example.com, host only", all, {"*example.com"}, "https://a.example.com", false, true},
      {"*example.com, with a path", all, {"*example.com"}, "https://a.example.com/example", true, false},
      // A configured name expands to name and *.name: the bare page of a sub-domain.
      {"name blocks a sub-domain's bare page", all, {"example.com"}, "https://a.example.com/", false, true},
      {"name does not block a deeper path", all, {"example.com"}, "https://a.example.com/page", true, false},
      {"name does not block the bare domain", all, {"example.com"}, "https://example.com/", true, false},
      {"*.example.com, other domain", all, {"*.example.com"}, "https://a.theexample.com/", true, false},
      {"*example*, anywhere", all, {"*example*"}, "https://news.org/2024/example-story", false, true},
      {"*example*, in the host", all, {"*example*"}, "https://a.theexample.com/", false, true},
      {"prefix entry", all, {"https://bad.org/*"}, "https://bad.org/x", false, true},
      {"lone star never blocks", all, {"*"}, "https://a.example.com/", true, false},
      {"entry without stars at the ends never blocks", all, {"ex*ample"}, "https://ex-ample.com", true, false},
      {"white-listed but black-listed", example, {"*.example.com"}, "https://m.example.com/", false, true},
      {"blank and odd entries are ignored", {"", "  ", "*."}, {"", "**"}, "https://example.com/", false, false},
      {"stars-only black-list entries never block", all, {"**", "***"}, "https://example.com/", true, false},
  };
  // A new filter per row, so no list carries over from an earlier row. The row's name labels any
  // failure.
  for (const Case& c : cases) {
    HVDomainManager filter;
    filter.setDomainsToWhitelist(c.whitelist);
    filter.setDomainsToBlacklist(c.blacklist);
    EXPECT_EQ(filter.allowURL(c.url), c.allowed) << c.name;
    // Following a link must agree with allowURL on every row.
    EXPECT_EQ(filter.allowFollowingLinkWithRequest(hv::URLRequest(c.url)), c.allowed) << c.name;
    EXPECT_EQ(filter.isURLBlackListed(c.url), c.blacklisted) << c.name;
  }
}

// The filter's answers for an address against those of the plain walk over its stored patterns.
void expectSameAsPlainWalk(const HVDomainManager& filter, const std::string& text) {
  std::optional<hv::Url> url = hv::Url::parse(text);
  const bool bundle = url && hvIsBundlePage(*url);
  std::string subject = hv::lowered(text);
  if (!subject.empty() && subject.back() == '/') subject.pop_back();
  const bool blackListed = !bundle && hvSubjectMatchesBlackList(subject, filter.blacklistDomains());
  // Hosts are compared lowered. An address that doesn't parse, or has no host, gives an empty
  // host.
  const std::string host = url && url->host() ? hv::lowered(*url->host()) : std::string();
  // A host passes if either white list matches: the one built from URLs, or the one from settings
  // and the page.
  const bool listed = hvHostMatchesDomainList(host, filter.urlWhitelistDomains()) ||
                      hvHostMatchesDomainList(host, filter.whitelistDomains());
  // Bundle pages and about:blank in any letter case pass whatever the lists hold. Anything else
  // needs a white-list match and no black-list match.
  const bool allowed = bundle || hv::equalsIgnoringCase(text, "about:blank") || (listed && !blackListed);
  EXPECT_EQ(filter.isURLBlackListed(text), blackListed) << text;
  EXPECT_EQ(filter.allowURL(text), allowed) << text;
}

// The filter answers from an index; the plain walk over the stored patterns must agree on
// every list and address, odd ones included.
TEST(DomainManager, IndexedDecisionsEqualThePlainWalk) {
  // The lists mix normal names with blanks, lone and doubled stars, inner stars, paths and
  // schemes. This checks the index on entries the filter may drop or treat specially.
  const std::vector<std::vector<std::string>> lists = {
      {},
      {"*"},
      {"example.com"},
      {"WWW.Example.COM", "*.other.org", "*.", "", "  ", "**", "*.*", "a*b.org"},
      {"*example.com", "https://bad.org/*", "*example*", "ex*ample", "*/path", "*.com", "*m*", "*"},
      {"*.example.com", "example.com/", "HTTPS://Sub.Example.com*", "*a.example.com", "a.example.com"},
      {"b.example.com", "deep.a.example.com", "*.org", ".example.com", "x", "*.x*", "*x.*"},
  };
  const std::vector<std::string> urls = {
      "https://example.com/",
      "https://example.com",
      "https://EXAMPLE.com/x",
      "https://a.example.com",
      "https://a.example.com/",
      "https://a.example.com/example",
      "https://deep.a.example.com/",
      "https://notexample.com/",
      "https://example.com.other.org/",
      "https://x.other.org",
      "https://other.org/",
      "https://bad.org/x",
      "https://bad.org/",
      "https://a.org/path",
      "https://ex-ample.com",
      "https://a*b.org/",
      "https://b.example.com/",
      "https://sub.example.com/q?x=1",
      "https://x/",
      "https://x.x/",
      "https://m.x.com/m",
      "http://host.:8080/",
      "data:text/html,hi",
      "about:blank",
      "ABOUT:BLANK",
      "file:///etc/passwd",
      "file:///opt/Halvane.app/Contents/Resources/html/loading.html",
      "",
      "not a url",
      "https://exa mple.com/",
  };
  // Every list serves as both white list and black list: 7 × 7 = 49 filters, each asked about all
  // 30 addresses.
  for (const auto& white : lists) {
    for (const auto& black : lists) {
      HVDomainManager filter;
      // Also fills the URL-derived list and adds to the settings list after setting it, so all
      // three ways of filling the white lists are exercised.
      filter.addToWhitelistUsingURL(hv::Url::parse("https://www.home.example.com/"));
      filter.setDomainsToWhitelist(white);
      filter.addDomainsToWhitelist({"late.org"});
      filter.setDomainsToBlacklist(black);
      for (const std::string& text : urls) expectSameAsPlainWalk(filter, text);
    }
  }
}

// Many lists of overlapping words from a small alphabet, in every black-list form, against
// addresses from the same alphabet: the word sets' failure links and anchors must give
// the plain walk's answer on each.
TEST(DomainManager, IndexedDecisionsEqualThePlainWalkOnGeneratedLists) {
  // A fixed seed gives the same lists and addresses on every run, so a failure reproduces.
  std::mt19937 random(43);
  // Four letters in two cases plus the dot make words overlap and repeat often, and case folding
  // is exercised on each.
  const std::string alphabet = "abAB.";
  // Random text whose length lies in [shortest, longest]. For example, text(2, 6) draws a length
  // of 2 + random() % 5, that is 2 to 6.
  const auto text = [&](size_t shortest, size_t longest) {
    std::string out(shortest + random() % (longest - shortest + 1), ' ');
    for (char& c : out) c = alphabet[random() % alphabet.size()];
    return out;
  };
  for (int list = 0; list < 200; ++list) {
    std::vector<std::string> black, white;
    // A few words each, long enough that not every address holds one.
    const size_t count = 1 + random() % 8;
    for (size_t i = 0; i < count; ++i) {
      const std::string word = text(2, 6);
      // Picks one of five black-list forms: leading star, trailing star, both, none, or a
      // star-wrapped word with up to two extra characters outside each star.
      switch (random() % 5) {
        case 0: black.push_back("*" + word); break;
        case 1: black.push_back(word + "*"); break;
        case 2: black.push_back("*" + word + "*"); break;
        case 3: black.push_back(word); break;
        default: black.push_back(text(0, 2) + "*" + word + "*" + text(0, 2)); break;
      }
      // White-list entries at i = 0 and i = 4 start with a star. The rest are up to four bare
      // characters, possibly empty.
      white.push_back(i % 4 == 0 ? "*" + text(0, 3) : text(0, 4));
    }
    HVDomainManager filter;
    filter.setDomainsToWhitelist(white);
    filter.setDomainsToBlacklist(black);
    // Each list is checked on 100 random https addresses and 100 bare texts, which the helper
    // treats as unparsed when Url::parse rejects them.
    for (int u = 0; u < 100; ++u) {
      expectSameAsPlainWalk(filter, "https://" + text(0, 8) + "/" + text(0, 12));
      expectSameAsPlainWalk(filter, text(0, 8));
    }
  }
}

TEST(DomainManager, ListsFromURLsSettingsAndThePage) {
  HVDomainManager filter;
  filter.addToWhitelistUsingURL(hv::Url::parse("https://www.home.org/start?x=1"));
  // A missing URL, and one without a host, add nothing.
  filter.addToWhitelistUsingURL(std::nullopt);
  filter.addToWhitelistUsingURL(hv::Url::parse("about:blank"));
  filter.setDomainsToWhitelist({"a.org"});
  filter.addDomainsToWhitelist({"b.org"});
  EXPECT_EQ(filter.urlWhitelistDomains(), (std::vector<std::string>{"home.org", "*.home.org"}));
  EXPECT_TRUE(filter.allowURL("https://a.org/") && filter.allowURL("https://b.org/"));
  // The page replaces the settings' list; the URL list stays.
  filter.setDomainsToWhitelist({"c.org"});
  EXPECT_FALSE(filter.allowURL("https://a.org/"));
  EXPECT_TRUE(filter.allowURL("https://c.org/") && filter.allowURL("https://x.home.org/"));
}

// The frame check keeps its last answer: every change of a list must show in the next one.
TEST(DomainManager, FrameDecisionFollowsEveryListChange) {
  // After each step, the frame is checked against allowURL's answer.
  const std::string frame = "https://exam.example.com/page";
  HVDomainManager filter;
  const std::vector<std::pair<const char*, std::function<void()>>> steps = {
      {"nothing listed", [] {}},
      {"white list set", [&] { filter.setDomainsToWhitelist({"example.com"}); }},
      {"black list set", [&] { filter.setDomainsToBlacklist({"*/page"}); }},
      {"black list replaced", [&] { filter.setDomainsToBlacklist({}); }},
      {"white list replaced", [&] { filter.setDomainsToWhitelist({"other.org"}); }},
      {"host added from a URL", [&] { filter.addToWhitelistUsingURL(hv::Url::parse("https://exam.example.com/")); }},
      {"white list replaced again", [&] { filter.setDomainsToWhitelist({}); }},
      {"black-listed by word", [&] { filter.setDomainsToBlacklist({"*exam*"}); }},
      {"black list emptied", [&] { filter.setDomainsToBlacklist({}); }},
      {"white list emptied", [&] { filter = HVDomainManager(); }},
      {"white list added to", [&] { filter.addDomainsToWhitelist({"*.example.com"}); }},
  };
  // Starts false, the answer with nothing listed, so a first step that leaves the answer unchanged
  // counts no flip.
  bool previous = false;
  size_t flips = 0;
  for (const auto& [name, change] : steps) {
    change();
    const bool allowed = filter.allowURL(frame);
    EXPECT_EQ(filter.allowFrameURL(frame), allowed) << name;
    // A second call must give the same answer as the first.
    EXPECT_EQ(filter.allowFrameURL(frame), allowed) << name << ", asked again";
    // Another frame between two calls from the first.
    EXPECT_EQ(filter.allowFrameURL("https://elsewhere.test/"), filter.allowURL("https://elsewhere.test/")) << name;
    // The first frame's answer must hold after a different frame was asked about in between.
    EXPECT_EQ(filter.allowFrameURL(frame), allowed) << name;
    // Counts each step where the answer differs from the one before.
    flips += allowed != previous;
    previous = allowed;
  }
  // The steps really change the answer, back and forth.
  EXPECT_GE(flips, 6u);
}

TEST(DomainManager, ErrorPostedOncePerHost) {
  HVDomainManager filter;
  // canPostError answers true the first time for each host, then false.
  EXPECT_TRUE(filter.canPostError("pins.example.com"));
  EXPECT_FALSE(filter.canPostError("pins.example.com"));
  EXPECT_TRUE(filter.canPostError("other.example.com"));
  // A host with "www." or in capitals counts as the name it is stored as.
  EXPECT_TRUE(filter.canPostError("www.example.com"));
  EXPECT_FALSE(filter.canPostError("www.example.com"));
  // Folds to example.com, which the www call above already stored.
  EXPECT_FALSE(filter.canPostError("Example.COM"));
}

TEST(DomainManager, NamesFromSettingsValues) {
  // Non-string values such as 3 are dropped, and surrounding spaces are trimmed.
  hv::Array array{hv::Value("a.org"), hv::Value(3), hv::Value(" b.org ")};
  EXPECT_EQ(HVDomainManager::namesFromValue(hv::Value(array)), (std::vector<std::string>{"a.org", "b.org"}));
  // A single string is split at commas, and blank pieces are dropped.
  EXPECT_EQ(HVDomainManager::namesFromValue(hv::Value("x.org, ,y.org")), (std::vector<std::string>{"x.org", "y.org"}));
  // A null value gives no names.
  EXPECT_TRUE(HVDomainManager::namesFromValue(hv::Value()).empty());
}

}  // namespace
