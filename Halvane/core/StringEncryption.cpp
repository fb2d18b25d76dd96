/*
 * Wraps AES encryption and decryption. encrypt and decrypt both pass to doCipher, which checks the
 * operation and the key, fits the key to 32 bytes and calls hv::crypto. EncryptString and
 * DecryptString add the key from the shipped settings and one shared padding value, and
 * EncryptString returns its ciphertext as Base64. testSymmetricEncryption logs one full round
 * trip.
 */
#include "core/StringEncryption.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>

#include "core/HVSettings.h"
#include "core/MLog.h"
#include "core/SSZipArchiveData.h"
#include "hv/crypto.h"
#include "hv/system_log.h"
#include "hv/utf8.h"
#include "hv/value.h"

namespace {

constexpr size_t kKeySize = 32;

hv::Data cipherKey(const hv::Data& key) {
  // Copies at most kKeySize bytes. A 20-byte key keeps all 20 and the resize below adds 12 zero
  // bytes. A 40-byte key loses its last 8 bytes.
  hv::Data k(key.begin(), key.begin() + static_cast<long>(std::min(key.size(), kKeySize)));
  k.resize(kKeySize, 0);
  return k;
}

// The convenience pair's padding value.
std::atomic<uint32_t> g_sharedPadding{StringEncryption::kPKCS7Padding};

hv::Data defaultKey() {
  // If the setting is missing, the key is empty, and doCipher then returns nullopt instead of
  // enciphering.
  const std::string key = HVSettings::settings().shippedSecret("StringEncryptionDefaultKey").value_or("");
  return hv::Data(key.begin(), key.end());
}

bool isASCII(std::string_view text) {
  // The cast to unsigned makes every byte at or above 0x80 fail, whether or not char is signed.
  // This includes every byte of a multibyte UTF-8 character.
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Lets the test log print bytes as text only when they passed the given check.
std::string textOr(const hv::Data& bytes, bool valid) {
  return valid ? std::string(bytes.begin(), bytes.end()) : std::string("(null)");
}

}  // namespace

std::optional<std::string> StringEncryption::EncryptString(std::string_view text) {
  if (!isASCII(text)) return std::nullopt;
  // encrypt may rewrite this value: the mode bits are kept and the PKCS7 bit is set. The store
  // then keeps those bits for later calls.
  uint32_t padding = g_sharedPadding.load();
  std::optional<hv::Data> cipher =
      StringEncryption().encrypt(hv::Data(text.begin(), text.end()), defaultKey(), padding);
  g_sharedPadding.store(padding);
  if (!cipher) return std::nullopt;
  // Ciphertext is arbitrary binary, so it is handed out Base64-encoded.
  return ssz::base64EncodedString(*cipher);
}

std::optional<std::string> StringEncryption::DecryptString(std::string_view cipherBytes) {
  uint32_t padding = g_sharedPadding.load();
  std::optional<hv::Data> plain =
      StringEncryption().decrypt(hv::Data(cipherBytes.begin(), cipherBytes.end()), defaultKey(), padding);
  // Bytes that are not valid UTF-8, such as the output of a wrong key, give nullopt.
  if (!plain || !hv::isValidUtf8(*plain)) return std::nullopt;
  return std::string(plain->begin(), plain->end());
}

bool StringEncryption::testSymmetricEncryption() const {
  const std::string text = "hello";
  hv::SystemLog::write("testing symmetric encrypt/decrypt ...");
  hv::SystemLog::write(fmt::format("plaintext string: {}", text));
  // The hex digest is 32 ASCII bytes, exactly kKeySize, so cipherKey neither cuts nor fills it.
  const hv::Data key = md5data(text);
  uint32_t padding = kPKCS7Padding;
  std::optional<hv::Data> cipher = encrypt(hv::Data(text.begin(), text.end()), key, padding);
  const hv::Data encrypted = cipher.value_or(hv::Data{});
  hv::SystemLog::write(fmt::format("encrypted data: {}", hv::Value(encrypted).description()));
  hv::SystemLog::write(fmt::format(
      "encoded string ASCII: {}",
      textOr(encrypted, cipher && isASCII({reinterpret_cast<const char*>(encrypted.data()), encrypted.size()}))));
  hv::SystemLog::write(fmt::format("encoded string UTF8: {}", textOr(encrypted, cipher && hv::isValidUtf8(encrypted))));
  hv::SystemLog::write(fmt::format("b64 ASCII: {}", ssz::base64EncodedString(encrypted)));
  // If encryption failed, decryption is skipped, plain stays empty and the test returns false.
  std::optional<hv::Data> plain = cipher ? decrypt(encrypted, key, padding) : std::nullopt;
  const hv::Data decrypted = plain.value_or(hv::Data{});
  hv::SystemLog::write(fmt::format("decrypted data: {}", hv::Value(decrypted).description()));
  hv::SystemLog::write(fmt::format("decrypted string: {}", textOr(decrypted, plain && hv::isValidUtf8(decrypted))));
  hv::SystemLog::write("test finished.");
  return plain && std::string(decrypted.begin(), decrypted.end()) == text;
}

std::optional<hv::Data> StringEncryption::encrypt(const hv::Data& plain, const hv::Data& key, uint32_t& padding) const {
  return doCipher(plain, key, kEncrypt, padding);
}

std::optional<hv::Data> StringEncryption::decrypt(const hv::Data& data, const hv::Data& key, uint32_t& padding) const {
  return doCipher(data, key, kDecrypt, padding);
}

std::optional<hv::Data> StringEncryption::doCipher(const hv::Data& data, const hv::Data& key, int context,
                                                   uint32_t& padding) const {
  // Sizes only: the data may be a page, a configuration or a stored value.
  HVLOG_DEBUG("doCipher: plaintext length: {}", data.size());
  HVLOG_DEBUG("doCipher: key length: {}", key.size());
  HVLOG_DEBUG("pkcs7: {}", padding);

  // Any value other than kEncrypt or kDecrypt is rejected before the key is examined.
  if (context != kEncrypt && context != kDecrypt) {
    HVLOG_ERROR("Invalid CCOperation parameter [{}] for cipher context.", context);
    return std::nullopt;
  }
  if (key.empty()) {
    // A missing key setting must not turn into an all-zero key.
    HVLOG_ERROR("doCipher: no key");
    return std::nullopt;
  }
  const hv::Data k = cipherKey(key);
  // Only the ECB bit of the caller's value is used. The PKCS7 bit is ignored on input.
  const uint32_t mode = padding & kECBMode;

  if (context == kEncrypt) {
    // Always padded, so that a receiver can always strip the pad.
    padding = mode | kPKCS7Padding;
    return hv::crypto::aesEncrypt(data, k, {}, padding);
  }

  // This path never writes to padding, so decrypt hands the caller's value back unchanged.
  if (auto plain = hv::crypto::aesDecrypt(data, k, {}, mode | kPKCS7Padding)) return plain;
  // Older senders enciphered a block-aligned plaintext without a pad. Such data reads
  // as padded only when its plaintext ends in what looks like a pad (a byte 0x01, or
  // two 0x02, ...), which the texts we encipher do not.
  return hv::crypto::aesDecrypt(data, k, {}, mode);
}

hv::Data StringEncryption::md5data(std::string_view text) const {
  // The 16-byte digest becomes 32 hex characters. Their ASCII bytes are returned, not the raw
  // digest.
  const std::string hex = hv::crypto::toHex(hv::crypto::md5(text), true);
  return hv::Data(hex.begin(), hex.end());
}
