/*
 * Checks the hv::crypto helpers against known answers and edge cases. It covers MD5, SHA-1 and
 * SHA-256 digests, both in one call and streamed through Digest, and file digests. It also covers
 * AES in CBC and ECB with and without PKCS#7 padding, RC4, Base64 in strict and lenient forms with
 * line wrapping, hex conversion, random bytes and constant-time comparison. unhex turns the test
 * vectors into bytes and fails the test on bad hex. The encryption tests also decrypt their own
 * output to check the round trip.
 */
#include "hv/crypto.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "support/data_bytes.h"
#include "support/temp_home.h"

namespace {

using namespace hv::crypto;

hv::Data unhex(std::string_view text) {
  auto data = fromHex(text);
  EXPECT_TRUE(data.has_value()) << text;
  // On bad hex the test is marked as failed, and an empty buffer lets it continue.
  return data.value_or(hv::Data{});
}

TEST(CryptoDigest, KnownAnswers) {
  // The one-million-byte input spans many internal blocks and exercises the chunked updates below.
  const std::string million(1000000, 'a');
  struct Case {
    DigestAlgorithm algorithm;
    std::string input;
    const char* hex;
  } cases[] = {
      // RFC 1321
      {DigestAlgorithm::MD5, "", "d41d8cd98f00b204e9800998ecf8427e"},
      {DigestAlgorithm::MD5, "abc", "900150983cd24fb0d6963f7d28e17f72"},
      {DigestAlgorithm::MD5, "message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      // FIPS 180 examples
      {DigestAlgorithm::SHA1, "", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {DigestAlgorithm::SHA1, "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {DigestAlgorithm::SHA1, "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
      {DigestAlgorithm::SHA1, million, "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
      {DigestAlgorithm::SHA256, "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {DigestAlgorithm::SHA256, "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {DigestAlgorithm::SHA256, "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(toHex(digest(c.algorithm, bytesOf(c.input))), c.hex) << c.input.substr(0, 20);
    // The same digest fed in uneven pieces.
    Digest d(c.algorithm);
    // Pieces of 7777 bytes do not line up with any block size. The million-byte input takes 129
    // updates, the last one 4544 bytes long. The empty input takes none, so finish must also work
    // when no data was given.
    for (size_t i = 0; i < c.input.size(); i += 7777) d.update(std::string_view(c.input).substr(i, 7777));
    EXPECT_EQ(toHex(d.finish()), c.hex);
  }
  // true selects upper-case hex digits.
  EXPECT_EQ(toHex(sha1("abc"), true), "A9993E364706816ABA3E25717850C26C9CD0D89D");
  EXPECT_EQ(md5("abc").size(), digestLength(DigestAlgorithm::MD5));
  // The text and byte overloads of sha256 hash the same bytes.
  EXPECT_EQ(sha256(std::string_view("abc")), sha256(hv::Data{'a', 'b', 'c'}));
}

TEST(CryptoDigest, FileDigestReadsRegularFilesOnly) {
  hvtest::TempDir dir;
  const std::string path = (dir / "big.bin").string();
  std::string content(200000, '\0');
  // i * 31 wraps within a char and 31 is odd, so the content holds every byte value, zeros
  // included, and is not text.
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 31);
  std::ofstream(path, std::ios::binary) << content;

  auto d = fileDigest(DigestAlgorithm::SHA256, path);
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(*d, sha256(std::string_view(content)));
  EXPECT_FALSE(fileDigest(DigestAlgorithm::SHA1, (dir / "missing").string()).has_value());
  // A folder is not a regular file, so it gets no digest, just like a missing path.
  EXPECT_FALSE(fileDigest(DigestAlgorithm::SHA1, dir.path().string()).has_value());
}

TEST(CryptoAES, NistCbcAndEcbVectors) {
  // SP 800-38A F.2.5 / F.2.6 (CBC-AES256) and F.1.5 (ECB-AES256).
  const auto key = unhex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
  const auto iv = unhex("000102030405060708090a0b0c0d0e0f");
  const auto plain = unhex(
      "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
      "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710");
  const std::string cbc =
      "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d"
      "39f23369a9d9bacfa530e26304231461b2eb05e2c39be9fcda6c19078c6a9d1b";

  // kCipherNoOptions selects CBC with no padding, so the 64-byte plain text maps to exactly 64
  // bytes.
  auto enc = aesEncrypt(plain, key, iv, kCipherNoOptions);
  ASSERT_TRUE(enc.has_value());
  EXPECT_EQ(toHex(*enc), cbc);
  auto dec = aesDecrypt(unhex(cbc), key, iv, kCipherNoOptions);
  ASSERT_TRUE(dec.has_value());
  EXPECT_EQ(*dec, plain);

  // ECB takes no IV, so none is passed, and one block in gives one block out.
  auto ecb = aesEncrypt(hv::Data(plain.begin(), plain.begin() + 16), key, {}, kCipherECBMode);
  ASSERT_TRUE(ecb.has_value());
  EXPECT_EQ(toHex(*ecb), "f3eed1bdb5d2a03c064b5a7e3db181f8");
}

TEST(CryptoAES, PaddingAndArgumentChecks) {
  const hv::Data key(32, 0x42);
  // PKCS#7: 16 bytes in give a full pad block; 17 give two blocks.
  for (size_t n : {0u, 1u, 15u, 16u, 17u, 100u}) {
    const hv::Data plain(n, 'x');
    auto enc = aesEncrypt(plain, key, {}, kCipherPKCS7Padding);
    ASSERT_TRUE(enc.has_value());
    // With padding the output grows by 1 to 16 bytes, up to the next multiple of 16: 0 bytes give
    // 16, 15 give 16, 16 give 32, and 100 give 112.
    EXPECT_EQ(enc->size(), (n / 16 + 1) * 16);
    auto dec = aesDecrypt(*enc, key, {}, kCipherPKCS7Padding);
    ASSERT_TRUE(dec.has_value());
    EXPECT_EQ(*dec, plain);
  }
  // An empty IV is the all-zero IV.
  EXPECT_EQ(aesEncrypt(hv::Data(5, 1), key, {}, 1), aesEncrypt(hv::Data(5, 1), key, hv::Data(16, 0), 1));

  // A block whose last byte is 0 never checks out as padding.
  const hv::Data block(16, 0);
  auto raw = aesEncrypt(block, key, {}, kCipherNoOptions);
  ASSERT_TRUE(raw.has_value());
  // Decrypting a zero block with padding sees a last byte of 0, which no valid pad has, so it
  // fails.
  EXPECT_FALSE(aesDecrypt(*raw, key, {}, kCipherPKCS7Padding).has_value());

  EXPECT_FALSE(aesEncrypt(hv::Data(17, 0), key, {}, kCipherNoOptions).has_value());  // unaligned
  EXPECT_FALSE(aesEncrypt(block, hv::Data(31, 0), {}, 1).has_value());               // key size
  EXPECT_FALSE(aesEncrypt(block, key, hv::Data(8, 0), 1).has_value());               // IV size
  EXPECT_FALSE(aesDecrypt(hv::Data(15, 0), key, {}, 1).has_value());
  // A 16-byte key is accepted as well as a 32-byte one, while the 31-byte key above is refused.
  EXPECT_TRUE(aesEncrypt(block, hv::Data(16, 1), {}, 1).has_value());  // AES-128 too
}

TEST(CryptoRC4, KnownAnswers) {
  struct Case {
    const char* key;
    const char* plain;
    const char* hex;
  } cases[] = {
      {"Key", "Plaintext", "bbf316e8d940af0ad3"},
      {"Wiki", "pedia", "1021bf0420"},
      {"Secret", "Attack at dawn", "4543cb48deea40ac797757fb1333"},
  };
  for (const auto& c : cases) {
    auto enc = rc4(bytesOf(c.plain), bytesOf(c.key));
    ASSERT_TRUE(enc.has_value()) << c.key;
    EXPECT_EQ(toHex(*enc), c.hex);
    // RC4 with the same key is its own inverse, so a second pass gives the plain text back.
    auto back = rc4(*enc, bytesOf(c.key));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(bytesAsText(*back), c.plain);
  }
  // An empty key is refused.
  EXPECT_FALSE(rc4(bytesOf("x"), {}).has_value());
}

TEST(CryptoBase64, Rfc4648VectorsBothWays) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"abc", "YWJj"},
  };
  for (const auto& [plain, encoded] : cases) {
    EXPECT_EQ(base64Encode(std::string_view(plain)), encoded);
    auto strict = base64Decode(encoded);
    ASSERT_TRUE(strict.has_value()) << encoded;
    EXPECT_EQ(bytesAsText(*strict), plain);
    // On well-formed input the lenient decoder gives the same bytes as the strict one.
    EXPECT_EQ(bytesAsText(base64DecodeLenient(encoded)), plain);
  }
  const hv::Data all = [] {
    hv::Data d;
    for (int i = 0; i < 256; ++i) d.push_back(static_cast<uint8_t>(i));
    return d;
  }();
  // Every byte value survives an encode followed by a strict decode.
  EXPECT_EQ(base64Decode(base64Encode(all)), all);
}

TEST(CryptoBase64, LineWrapping) {
  // 48 bytes make exactly 64 characters, one full line, so no break is added.
  EXPECT_EQ(base64Encode(hv::Data(48, 0), 64), std::string(64, 'A'));
  // One more byte starts a second line: 49 bytes give 64 characters, a CRLF, and AA== for the last
  // byte.
  EXPECT_EQ(base64Encode(hv::Data(49, 0), 64), std::string(64, 'A') + "\r\n" + "AA==");
  // Never a break at the end, also when the output fills whole lines.
  EXPECT_EQ(base64Encode(hv::Data(96, 0), 64), std::string(64, 'A') + "\r\n" + std::string(64, 'A'));
  const std::string wrapped76 = base64Encode(hv::Data(200, 7), 76);
  // At width 76 the first break comes right after 76 characters, and the lenient decoder skips the
  // breaks.
  EXPECT_EQ(wrapped76.find("\r\n"), 76u);
  EXPECT_EQ(base64DecodeLenient(wrapped76), hv::Data(200, 7));
}

TEST(CryptoBase64, StrictRejectsWhatLenientSkips) {
  const std::pair<const char*, const char*> lenient[] = {
      {"Zm9v\r\nYmFy\r\n", "foobar"},
      {" Zm9v YmE= ", "fooba"},
      {"Zm9vYg", "foob"},          // no fill
      {"Zm9vY", "foo"},            // a lone last character gives nothing
      {"Zm=9v", "foo"},            // "=" inside is skipped
      {"-_*Zm9v\x01\xff", "foo"},  // outside the alphabet
      {"====", ""},
  };
  for (const auto& [input, plain] : lenient) {
    EXPECT_EQ(bytesAsText(base64DecodeLenient(input)), plain) << input;
    // The strict decoder refuses every one of these inputs.
    EXPECT_FALSE(base64Decode(input).has_value()) << input;
  }
  // Strict decoding needs a length that is a multiple of four, at least two data characters before
  // any =, and only the standard alphabet, so -_ is refused.
  EXPECT_FALSE(base64Decode("Zm9").has_value());
  EXPECT_FALSE(base64Decode("Z===").has_value());
  EXPECT_FALSE(base64Decode("Zm-_").has_value());
}

TEST(CryptoHex, RoundTripAndRejects) {
  const hv::Data d = {0x00, 0x7f, 0x80, 0xff, 0x0a};
  EXPECT_EQ(toHex(d), "007f80ff0a");
  EXPECT_EQ(toHex(d, true), "007F80FF0A");
  EXPECT_EQ(fromHex("007F80ff0A"), d);
  EXPECT_EQ(fromHex(""), hv::Data{});
  // An odd number of digits or a non-hex digit gives nothing, while upper and lower case both
  // parse.
  EXPECT_FALSE(fromHex("abc").has_value());
  EXPECT_FALSE(fromHex("zz").has_value());
}

TEST(CryptoRandomAndCompare, Basics) {
  auto a = randomBytes(32);
  auto b = randomBytes(32);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 32u);
  // Two 32-byte draws that match would be vanishingly unlikely, so this checks that the bytes
  // really vary.
  EXPECT_NE(*a, *b);
  // Asking for zero bytes is a valid request.
  EXPECT_TRUE(randomBytes(0).has_value());

  EXPECT_TRUE(constantTimeEquals("abc", "abc"));
  EXPECT_TRUE(constantTimeEquals("", ""));
  EXPECT_FALSE(constantTimeEquals("abc", "abd"));
  // Strings of different lengths compare unequal.
  EXPECT_FALSE(constantTimeEquals("abc", "abcd"));
}

}  // namespace
