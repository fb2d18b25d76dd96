#include "hv/url.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using hv::CharSet;
using hv::QueryItem;
using hv::Url;
using hv::UrlComponents;

struct ParseCase {
  std::string text;
  std::string scheme, host, path;
  std::optional<int> port;
  std::optional<std::string> query, fragment, user, password;
};

TEST(UrlTest, ParsesComponents) {
  const ParseCase cases[] = {
      {"https://example.com", "https", "example.com", "", {}, {}, {}, {}, {}},
      {"https://user:p%40ss@Example.COM:8443/a/b%20c/?x=1&y#frag", "https", "Example.COM", "/a/b c/", 8443, "x=1&y",
       "frag", "user", "p@ss"},
      {"http://127.0.0.1:0/", "http", "127.0.0.1", "/", 0, {}, {}, {}, {}},
      {"http://[::1]:8080/x", "http", "::1", "/x", 8080, {}, {}, {}, {}},
      {"http://[2001:db8::7]/", "http", "2001:db8::7", "/", {}, {}, {}, {}, {}},
      {"file:///Users/me/a%20b.txt", "file", "", "/Users/me/a b.txt", {}, {}, {}, {}, {}},
      {"mailto:someone@example.com", "mailto", "", "someone@example.com", {}, {}, {}, {}, {}},
      {"https://h/?", "https", "h", "/", {}, "", {}, {}, {}},
      {"https://h:/p", "https", "h", "/p", {}, {}, {}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto url = Url::parse(c.text);
    ASSERT_TRUE(url);
    EXPECT_EQ(url->absoluteString(), c.text);
    EXPECT_EQ(url->scheme().value_or(""), c.scheme);
    EXPECT_EQ(url->host().value_or(""), c.host);
    EXPECT_EQ(url->path(), c.path);
    EXPECT_EQ(url->port(), c.port);
    EXPECT_EQ(url->query(), c.query);
    EXPECT_EQ(url->fragment(), c.fragment);
    EXPECT_EQ(url->user(), c.user);
    EXPECT_EQ(url->password(), c.password);
  }
}

TEST(UrlTest, RelativeReferencesHaveNoScheme) {
  auto url = Url::parse("a/b?c#d");
  ASSERT_TRUE(url);
  EXPECT_FALSE(url->scheme());
  EXPECT_FALSE(url->host());
  EXPECT_EQ(url->path(), "a/b");
  auto networkPath = Url::parse("//host/x");
  ASSERT_TRUE(networkPath);
  EXPECT_EQ(networkPath->host().value_or(""), "host");
}

TEST(UrlTest, RefusesJunk) {
  const char* junk[] = {
      "https://exa mple.com/",        // space
      "https://example.com/a b",      // space in path
      "http://example.com/%zz",       // bad escape
      "http://example.com/%4",        // short escape
      "http://example.com:99999/",    // port out of range
      "http://example.com:12a/",      // port not digits
      "http://[::1/",                 // open bracket
      "http://[zz::1]/",              // not an IPv6 address
      "http://[1:2:3:4:5:6:7:8:9]/",  // too many groups
      "http://a@b@c/",                // two user parts
      "http://exa<mple>.com/",        // angle brackets
      "http://example.com/\"q\"",     // quotes
      "http://example.com/a#b#c",     // second fragment mark
      "1http://x/",                   // scheme must start with a letter
      "a:b:c/../:x\x01",              // control character
      "https://h/\xC3\xA9",           // non-ASCII must be escaped first
      "http://ex[ample.com/",         // bracket in a name
      "ht tp://x",
  };
  for (const char* text : junk) {
    EXPECT_FALSE(Url::parse(text)) << text;
  }
  // Long runs of odd input never throw.
  std::string noise;
  for (int i = 0; i < 2000; ++i) noise += static_cast<char>((i * 7919) % 256);
  EXPECT_FALSE(Url::parse(noise));
  EXPECT_TRUE(Url::parse(""));  // an empty reference
}

TEST(UrlTest, QueryItemsAreDecodedInOrder) {
  auto url = Url::parse("https://h/p?a=1&b=x%20y&flag&c=&a=2&&e=%26%3D");
  ASSERT_TRUE(url);
  std::vector<QueryItem> expected = {{"a", "1"}, {"b", "x y"}, {"flag", std::nullopt},
                                     {"c", ""},  {"a", "2"},   {"e", "&="}};
  EXPECT_EQ(url->queryItems(), expected);
  EXPECT_EQ(url->queryValue("a"), "1");
  EXPECT_EQ(url->queryValue("missing"), std::nullopt);
}

TEST(UrlTest, AppendsQueriesAndReplacesHost) {
  auto plain = Url::parse("https://h.example/home");
  auto withQuery = Url::parse("https://h.example/home?x=1#top");
  ASSERT_TRUE(plain && withQuery);
  EXPECT_EQ(plain->appendingQuery("LocalServerAddress=a")->absoluteString(),
            "https://h.example/home?LocalServerAddress=a");
  EXPECT_EQ(withQuery->appendingQuery("y=2")->absoluteString(), "https://h.example/home?x=1&y=2#top");
  EXPECT_FALSE(plain->appendingQuery("a b"));

  auto config = Url::parse("https://config.example:444/cfg/get?z=1");
  ASSERT_TRUE(config);
  EXPECT_EQ(config->withHost("fallback.example")->absoluteString(), "https://fallback.example:444/cfg/get?z=1");
  EXPECT_FALSE(config->withHost("bad host"));
  EXPECT_EQ(config->hostOnly()->absoluteString(), "https://config.example:444");
  EXPECT_EQ(config->withScheme("http")->absoluteString(), "http://config.example:444/cfg/get?z=1");
  EXPECT_FALSE(Url::parse("a/b")->hostOnly());
}

TEST(UrlTest, ResolvesReferences) {
  auto base = Url::parse("http://a/b/c/d;p?q");
  ASSERT_TRUE(base);
  const std::pair<const char*, const char*> cases[] = {
      {"g", "http://a/b/c/g"},
      {"./g", "http://a/b/c/g"},
      {"g/", "http://a/b/c/g/"},
      {"/g", "http://a/g"},
      {"//g", "http://g"},
      {"?y", "http://a/b/c/d;p?y"},
      {"g?y#s", "http://a/b/c/g?y#s"},
      {"", "http://a/b/c/d;p?q"},
      {"../..", "http://a/"},
      {"../../../g", "http://a/g"},
      {"g;x=1/../y", "http://a/b/c/y"},
      {"https://o/x", "https://o/x"},
  };
  for (const auto& [ref, expected] : cases) {
    auto resolved = base->resolve(ref);
    ASSERT_TRUE(resolved) << ref;
    EXPECT_EQ(resolved->absoluteString(), expected) << ref;
  }
}

TEST(UrlTest, PercentEncodingSets) {
  const std::string text = "a b&c=d+e/f?g#h%i~é";
  EXPECT_EQ(hv::percentEncode(text, CharSet::urlQueryAllowed()), "a%20b&c=d+e/f?g%23h%25i~%C3%A9");
  EXPECT_EQ(hv::percentEncode(text, CharSet::queryValueAllowed()), "a%20b%26c%3Dd%2Be/f%3Fg%23h%25i~%C3%A9");
  EXPECT_EQ(hv::percentEncode(text, CharSet::urlPathAllowed()), "a%20b&c=d+e/f%3Fg%23h%25i~%C3%A9");
  EXPECT_EQ(hv::percentEncode(text, CharSet::unreserved()), "a%20b%26c%3Dd%2Be%2Ff%3Fg%23h%25i~%C3%A9");
  EXPECT_EQ(hv::percentEncode("a b%[x]", CharSet::legacyUrlAllowed()), "a%20b%25%5Bx%5D");
  EXPECT_EQ(hv::percentEncodeOnly("a=b&c d@\"é", "!*'();:@&=+$,/?%#[]\""), "a%3Db%26c d%40%22é");

  EXPECT_EQ(hv::percentDecode("a%20b%C3%A9+"), "a bé+");
  EXPECT_EQ(hv::percentDecode("%zz"), std::nullopt);
  EXPECT_EQ(hv::percentDecode("%4"), std::nullopt);
  EXPECT_EQ(hv::percentDecode("%C3"), std::nullopt);  // not UTF-8
  EXPECT_EQ(hv::percentDecode(hv::percentEncode(text, CharSet())), text);
}

TEST(UrlTest, ComponentsBuildSafeUrls) {
  UrlComponents c;
  c.scheme = "https";
  c.host = "svc.example";
  c.port = 8443;
  c.path = "/a b/é";
  c.queryItems = std::vector<QueryItem>{{"name", "x&admin=1"}, {"plus", "1+1"}, {"flag", std::nullopt}};
  c.fragment = "f g";
  auto url = c.url();
  ASSERT_TRUE(url);
  EXPECT_EQ(url->absoluteString(), "https://svc.example:8443/a%20b/%C3%A9?name=x%26admin%3D1&plus=1%2B1&flag#f%20g");
  // A value with query delimiters reads back as one value.
  EXPECT_EQ(url->queryValue("name"), "x&admin=1");
  EXPECT_EQ(url->queryItems().size(), 3u);

  UrlComponents roundTrip(*Url::parse("http://u:p%3Aw@h/x%2Fy?q=1#z"));
  EXPECT_EQ(roundTrip.password, "p:w");
  EXPECT_EQ(roundTrip.path, "/x/y");
  EXPECT_EQ(roundTrip.string(), "http://u:p%3Aw@h/x/y?q=1#z");

  UrlComponents bad;
  bad.scheme = "1x";
  EXPECT_FALSE(bad.url());
  UrlComponents badPort;
  badPort.scheme = "http";
  badPort.host = "h";
  badPort.port = 70000;
  EXPECT_FALSE(badPort.url());
  UrlComponents relativeWithColon;
  relativeWithColon.path = "a:b/c";
  EXPECT_EQ(relativeWithColon.string(), "a%3Ab/c");
}

TEST(UrlTest, FileUrlsAndLastComponents) {
  Url file = Url::fileUrl("/Applications/Halvane Updater.app/");
  EXPECT_EQ(file.absoluteString(), "file:///Applications/Halvane%20Updater.app/");
  EXPECT_TRUE(file.isFileUrl());
  EXPECT_EQ(file.lastPathComponent(), "Halvane Updater.app");
  EXPECT_EQ(file.pathExtension(), "app");
  EXPECT_EQ(Url::parse("https://h/archive.tar.gz?x")->pathExtension(), "gz");
  EXPECT_EQ(Url::parse("https://h/.hidden")->pathExtension(), "");
  EXPECT_EQ(Url::parse("https://h/")->lastPathComponent(), "");
}

}  // namespace
