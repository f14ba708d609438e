// Where a pass gets its chunks: the store file (one connection per parallel job) or blobs handed
// over by a chunk source before each batch. Pure C++ interfaces; the source's implementation
// lives on the Python side.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <span>

#include "common/errors.hpp"
#include "store/chunk.hpp"
#include "svd_pass/profile.hpp"

namespace morva::svd_pass {

using store::Chunk;
using store::ChunkMeta;

// The reading side of one parallel job, used by that job's thread only.
class JobReader {
 public:
  virtual ~JobReader() = default;
  // Opens a read transaction around a task's group of chunks (store only).
  virtual Result<Done> begin_group() { return Done{}; }
  // Ends it; failures are ignored.
  virtual void end_group() {}
  // The decoded chunk at `position` of the current batch, described by `meta`. Failures are
  // the chunk's message (invalid input); corruption throws InternalFailure.
  virtual Result<Chunk> read(std::size_t position, const ChunkMeta& meta, Profile& profile) = 0;
};

class ChunkReader {
 public:
  virtual ~ChunkReader() = default;
  // True when the chunks are handed over by a source (batches are then formed for "owned"
  // too, and the profile label says so).
  virtual bool handed_over() const = 0;
  // Called on the calling thread, interpreter lock held, before batch `batch` is worked on;
  // `next` is the following batch, if any. May throw to end the call with a Python exception.
  virtual void fetch(std::span<const ChunkMeta> batch,
                     std::optional<std::span<const ChunkMeta>> next, Profile& profile) = 0;
  // Called after the batch's parallel work, lock held: drops what fetch() kept.
  virtual void release_batch() {}
  // A reader for one parallel job (called on the job's thread, lock released).
  virtual std::unique_ptr<JobReader> open_job() = 0;
};

}  // namespace morva::svd_pass
