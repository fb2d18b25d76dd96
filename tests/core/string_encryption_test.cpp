/*
 * Checks StringEncryption against the library AES routines. Encrypt always adds a PKCS#7 pad and
 * reports it through the in/out padding option, while decrypt leaves that option as given. Decrypt
 * also reads old unpadded block-aligned data, and keys are cut or zero-filled to 32 bytes. A
 * missing key, an unknown operation code or truncated data give no value instead of a result. The
 * static EncryptString/DecryptString pair takes its key from the settings, so that fixture writes
 * the settings and resets them before use.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/StringEncryption.h"
#include "core/settings_fixture.h"
#include "hv/crypto.h"
#include "hv/system_log.h"
#include "support/data_bytes.h"
#include "support/temp_home.h"

namespace {

// A 50-character secret, as the service client passes it: only the first 32 bytes count.
const hv::Data kKey = bytes("k3Y-for-tests-only-0123456789abcdefghijklmnopqrstuv");

class StringEncryptionTest : public ::testing::Test {
 protected:
  // Each test gets its own home directory, so whatever the cipher logs lands there.
  hvtest::TempHome home_;  // the cipher logs
};

TEST_F(StringEncryptionTest, RoundTripPadsEveryLength) {
  StringEncryption cipher;
  // The lengths are empty input, just below, at and above one 16-byte block, two blocks, and a
  // long run. For example, n=15 gives (15/16+1)*16 = 16 bytes and n=16 gives 32.
  for (size_t n : {0u, 1u, 15u, 16u, 17u, 32u, 1000u}) {
    const hv::Data plain(n, static_cast<uint8_t>('a' + n % 26));
    uint32_t padding = 0;
    auto enc = cipher.encrypt(plain, kKey, padding);
    ASSERT_TRUE(enc.has_value()) << n;
    // Block-aligned plaintexts get a whole pad block too, and the option says so.
    EXPECT_EQ(padding, StringEncryption::kPKCS7Padding) << n;
    EXPECT_EQ(enc->size(), (n / 16 + 1) * 16) << n;
    // Both option values must give back the same plain text, so decrypt does not need the option
    // to know that a pad is present.
    for (uint32_t given : {0u, 1u}) {
      uint32_t decryptPadding = given;
      auto dec = cipher.decrypt(*enc, kKey, decryptPadding);
      ASSERT_TRUE(dec.has_value()) << n;
      EXPECT_EQ(*dec, plain) << n;
      EXPECT_EQ(decryptPadding, given) << "decrypt keeps the option";
    }
  }
}

TEST_F(StringEncryptionTest, AesCbcWithZeroIvAndTheKeysFirst32Bytes) {
  StringEncryption cipher;
  const hv::Data plain = bytes("<plist>configuration</plist>");
  uint32_t padding = 1;
  auto enc = cipher.encrypt(plain, kKey, padding);
  ASSERT_TRUE(enc.has_value());
  // What any AES-256-CBC peer with a zero IV and PKCS#7 produces.
  const hv::Data key32(kKey.begin(), kKey.begin() + 32);
  EXPECT_EQ(enc, hv::crypto::aesEncrypt(plain, key32, hv::Data(16, 0), hv::crypto::kCipherPKCS7Padding));

  // A short key is filled up with zero bytes.
  hv::Data shortKey = bytes("sixteen-byte-key");
  hv::Data filled = shortKey;
  filled.resize(32, 0);
  // The expected value passes an empty IV and the literal option 1, so this relies on those
  // matching the zero IV and the PKCS#7 flag used above.
  EXPECT_EQ(cipher.encrypt(plain, shortKey, padding), hv::crypto::aesEncrypt(plain, filled, {}, 1));
}

TEST_F(StringEncryptionTest, ReadsOldUnpaddedData) {
  // Older senders left block-aligned plaintexts unpadded.
  StringEncryption cipher;
  const hv::Data key32(kKey.begin(), kKey.begin() + 32);
  for (const char* text : {"0123456789abcdef", "PGh0bWw+PC9odG1sPjxib2R5PjwvYm9keT4KCg=="}) {
    hv::Data plain = bytes(text);
    // Each text is cut to whole blocks: 16 characters stay 16, and the 40-character text becomes
    // 32 bytes, so no pad block is needed.
    plain.resize(plain.size() / 16 * 16);
    auto old = hv::crypto::aesEncrypt(plain, key32, {}, hv::crypto::kCipherNoOptions);
    ASSERT_TRUE(old.has_value());
    // Without padding the cipher text is exactly as long as the plain text, which shows that no
    // pad block was added.
    ASSERT_EQ(old->size(), plain.size());
    for (uint32_t padding : {0u, 1u}) {
      auto dec = cipher.decrypt(*old, kKey, padding);
      ASSERT_TRUE(dec.has_value());
      EXPECT_EQ(*dec, plain);
    }
  }
}

TEST_F(StringEncryptionTest, WrongKeyCorruptDataAndBadArguments) {
  StringEncryption cipher;
  const hv::Data plain = bytes("a stored page value that must stay private");
  uint32_t padding = 1;
  auto enc = cipher.encrypt(plain, kKey, padding);
  ASSERT_TRUE(enc.has_value());

  hv::Data otherKey = kKey;
  // Flipping one bit inside the first 32 bytes changes the key that is actually used.
  otherKey[3] ^= 1;
  auto wrong = cipher.decrypt(*enc, otherKey, padding);
  // A wrong key can still produce bytes whose padding looks valid, so the test only rules out
  // getting the plain text back.
  EXPECT_TRUE(!wrong.has_value() || *wrong != plain);

  hv::Data truncated(enc->begin(), enc->end() - 1);
  // Dropping one byte leaves a length that is not a multiple of 16, and decrypt must refuse it.
  EXPECT_FALSE(cipher.decrypt(truncated, kKey, padding).has_value());

  // No key at all never becomes an all-zero key.
  EXPECT_FALSE(cipher.encrypt(plain, {}, padding).has_value());
  EXPECT_FALSE(cipher.decrypt(*enc, {}, padding).has_value());
  // An operation code of 7 must be refused rather than treated as encrypt or decrypt.
  EXPECT_FALSE(cipher.doCipher(plain, kKey, 7, padding).has_value());
}

TEST_F(StringEncryptionTest, EcbBitIsKept) {
  StringEncryption cipher;
  const hv::Data plain = bytes("0123456789abcdef0123456789abcdef");
  uint32_t padding = StringEncryption::kECBMode;
  auto enc = cipher.encrypt(plain, kKey, padding);
  ASSERT_TRUE(enc.has_value());
  // Encrypt ORs the PKCS#7 flag into the option and keeps the ECB bit that was already set.
  EXPECT_EQ(padding, StringEncryption::kECBMode | StringEncryption::kPKCS7Padding);
  // ECB: equal plaintext blocks give equal cipher blocks.
  EXPECT_TRUE(std::equal(enc->begin(), enc->begin() + 16, enc->begin() + 16));
  auto dec = cipher.decrypt(*enc, kKey, padding);
  ASSERT_TRUE(dec.has_value());
  EXPECT_EQ(*dec, plain);
}

TEST_F(StringEncryptionTest, Md5DataIsUpperCaseHexText) {
  StringEncryption cipher;
  // The result is the digest as 32 uppercase hex characters, returned as bytes, not the 16 raw
  // digest bytes.
  EXPECT_EQ(cipher.md5data("hello"), bytes("5D41402ABC4B2A76B9719D911017C592"));
  EXPECT_EQ(cipher.md5data(""), bytes("D41D8CD98F00B204E9800998ECF8427E"));
}

}  // namespace

namespace {

class StringEncryptionConvenienceTest : public settingstest::SettingsFixture {};

TEST_F(StringEncryptionConvenienceTest, PairUsesTheShippedDefaultKeyAndTheSelfTestPasses) {
  // This writes a 16-character default key, and resetSettings makes the next settings read see it.
  writeSettings({{"StringEncryptionDefaultKey", "4829105736218490"}});
  HVSettings::resetSettings();

  std::optional<std::string> encoded = StringEncryption::EncryptString("exam 42");
  ASSERT_TRUE(encoded);
  // Base64 of AES-256 (the 16-digit key zero-filled) with a zero IV.
  hv::Data key = bytes("4829105736218490");
  key.resize(32, 0);
  std::optional<hv::Data> expected = hv::crypto::aesEncrypt(bytes("exam 42"), key, {}, StringEncryption::kPKCS7Padding);
  ASSERT_TRUE(expected);
  EXPECT_EQ(*encoded, hv::crypto::base64Encode(*expected));
  // Decrypting takes the enciphered bytes, not the Base64 text.
  const std::string raw(expected->begin(), expected->end());
  // DecryptString takes the raw cipher bytes held in a std::string. Given the Base64 text instead,
  // it returns nothing.
  EXPECT_EQ(StringEncryption::DecryptString(raw), std::optional<std::string>("exam 42"));
  EXPECT_EQ(StringEncryption::DecryptString(*encoded), std::nullopt);
  EXPECT_EQ(StringEncryption::EncryptString("caf\xc3\xa9"), std::nullopt);  // not ASCII

  // The capture is cleared so that the two lines checked below can only come from this self-test.
  hv::SystemLog::clearCaptured();
  EXPECT_TRUE(StringEncryption().testSymmetricEncryption());
  EXPECT_TRUE(hv::SystemLog::capturedContains("decrypted string: hello"));
  EXPECT_TRUE(hv::SystemLog::capturedContains("test finished."));
}

}  // namespace
