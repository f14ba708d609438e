// One pass of a sparse-times-dense product over a chunked matrix: X·B ("xb") or Xᵀ·Y ("xty"),
// optionally TF-IDF-transformed, in parallel over chunks, with every output element summed in an
// order fixed by the data. Pure C++; the caller supplies the chunk reader and the way to run
// code with the interpreter lock released.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/errors.hpp"
#include "svd_pass/layout_rule.hpp"
#include "svd_pass/reader.hpp"

namespace morva::svd_pass {

struct PassInput {
  std::string matrix_name = {};   // for messages about the matrix's chunks
  std::vector<ChunkMeta> chunks;  // the chosen layout's chunk list, ascending chunk_idx
  Layout layout;
  std::uint64_t n_rows;
  std::uint64_t n_cols;
  std::string mode;
  std::span<const double> dense;  // dense_rows x k, C order
  std::uint64_t dense_rows;
  std::uint64_t k;
  // The selection maps are copied by the caller: the pass plans with them while the lock is
  // held and applies them while it is released, when another thread may write into the
  // caller's arrays; both must see the same values. (The dense input is read in place: its
  // values are never indices.)
  std::vector<std::int32_t> col_remap;
  std::uint64_t n_selected;
  std::optional<std::vector<std::int32_t>> row_map;
  std::optional<std::uint64_t> n_out_rows;
  std::optional<std::vector<double>> cell_depth;
  std::optional<std::vector<float>> idf;
  double scale = 1e4;
  std::uint64_t n_threads = 0;
  std::uint64_t block_rows = 0;
  std::uint64_t batch_bytes = 0;
};

// The output of a pass: out_rows x k float64 values, row-major.
struct PassOutput {
  std::vector<double> values;
  std::uint64_t rows;
  std::uint64_t k;
};

// Runs body(stop) with the interpreter lock released and retakes it, also when body throws.
// `stop` is set when the caller wants the body to end early (Ctrl-C); the runner then throws
// once the body has returned, so that the pass goes no further.
using UnlockedBody = std::function<void(const std::atomic<bool>& stop)>;
using RunUnlocked = std::function<void(const UnlockedBody& body)>;

// Checks the chunk list (check_chunk_list: a store or source problem comes before an argument
// problem), then the arguments in their fixed order (col_remap and row_map lengths, TF-IDF
// lengths, mode, dense rows; all invalid input), builds the pool, plans, and runs the batches.
// Chunk read failures come back as the chunk's message, and so does a decoded chunk whose
// structure does not fit its entry (check_chunk_structure); violated internal checks throw
// InternalFailure; exceptions thrown by `reader.fetch` and by `unlocked` pass through. The
// output (sized by the caller's row counts) and the per-row and per-column tables are checked
// against the memory available first (MemoryRefused naming the size). Parallel jobs read the
// stop flag of `unlocked` between chunks, and the multiply between row blocks. When
// MORVA_SVD_PROFILE is set, a successful pass that read its chunks writes one line to standard
// error.
Result<PassOutput> pass_impl(PassInput& input, ChunkReader& reader, const RunUnlocked& unlocked);

}  // namespace morva::svd_pass
