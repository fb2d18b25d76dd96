/*
 * Wraps OpenSSL for AES in CBC or ECB mode, RC4, MD5, SHA-1 and SHA-256 digests, random bytes,
 * constant-time comparison, hex and base64. Every cipher call goes through runCipher, which feeds
 * OpenSSL pieces no larger than kMaxPiece because its lengths are int. Digests are computed by
 * Digest, either once, as a stream, or over a regular file. Failures come back as nullopt or empty
 * Data. RC4 is fetched once from the legacy provider in a library context of its own.
 */
#include "hv/crypto.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/provider.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <memory>

namespace hv::crypto {
namespace {

// OpenSSL's exit-time clean-up frees the per-thread state of threads that still run
// (queue and pool threads outlive main()); the process ends anyway. This runs before
// main, ahead of any other OpenSSL call, which is when the choice can still be made.
[[maybe_unused]] const bool kNoExitTimeCleanUp = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;

// A deleter for unique_ptr, so every early return frees the cipher context.
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// OpenSSL takes int lengths; larger inputs go through in pieces of this size.
constexpr size_t kMaxPiece = size_t{1} << 30;

// Runs a whole cipher operation over the input.
std::optional<Data> runCipher(EVP_CIPHER_CTX* ctx, ByteView input, size_t blockSize) {
  // One extra block leaves room for the padding added on encryption. For example, 20 bytes of AES
  // input with padding gets 36 bytes of room and produces 32; RC4 passes 0 and produces exactly
  // the input length.
  Data out(input.size() + blockSize);
  size_t produced = 0;
  size_t offset = 0;
  while (offset < input.size()) {
    const size_t piece = std::min(kMaxPiece, input.size() - offset);
    int written = 0;
    if (EVP_CipherUpdate(ctx, out.data() + produced, &written, input.data() + offset, static_cast<int>(piece)) != 1) {
      return std::nullopt;
    }
    produced += static_cast<size_t>(written);
    offset += piece;
  }
  int written = 0;
  // On decryption a bad final padding block fails here, and the whole operation returns nullopt.
  if (EVP_CipherFinal_ex(ctx, out.data() + produced, &written) != 1) return std::nullopt;
  produced += static_cast<size_t>(written);
  out.resize(produced);
  return out;
}

// The key length picks the variant: 16 bytes gives AES-128, 24 gives AES-192, 32 gives AES-256;
// any other length gives nullptr.
const EVP_CIPHER* aesCipher(size_t keySize, bool ecb) {
  switch (keySize) {
    case 16: return ecb ? EVP_aes_128_ecb() : EVP_aes_128_cbc();
    case 24: return ecb ? EVP_aes_192_ecb() : EVP_aes_192_cbc();
    case 32: return ecb ? EVP_aes_256_ecb() : EVP_aes_256_cbc();
    default: return nullptr;
  }
}

// An IV must be exactly one block when given; an empty IV in CBC mode is replaced by a block of
// zero bytes, and ECB uses none. Without padding the input must fill whole blocks, so 30 bytes
// returns nullopt.
std::optional<Data> aesRun(ByteView input, ByteView key, ByteView iv, uint32_t options, bool encrypt) {
  const bool ecb = (options & kCipherECBMode) != 0;
  const bool padding = (options & kCipherPKCS7Padding) != 0;
  const EVP_CIPHER* cipher = aesCipher(key.size(), ecb);
  if (cipher == nullptr) return std::nullopt;
  if (!iv.empty() && iv.size() != kAESBlockSize) return std::nullopt;
  if (!padding && input.size() % kAESBlockSize != 0) return std::nullopt;
  const uint8_t zeroIV[kAESBlockSize] = {};
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return std::nullopt;
  if (EVP_CipherInit_ex(ctx.get(), cipher, nullptr, key.data(), ecb ? nullptr : (iv.empty() ? zeroIV : iv.data()),
                        encrypt ? 1 : 0) != 1) {
    return std::nullopt;
  }
  EVP_CIPHER_CTX_set_padding(ctx.get(), padding ? 1 : 0);
  return runCipher(ctx.get(), input, kAESBlockSize);
}

// RC4 lives in OpenSSL's legacy provider. It is loaded into a library context of our
// own so that the process-wide default context keeps its usual algorithm set.
EVP_CIPHER* rc4Cipher() {
  // The lambda runs once; a failure is kept as nullptr, and rc4 answers nullopt from then on. The
  // library context and its providers are never freed.
  static EVP_CIPHER* const cipher = []() -> EVP_CIPHER* {
    OSSL_LIB_CTX* libctx = OSSL_LIB_CTX_new();
    if (libctx == nullptr) return nullptr;
    if (OSSL_PROVIDER_load(libctx, "legacy") == nullptr) return nullptr;
    OSSL_PROVIDER_load(libctx, "default");
    return EVP_CIPHER_fetch(libctx, "RC4", nullptr);
  }();
  return cipher;
}

// The return after the switch covers values outside the three named enumerators.
const EVP_MD* digestMD(DigestAlgorithm algorithm) {
  switch (algorithm) {
    case DigestAlgorithm::MD5: return EVP_md5();
    case DigestAlgorithm::SHA1: return EVP_sha1();
    case DigestAlgorithm::SHA256: return EVP_sha256();
  }
  return EVP_sha256();
}

bool isBase64Alphabet(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// Decodes groups of four characters (with "=" fill only in the last group).
Data decodeGroups(std::string_view text) {
  Data out;
  out.reserve(text.size() / 4 * 3);
  constexpr size_t kPieceChars = size_t{4} << 20;
  size_t offset = 0;
  while (offset < text.size()) {
    const size_t piece = std::min(kPieceChars, text.size() - offset);
    const size_t start = out.size();
    out.resize(start + piece / 4 * 3);
    const int n = EVP_DecodeBlock(out.data() + start, reinterpret_cast<const unsigned char*>(text.data() + offset),
                                  static_cast<int>(piece));
    if (n < 0) return {};
    out.resize(start + static_cast<size_t>(n));
    offset += piece;
  }
  // EVP_DecodeBlock answers the "=" fill as zero bytes.
  size_t fill = 0;
  for (size_t i = text.size(); i > 0 && text[i - 1] == '=' && fill < 2; --i) ++fill;
  out.resize(out.size() - std::min(fill, out.size()));
  return out;
}

}  // namespace

std::optional<Data> aesEncrypt(ByteView input, ByteView key, ByteView iv, uint32_t options) {
  return aesRun(input, key, iv, options, true);
}

std::optional<Data> aesDecrypt(ByteView input, ByteView key, ByteView iv, uint32_t options) {
  return aesRun(input, key, iv, options, false);
}

std::optional<Data> rc4(ByteView input, ByteView key) {
  if (key.empty() || key.size() > 256) return std::nullopt;
  EVP_CIPHER* cipher = rc4Cipher();
  if (cipher == nullptr) return std::nullopt;
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return std::nullopt;
  if (EVP_CipherInit_ex(ctx.get(), cipher, nullptr, nullptr, nullptr, 1) != 1 ||
      EVP_CIPHER_CTX_set_key_length(ctx.get(), static_cast<int>(key.size())) != 1 ||
      EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, key.data(), nullptr, 1) != 1) {
    return std::nullopt;
  }
  return runCipher(ctx.get(), input, 0);
}

size_t digestLength(DigestAlgorithm algorithm) { return static_cast<size_t>(EVP_MD_get_size(digestMD(algorithm))); }

Data digest(DigestAlgorithm algorithm, ByteView data) {
  Digest d(algorithm);
  d.update(data);
  return d.finish();
}

Data md5(ByteView data) { return digest(DigestAlgorithm::MD5, data); }
Data md5(std::string_view text) { return md5(bytesOf(text)); }
Data sha1(ByteView data) { return digest(DigestAlgorithm::SHA1, data); }
Data sha1(std::string_view text) { return sha1(bytesOf(text)); }
Data sha256(ByteView data) { return digest(DigestAlgorithm::SHA256, data); }
Data sha256(std::string_view text) { return sha256(bytesOf(text)); }

struct Digest::Impl {
  EVP_MD_CTX* ctx = nullptr;
  size_t length = 0;
};

// If the context cannot be made or initialised, ctx stays null: update then does nothing and
// finish returns empty Data.
Digest::Digest(DigestAlgorithm algorithm) : impl_(new Impl) {
  impl_->ctx = EVP_MD_CTX_new();
  impl_->length = digestLength(algorithm);
  if (impl_->ctx != nullptr && EVP_DigestInit_ex(impl_->ctx, digestMD(algorithm), nullptr) != 1) {
    EVP_MD_CTX_free(impl_->ctx);
    impl_->ctx = nullptr;
  }
}

Digest::~Digest() {
  EVP_MD_CTX_free(impl_->ctx);
  delete impl_;
}

void Digest::update(ByteView data) {
  if (impl_->ctx != nullptr && !data.empty()) EVP_DigestUpdate(impl_->ctx, data.data(), data.size());
}

// The context is freed after the first finish, so a second call returns empty Data; each Digest
// gives one result.
Data Digest::finish() {
  Data out(impl_->length);
  unsigned int n = 0;
  if (impl_->ctx == nullptr || EVP_DigestFinal_ex(impl_->ctx, out.data(), &n) != 1) {
    // Only an allocation failure in OpenSSL gets here; there is no digest to give.
    return {};
  }
  EVP_MD_CTX_free(impl_->ctx);
  impl_->ctx = nullptr;
  out.resize(n);
  return out;
}

// Anything other than a regular file, and any read error other than EINTR, gives nullopt.
std::optional<Data> fileDigest(DigestAlgorithm algorithm, const std::string& path) {
  // Non-blocking open so that a FIFO cannot hang the caller; only regular files are read.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  Digest d(algorithm);
  uint8_t buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;
    }
    d.update(ByteView(buffer, static_cast<size_t>(n)));
  }
  ::close(fd);
  Data result = d.finish();
  if (result.empty()) return std::nullopt;
  return result;
}

// Returns false as soon as the generator fails; bytes already written stay in out.
bool randomBytes(uint8_t* out, size_t count) {
  while (count > 0) {
    const size_t piece = std::min(count, kMaxPiece);
    if (RAND_bytes(out, static_cast<int>(piece)) != 1) return false;
    out += piece;
    count -= piece;
  }
  return true;
}

std::optional<Data> randomBytes(size_t count) {
  Data out(count);
  if (!randomBytes(out.data(), count)) return std::nullopt;
  return out;
}

// Only the lengths are compared in the ordinary way; two empty views are equal without calling
// CRYPTO_memcmp.
bool constantTimeEquals(ByteView a, ByteView b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Each byte becomes two digits, high half first; for example 0xA7 gives "a7", or "A7" with
// upperCase.
std::string toHex(ByteView data, bool upperCase) {
  const char* digits = upperCase ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out;
  out.reserve(data.size() * 2);
  for (uint8_t b : data) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 0x0f]);
  }
  return out;
}

// Odd length, whitespace, a prefix or any non-hex character gives nullopt; both letter cases are
// accepted.
std::optional<Data> fromHex(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  auto value = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  Data out;
  out.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    const int hi = value(text[i]);
    const int lo = value(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  return out;
}

// Pieces are 3 Mi bytes, so only the last piece can end in '='. Each piece gets room for one extra
// byte, the terminator EVP_EncodeBlock writes, which the resize to n drops. Lines are split with
// CRLF and no CRLF at the end; for example 100 characters with lineLength 76 give 76, CRLF, then
// 24.
std::string base64Encode(ByteView data, size_t lineLength) {
  std::string plain;
  plain.reserve((data.size() + 2) / 3 * 4 + 1);
  constexpr size_t kPieceBytes = size_t{3} << 20;  // a multiple of 3: no fill inside
  size_t offset = 0;
  while (offset < data.size()) {
    const size_t piece = std::min(kPieceBytes, data.size() - offset);
    const size_t start = plain.size();
    plain.resize(start + (piece + 2) / 3 * 4 + 1);
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(plain.data() + start), data.data() + offset,
                                  static_cast<int>(piece));
    plain.resize(start + static_cast<size_t>(n));
    offset += piece;
  }
  if (lineLength == 0 || plain.size() <= lineLength) return plain;
  std::string wrapped;
  wrapped.reserve(plain.size() + plain.size() / lineLength * 2);
  for (size_t i = 0; i < plain.size(); i += lineLength) {
    if (i > 0) wrapped += "\r\n";
    wrapped.append(plain, i, lineLength);
  }
  return wrapped;
}

// Strict: the length must be a multiple of 4 and only the last one or two characters may be '='; a
// '=' anywhere else, or whitespace, gives nullopt. Empty text gives empty Data.
std::optional<Data> base64Decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  size_t fill = 0;
  while (fill < text.size() && fill < 2 && text[text.size() - 1 - fill] == '=') ++fill;
  for (size_t i = 0; i < text.size() - fill; ++i) {
    if (!isBase64Alphabet(static_cast<unsigned char>(text[i]))) return std::nullopt;
  }
  if (text.empty()) return Data{};
  return decodeGroups(text);
}

// Keeps only alphabet characters, dropping whitespace and '=', then adds the fill again. For
// example, 6 kept characters leave remainder 2, so "==" is added to make 8; with remainder 1 the
// last character is dropped.
Data base64DecodeLenient(std::string_view text) {
  std::string clean;
  clean.reserve(text.size() + 2);
  for (char c : text) {
    if (isBase64Alphabet(static_cast<unsigned char>(c))) clean.push_back(c);
  }
  switch (clean.size() % 4) {
    case 1: clean.pop_back(); break;  // six bits make no byte
    case 2: clean += "=="; break;
    case 3: clean += "="; break;
    default: break;
  }
  if (clean.empty()) return {};
  return decodeGroups(clean);
}

}  // namespace hv::crypto
