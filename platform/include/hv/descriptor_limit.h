// How many descriptors this process may hold open: the soft limit, which servers size
// their connection bounds from, and raising it to the hard limit at start.
#pragma once

#include <cstdint>
#include <optional>

namespace hv {

// The soft limit on open descriptors; nullopt when there is none.
std::optional<uint64_t> openDescriptorLimit();

// Raises the soft limit to the hard one, as servers commonly do at start (the common soft
// limit of 1024 holds a few hundred connections). Answers the soft limit now in force.
std::optional<uint64_t> raiseOpenDescriptorLimit();

// Descriptors a listener leaves free for the rest of the process: files, logs, pipes and
// the questions about a peer (process table reads) need room too.
inline constexpr int kDescriptorReserve = 32;

// Whether the process is within kDescriptorReserve of its limit: a listener accepts no more
// then. The lowest free descriptor number bounds how many are still free.
bool descriptorsAreShort();

}  // namespace hv
