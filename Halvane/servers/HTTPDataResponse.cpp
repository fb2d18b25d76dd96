/*
 * Serves a body held in memory in pieces: each read copies from a cursor and moves it on, and
 * setOffset may move that cursor anywhere.
 */
#include "servers/HTTPDataResponse.h"

#include <algorithm>

HTTPDataResponse::HTTPDataResponse(std::optional<hv::Data> data) : data_(data ? std::move(*data) : hv::Data()) {}

hv::Data HTTPDataResponse::readDataOfLength(uint64_t length) {
  // A cursor at or past the end yields an empty piece. Otherwise a read gives at most `length`
  // bytes: with 10 bytes left, asking for 4 gives 4.
  if (offset_ >= data_.size()) return {};
  uint64_t n = std::min<uint64_t>(length, data_.size() - offset_);
  auto begin = data_.begin() + static_cast<std::ptrdiff_t>(offset_);
  hv::Data piece(begin, begin + static_cast<std::ptrdiff_t>(n));
  offset_ += n;
  return piece;
}
