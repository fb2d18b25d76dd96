/*
 * Checks the Base64 and hex helpers: standard Base64 broken with CRLF after each 64 characters or
 * left unbroken, the URL-safe RFC 4648 alphabet, a decoder that skips characters outside the
 * alphabet and accepts missing padding, and upper-case hex.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/SSZipArchiveData.h"
#include "support/data_bytes.h"

namespace {

TEST(SSZipArchiveData, Base64Encoding) {
  EXPECT_EQ(ssz::base64EncodedString(bytes("abc")), "YWJj");
  // 48 bytes fill one 64-character line exactly; one more starts a second line.
  EXPECT_EQ(ssz::base64EncodedString(hv::Data(48, 0xFF)), std::string(64, '/'));
  // 49 bytes give 64 characters, then CRLF, then the last byte padded as /w==.
  EXPECT_EQ(ssz::base64EncodedString(hv::Data(49, 0xFF)), std::string(64, '/') + "\r\n/w==");
  EXPECT_EQ(ssz::base64EncodedStringWithSeparateLines(hv::Data(49, 0xFF), false), std::string(64, '/') + "/w==");
  // These bytes hit the two alphabet positions where the URL-safe form writes - and _ in place of
  // + and /.
  EXPECT_EQ(ssz::base64RFC4648(hv::Data{0xFB, 0xFF, 0xBF}), "-_-_");
  EXPECT_EQ(ssz::base64RFC4648(hv::Data{0xFF}), "_w==");
}

TEST(SSZipArchiveData, Base64DecodingSkipsOutsideTheAlphabet) {
  const hv::Data plain = bytes("settings file bytes, long enough to need a second line of Base64 text");
  const std::string encoded = ssz::base64EncodedString(plain);
  ASSERT_NE(encoded.find("\r\n"), std::string::npos);
  EXPECT_EQ(ssz::dataFromBase64String(encoded), plain);
  EXPECT_EQ(ssz::dataFromBase64String(encoded + "\n"), plain);
  EXPECT_EQ(ssz::dataFromBase64String("YW Jj\n="), bytes("abc"));
  // Six characters without padding still decode to four bytes.
  EXPECT_EQ(ssz::dataFromBase64String("YWJjZA"), bytes("abcd"));
  // Text outside ASCII gives nothing at all.
  EXPECT_EQ(ssz::dataFromBase64String("YWJj\xC3\xA9"), hv::Data{});
}

TEST(SSZipArchiveData, HexIsUpperCase) {
  EXPECT_EQ(ssz::hexString(hv::Data{0x00, 0xAB, 0x5F}), "00AB5F");
  EXPECT_EQ(ssz::hexString({}), "");
}

}  // namespace
