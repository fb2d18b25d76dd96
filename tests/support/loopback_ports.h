// Loopback ports for tests.
#pragma once

namespace hvtest {

// A loopback port that nothing listens on (bound once to find a free one, then closed).
int closedLoopbackPort();

}  // namespace hvtest
