// The user agent's round trip through the engine: what the engine keeps is a valid product
// list, and the extension's decoding gives the exact text back.
#include "user_agent_codec.h"

#include <gtest/gtest.h>

namespace {

TEST(UserAgentCodecTest, EncodedAgentsAreValidProductListsThatDecodeToTheOriginal) {
  const char* agents[] = {
      "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) "
      "Version/17.1 Safari/605.1.15 Halvane/1.0.0/WKWebView",
      "Plain/1.0",
      // Versions left empty in the settings: a product's version may not be empty.
      "AppleWebKit/605.1.15 Version/ Safari/ Halvane/1.0.0/WebView",
      "100%/a/b/c (50% (nested) done) x/y",
      "Odd\"chars{}/1 \xc3\xa9t\xc3\xa9/2",
      "",
  };
  for (const char* agent : agents) {
    std::string encoded = hv::gtk::encodeUserAgent(agent);
    EXPECT_EQ(hv::gtk::decodeUserAgent(encoded), agent);
    EXPECT_EQ(encoded.find("/ "), std::string::npos) << encoded;
    EXPECT_FALSE(!encoded.empty() && encoded.back() == '/') << encoded;
    // Outside comments: one slash per product and token characters only.
    int depth = 0;
    int slashes = 0;
    for (char c : encoded) {
      if (c == '(') ++depth;
      if (c == ')') --depth;
      if (depth > 0 || c == ')') continue;
      if (c == ' ') {
        slashes = 0;
      } else if (c == '/') {
        EXPECT_LE(++slashes, 1) << encoded;
      } else {
        EXPECT_TRUE(hv::gtk::isTokenChar(static_cast<unsigned char>(c)) || c == '%') << encoded;
      }
    }
  }
  // A valid agent without '%' passes through unchanged.
  EXPECT_EQ(hv::gtk::encodeUserAgent("Mozilla/5.0 (X11) Test/2"), "Mozilla/5.0 (X11) Test/2");
}

}  // namespace
