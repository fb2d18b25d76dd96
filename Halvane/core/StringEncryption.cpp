#include "core/StringEncryption.h"

#include <algorithm>

#include "core/MLog.h"
#include "hv/crypto.h"

namespace {

constexpr size_t kKeySize = 32;

hv::Data cipherKey(const hv::Data& key) {
  hv::Data k(key.begin(), key.begin() + static_cast<long>(std::min(key.size(), kKeySize)));
  k.resize(kKeySize, 0);
  return k;
}

}  // namespace

std::optional<hv::Data> StringEncryption::encrypt(const hv::Data& plain, const hv::Data& key,
                                                  uint32_t& padding) const {
  return doCipher(plain, key, kEncrypt, padding);
}

std::optional<hv::Data> StringEncryption::decrypt(const hv::Data& data, const hv::Data& key,
                                                  uint32_t& padding) const {
  return doCipher(data, key, kDecrypt, padding);
}

std::optional<hv::Data> StringEncryption::doCipher(const hv::Data& data, const hv::Data& key,
                                                   int context, uint32_t& padding) const {
  // Sizes only: the data may be a page, a configuration or a stored value.
  HVLOG_DEBUG("doCipher: plaintext length: {}", data.size());
  HVLOG_DEBUG("doCipher: key length: {}", key.size());
  HVLOG_DEBUG("pkcs7: {}", padding);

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
  const uint32_t mode = padding & kECBMode;

  if (context == kEncrypt) {
    // Always padded, so that a receiver can always strip the pad.
    padding = mode | kPKCS7Padding;
    return hv::crypto::aesEncrypt(data, k, {}, padding);
  }

  if (auto plain = hv::crypto::aesDecrypt(data, k, {}, mode | kPKCS7Padding)) return plain;
  // Older senders enciphered a block-aligned plaintext without a pad. Such data reads
  // as padded only when its plaintext ends in what looks like a pad (a byte 0x01, or
  // two 0x02, ...), which the texts we encipher do not.
  return hv::crypto::aesDecrypt(data, k, {}, mode);
}

hv::Data StringEncryption::md5data(std::string_view text) const {
  const std::string hex = hv::crypto::toHex(hv::crypto::md5(text), true);
  return hv::Data(hex.begin(), hex.end());
}
