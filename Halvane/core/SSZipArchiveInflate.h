// Inflates an unzip run's entries ahead of it on worker threads. The run's thread reads the
// raw deflated bytes of the next few plain (unencrypted, deflated, not too large) entries
// through the library; workers inflate them into memory and check size and checksum. The run
// takes an entry's bytes only when all of that held, and otherwise reads the entry through
// the library as before, which reports what is wrong with it. Nothing is written ahead: the
// run still makes every file, in order, with all its checks.
#pragma once

#include <zip.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <thread>
#include <vector>

namespace ssz::detail {

class EntryInflater {
 public:
  // Up to `workers` threads (none started before the first entry is queued).
  explicit EntryInflater(unsigned workers);
  ~EntryInflater();  // ends the workers
  EntryInflater(const EntryInflater&) = delete;
  EntryInflater& operator=(const EntryInflater&) = delete;

  // Queues the entries after `index` (and it) that fit the window, reading their deflated
  // bytes from `za`. Call only while no entry of `za` is open.
  void readAhead(zip_t* za, zip_uint64_t index, zip_uint64_t count);

  // Whether entry `index` was read ahead and is queued (its bytes may still not check out).
  bool holds(zip_uint64_t index) const;

  // Entry `index`'s bytes when they were inflated and checked (waiting for a worker, or
  // inflating here when none took it yet); nullptr when the entry must be read through the
  // library. Entries before `index` that were never taken are dropped.
  struct Job;
  std::shared_ptr<const std::vector<uint8_t>> take(zip_uint64_t index);

  struct Shared;

 private:
  // Hands read entries to the workers, starting workers as there is work for them.
  void queue(std::vector<std::shared_ptr<Job>>& batch);
  // Forgets the queued entries before `index`; with the shared mutex held.
  void dropBefore(zip_uint64_t index);

  std::shared_ptr<Shared> shared_;
  std::deque<std::shared_ptr<Job>> queued_;  // in entry order
  uint64_t queuedBytes_ = 0;
  zip_uint64_t next_ = 0;  // the first entry not looked at yet
  unsigned maxWorkers_;
  std::vector<std::thread> workers_;
};

}  // namespace ssz::detail
