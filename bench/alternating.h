// The order of a round's two sides, shared by the benchmarks.
#pragma once

// Runs both sides of round `round`: `first` first in even rounds, `second` first in odd ones,
// so neither side always runs on the caches, clock speed and page cache the other one left.
template <class First, class Second>
void inAlternatingOrder(int round, First&& first, Second&& second) {
  if (round % 2 == 0) {
    first();
    second();
  } else {
    second();
    first();
  }
}
