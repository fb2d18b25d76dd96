// AES-256-CBC with a zero IV over byte strings: the cipher of service responses, the
// offline page and page storage. Keys come from the callers (settings), never from here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "hv/value.h"

class StringEncryption {
 public:
  // Option bits of the padding value the cipher operations take and give back.
  static constexpr uint32_t kPKCS7Padding = 1;
  static constexpr uint32_t kECBMode = 2;
  // Operations of doCipher.
  static constexpr int kEncrypt = 0;
  static constexpr int kDecrypt = 1;

  // Enciphers with PKCS#7 padding always (a block-aligned plaintext gets a whole pad
  // block); `padding` comes back with the bits that were used. nullopt when the key is
  // empty.
  std::optional<hv::Data> encrypt(const hv::Data& plain, const hv::Data& key, uint32_t& padding) const;
  // Deciphers data padded with PKCS#7 and also data from older senders that left a
  // block-aligned plaintext unpadded. nullopt when the data is not whole blocks or the
  // key is empty. A wrong key gives nullopt or bytes that are not the plaintext.
  std::optional<hv::Data> decrypt(const hv::Data& data, const hv::Data& key, uint32_t& padding) const;
  // Both of the above: `context` is kEncrypt or kDecrypt. The key's first 32 bytes are
  // used; a shorter key is filled up with zero bytes.
  std::optional<hv::Data> doCipher(const hv::Data& data, const hv::Data& key, int context, uint32_t& padding) const;

  // The MD5 of the text's UTF-8 bytes as 32 upper-case hex digits (ASCII bytes).
  hv::Data md5data(std::string_view text) const;

  // Convenience pair with the default key (the shipped setting "StringEncryptionDefaultKey")
  // and one process-wide padding value. EncryptString takes ASCII text (else nullopt) and
  // answers Base64; DecryptString takes the enciphered bytes themselves (not Base64) and
  // answers the UTF-8 text. Not to be called from several threads at once.
  static std::optional<std::string> EncryptString(std::string_view text);
  static std::optional<std::string> DecryptString(std::string_view cipherBytes);

  // Enciphers and deciphers "hello" with the MD5 of "hello" as key, writing each step to
  // the system log; true when the round trip gave the text back.
  bool testSymmetricEncryption() const;
};
