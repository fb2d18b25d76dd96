// URL parsing, rebuilding, resolution and percent-coding on arbitrary input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "hv/url.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  auto url = hv::Url::parse(text);
  if (url) {
    // A parsed URL reads back as its own text, and its pieces rebuild a URL.
    if (url->absoluteString() != text) std::abort();
    (void)url->queryItems();
    (void)url->path();
    (void)url->lastPathComponent();
    hv::UrlComponents components(*url);
    if (auto rebuilt = components.url()) {
      if (!hv::Url::parse(rebuilt->absoluteString())) std::abort();
    }
    if (auto base = hv::Url::parse("http://a/b/c/d;p?q")) (void)base->resolve(text);
    (void)url->appendingQuery("x=1");
    (void)url->hostOnly();
  }
  std::string encoded = hv::percentEncode(text, hv::CharSet::queryValueAllowed());
  if (!hv::Url::parse("https://h/?v=" + encoded)) std::abort();
  if (auto decoded = hv::percentDecode(encoded); decoded && *decoded != text) std::abort();
  (void)hv::percentDecode(text);
  return 0;
}
