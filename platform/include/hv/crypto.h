// Cryptography on OpenSSL: AES and RC4, digests, random bytes, Base64 and hex.
// Everything here is stateless and safe to call from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "hv/value.h"

namespace hv::crypto {

// Bytes to read: an hv::Data, a std::array, or bytesOf(text).
using ByteView = std::span<const uint8_t>;

inline ByteView bytesOf(std::string_view text) { return {reinterpret_cast<const uint8_t*>(text.data()), text.size()}; }

// ---- Ciphers --------------------------------------------------------------------------

// Option bits, as the callers store and pass them.
enum CipherOption : uint32_t {
  kCipherNoOptions = 0,
  kCipherPKCS7Padding = 1,  // pad when encrypting; check and strip the pad when decrypting
  kCipherECBMode = 2,       // ECB instead of CBC; the IV is not used
};

inline constexpr size_t kAESBlockSize = 16;

// AES with a 16-, 24- or 32-byte key (AES-128, -192, -256), CBC unless kCipherECBMode.
// The IV is 16 bytes, or empty for an all-zero IV. Without padding the input must be a
// whole number of blocks. nullopt for a key or IV of another size, unaligned input
// without padding, and (decrypting with padding) a pad that does not check out.
std::optional<Data> aesEncrypt(ByteView input, ByteView key, ByteView iv, uint32_t options);
std::optional<Data> aesDecrypt(ByteView input, ByteView key, ByteView iv, uint32_t options);

// RC4 (the same call enciphers and deciphers). The key is 1 to 256 bytes; nullopt otherwise.
std::optional<Data> rc4(ByteView input, ByteView key);

// ---- Digests --------------------------------------------------------------------------

enum class DigestAlgorithm { MD5, SHA1, SHA256 };

size_t digestLength(DigestAlgorithm algorithm);  // 16, 20, 32

Data md5(ByteView data);
Data md5(std::string_view text);
Data sha1(ByteView data);
Data sha1(std::string_view text);
Data sha256(ByteView data);
Data sha256(std::string_view text);
Data digest(DigestAlgorithm algorithm, ByteView data);

// A digest fed in pieces, for data that is not in memory at once.
class Digest {
 public:
  explicit Digest(DigestAlgorithm algorithm);
  ~Digest();
  Digest(const Digest&) = delete;
  Digest& operator=(const Digest&) = delete;

  void update(ByteView data);
  void update(std::string_view text) { update(bytesOf(text)); }
  // The digest of everything fed so far; the object is spent afterwards.
  Data finish();

 private:
  struct Impl;
  Impl* impl_;
};

// The digest of a file's bytes, read in chunks. nullopt when the file cannot be opened
// or read (a folder included).
std::optional<Data> fileDigest(DigestAlgorithm algorithm, const std::string& path);

// ---- Random ---------------------------------------------------------------------------

// Bytes from the system's secure generator; false / nullopt when it fails.
bool randomBytes(uint8_t* out, size_t count);
std::optional<Data> randomBytes(size_t count);

// ---- Comparison -----------------------------------------------------------------------

// Equal contents, compared in time that does not depend on where they differ.
bool constantTimeEquals(ByteView a, ByteView b);
inline bool constantTimeEquals(std::string_view a, std::string_view b) {
  return constantTimeEquals(bytesOf(a), bytesOf(b));
}

// ---- Hex ------------------------------------------------------------------------------

// Two digits per byte, high half first.
std::string toHex(ByteView data, bool upperCase = false);
// An even number of hex digits (either case); nullopt for anything else.
std::optional<Data> fromHex(std::string_view text);

// ---- Base64 ---------------------------------------------------------------------------

// Standard alphabet, the last group filled with "=". With lineLength > 0 a carriage
// return and line feed follow every lineLength characters when more output follows.
std::string base64Encode(ByteView data, size_t lineLength = 0);
inline std::string base64Encode(std::string_view text, size_t lineLength = 0) {
  return base64Encode(bytesOf(text), lineLength);
}

// Strict: only the standard alphabet, "=" fill only at the end, a length that is a
// multiple of 4 (no line breaks or spaces). nullopt for anything else.
std::optional<Data> base64Decode(std::string_view text);

// Lenient: every character outside the standard alphabet (line breaks, spaces, "=",
// "-", "_", ...) is skipped; four alphabet characters give three bytes, a last group of
// three gives two, of two gives one, of one gives none. Never fails.
Data base64DecodeLenient(std::string_view text);

}  // namespace hv::crypto
