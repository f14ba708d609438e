// The Python side shared by svd_pass and svd_pass_source: their common parameters, the views and
// copies the pass works on, running with the interpreter lock released, and the result array.
// Included by entries only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "module/arrays.hpp"
#include "svd_pass/pass.hpp"

namespace morva::svd_pass {

// The parameters from `mode` to `layout`, converted in declaration order.
struct PassArguments {
  std::string mode;
  module::ArrayArg<double, 2> dense;
  module::ArrayArg<std::int32_t, 1> col_remap;
  std::uint64_t n_selected;
  std::optional<module::ArrayArg<std::int32_t, 1>> row_map;
  std::optional<std::uint64_t> n_out_rows;
  std::optional<module::ArrayArg<double, 1>> cell_depth;
  std::optional<module::ArrayArg<float, 1>> idf;
  double scale;
  std::uint64_t n_threads;
  std::uint64_t block_rows;
  std::uint64_t batch_bytes;
  std::string layout;
};

// Converts the common parameters; `mode` is parameter `first` of the signature.
PassArguments read_pass_arguments(const module::Arguments& arguments, std::size_t first);

// The dense input as one C-order block (copied when it is not), kept alive by the holder.
struct DenseInput {
  module::PyRef holder;
  std::span<const double> values;
  std::uint64_t rows;
  std::uint64_t k;
};

// Takes the views and copies of the pass's arrays in their fixed order: dense, col_remap,
// row_map, cell_depth, idf (TypeError for a non-contiguous array). `dense` must outlive `input`.
void fill_pass_input(const PassArguments& arguments, DenseInput& dense, PassInput& input);

// Runs `body` on a thread of its own with the interpreter lock released, watching for signals
// meanwhile (module::run_watched): Ctrl-C sets the body's stop flag, and the pending
// KeyboardInterrupt is raised (PythonErrorSet) once the body has returned.
void run_unlocked(const UnlockedBody& body);

// Runs the pass and wraps its output as a new float64 array (rows, k).
PyObject* run_pass(PassInput& input, ChunkReader& reader);

}  // namespace morva::svd_pass
