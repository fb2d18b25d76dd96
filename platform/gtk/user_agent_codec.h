// WebKitGTK keeps only user agents that are valid product lists, which the program's own
// agent is not (a product with two slashes). The engine is given an encoded agent that is
// valid (every '%', and every character a product token may not hold, as %XX) and the web
// process extension decodes it into each request's header, so servers get the exact text.
#pragma once

#include <string>
#include <string_view>

namespace hv::gtk {

inline bool isTokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

inline std::string encodeUserAgent(std::string_view agent) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  int comment = 0;     // depth of "(...)"
  bool slash = false;  // the product's one "/" was seen
  for (size_t i = 0; i < agent.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(agent[i]);
    bool keep;
    if (c == '%') {
      keep = false;
    } else if (comment > 0) {
      keep = c >= 0x20 && c < 0x7F;
      if (c == '(') ++comment;
      if (c == ')') --comment;
    } else if (c == '(') {
      keep = true;
      comment = 1;
    } else if (c == ' ') {
      keep = true;
      slash = false;
    } else if (c == '/' && !slash && i + 1 < agent.size() && isTokenChar(static_cast<unsigned char>(agent[i + 1]))) {
      // A product's version may not be empty ("Version/ Safari/" when none is configured).
      keep = true;
      slash = true;
    } else {
      keep = isTokenChar(c);
    }
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

inline std::string decodeUserAgent(std::string_view encoded) {
  auto value = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  std::string out;
  for (size_t i = 0; i < encoded.size(); ++i) {
    if (encoded[i] == '%' && i + 2 < encoded.size() && value(encoded[i + 1]) >= 0 && value(encoded[i + 2]) >= 0) {
      out += static_cast<char>(value(encoded[i + 1]) * 16 + value(encoded[i + 2]));
      i += 2;
    } else {
      out += encoded[i];
    }
  }
  return out;
}

}  // namespace hv::gtk
