// Deflates the writer's entries ahead of the library: on worker threads while the archive
// is closed, each worker keeping one compressor and one read buffer for all its entries.
// The library gets sources that say they hold deflated data already and copies it into the
// archive in entry order (encrypting it where asked), so the bytes are those of one
// compressor run per entry: raw deflate, window bits -15, memory level 8, default strategy.
// Data that deflating does not shrink is stored as it is.
#pragma once

#include <zip.h>

#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "hv/value.h"

namespace ssz::detail {

class EntryDeflater {
 public:
  EntryDeflater();
  ~EntryDeflater();  // ends the workers
  EntryDeflater(const EntryDeflater&) = delete;
  EntryDeflater& operator=(const EntryDeflater&) = delete;

  // A source for the file's contents (read when deflated; `size` bytes when added) or for
  // the data (which must stay until the archive is closed), at `level` 1-9, dated `modified`
  // like its entry. nullptr when the library refuses the source.
  zip_source_t* fileSource(zip_t* za, const std::string& path, uint64_t size, int level, std::time_t modified);
  zip_source_t* dataSource(zip_t* za, const hv::Data& data, int level, std::time_t modified);

  // The archive's index of the entry the last source was added as: an entry whose data
  // does not shrink is stored instead, and the library is told so when it gets there.
  void noteEntry(zip_t* za, zip_uint64_t index);

  // Starts the workers before the library reads the sources; `finish` ends them.
  void start();
  void finish();

  struct Job;
  struct Shared;

 private:
  zip_source_t* source(zip_t* za, std::unique_ptr<Job> job);

  std::shared_ptr<Shared> shared_;
  std::vector<std::thread> workers_;
};

}  // namespace ssz::detail
