// Python entry of leiden_csr: converts and checks the arguments, runs the Leiden job with the
// interpreter lock released, and turns its outcome into (membership, modularity).
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "leiden/driver.hpp"
#include "leiden/renumber.hpp"
#include "module/arrays.hpp"
#include "module/functions.hpp"
#include "module/released.hpp"

namespace morva::leiden {
namespace {

// Each argument is fetched below by its position in this list, so this order must match the
// indices passed to get and get_or.
constexpr const char* kParams[] = {"indptr",     "indices",      "data",    "n_nodes",
                                   "resolution", "n_iterations", "initial", "max_levels",
                                   "reorder",    "seed",         "theta",   "n_threads"};
const module::Signature kSignature{"leiden_csr", kParams, 4};

// Below this many nodes the job runs on one thread, whatever n_threads says: small graphs gain
// nothing from more, and every answer is then plainly the single-threaded one.
constexpr std::uint64_t kSingleThreadBelow = 32768;

// The round count is written into the text itself, not read from the local-move cap.
constexpr const char* kRoundCapWarning =
    "leiden: a local move was stopped after 1000 rounds; the partition is valid, and may be "
    "improved by more iterations";

// The warning for light edges lost to the fixed-point copy of the weights.
std::string rounded_to_zero_warning(std::uint64_t entries) {
  // Worked case: 1 gives "leiden: 1 entry of data is positive but ...", and 3 gives "leiden: 3
  // entries of data are positive but ...".
  return "leiden: " + std::to_string(entries) +
         (entries == 1 ? " entry of data is" : " entries of data are") +
         " positive but below 2^-31 (about 4.66e-10) of the largest weight and rounded to 0 "
         "in the fixed-point copy of the weights: those edges take no part in the clustering "
         "or the modularity";
}

// The starting labels: one non-negative label per node, taken as its low 32 bits and
// renumbered by first appearance in input order.
std::vector<std::uint32_t> initial_labels(const module::ArrayArg<std::int64_t, 1>& initial,
                                          std::uint64_t n_nodes) {
  const auto labels = initial.flat();
  // valid stays true only when the length matches n_nodes and no label is negative; the loop stops
  // at the first negative label. An empty array passes when n_nodes is 0.
  bool valid = labels.size() == n_nodes;
  for (std::size_t i = 0; valid && i < labels.size(); ++i) valid = labels[i] >= 0;
  if (!valid) {
    // The interpreter error is set before the throw; PythonErrorSet itself carries no message.
    PyErr_SetString(PyExc_ValueError, "initial must hold one non-negative label per node");
    throw module::PythonErrorSet{};
  }
  std::vector<std::uint32_t> low(labels.size());
  // The cast keeps only the low 32 bits, so label 2^32 + 5 becomes 5 and joins the same community
  // as a label 5.
  for (std::size_t i = 0; i < labels.size(); ++i) low[i] = static_cast<std::uint32_t>(labels[i]);
  // Worked case: [7, 3, 7, 9] becomes [0, 1, 0, 2], with labels numbered by first appearance.
  leiden::renumber(low);
  return low;
}

// Parses and checks every argument, then runs the job through run_released. Afterwards it raises
// any Failure, issues the warnings and packs the int64 labels and the modularity into a tuple.
// Argument errors surface before any work starts.
PyObject* leiden_csr(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return module::guarded([&] {
    module::Arguments arguments(kSignature, args, nargs, kwnames);
    const auto indptr = arguments.get<module::ArrayArg<std::int64_t, 1>>(0);
    const auto indices = arguments.get<module::ArrayArg<std::int32_t, 1>>(1);
    // data is taken as a plain object, because its dtype decides which array type
    // float32_or_float64 builds.
    const auto data = arguments.get<module::PyRef>(2);
    const auto n_nodes = arguments.get<std::uint64_t>(3);
    leiden::RunOptions options;
    options.resolution = arguments.get_or<double>(4, 1.0);
    options.n_iterations = arguments.get_or<std::int64_t>(5, 2);
    const auto initial =
        arguments.get_or<std::optional<module::ArrayArg<std::int64_t, 1>>>(6, std::nullopt);
    options.max_levels = arguments.get_or<std::uint64_t>(7, 1000);
    options.reorder = arguments.get_or<bool>(8, true);
    // Left out means seed 0; an explicit None means no seed (greedy refinement).
    options.seed = arguments.get_or<std::optional<std::uint64_t>>(9, std::uint64_t{0});
    options.theta = arguments.get_or<double>(10, 0.01);
    const auto n_threads = arguments.get_or<std::uint64_t>(11, 0);

    leiden::GraphInput input;
    // These spans borrow the arrays held by indptr and indices, which live until the end of this
    // lambda and so past the run below.
    input.indptr = indptr.flat();
    input.indices = indices.flat();
    // Both are passed to float32_or_float64 as out-parameters and live until the end of this
    // lambda, longer than input.data is read.
    std::optional<module::ArrayArg<float, 1>> data_f32;
    std::optional<module::ArrayArg<double, 1>> data_f64;
    input.data = module::float32_or_float64(data.get(), "data", data_f32, data_f64);
    input.n_nodes = n_nodes;
    if (initial) options.initial = initial_labels(*initial, n_nodes);
    // The negated tests also reject NaN: !(NaN > 0.0) is true. theta 0 is rejected, while
    // resolution 0 is accepted.
    if (!(options.theta > 0.0) || !(options.resolution >= 0.0)) {
      PyErr_SetString(PyExc_ValueError, "theta must be positive and resolution not negative");
      throw module::PythonErrorSet{};
    }

    // The outcome stays empty if the job never ran; the check below turns that case into an
    // InternalFailure.
    std::optional<Result<leiden::Outcome>> outcome;
    // Worked case: 10000 nodes run on 1 thread even with n_threads 8. 100000 nodes pass n_threads
    // on unchanged, including 0.
    const std::uint64_t threads = n_nodes < kSingleThreadBelow ? 1 : n_threads;
    const bool finished = module::run_released(
        "leiden", threads, [&](threads::Pool& pool, const std::atomic<bool>& stop) {
          outcome.emplace(leiden::run(input, options, pool, stop));
        });
    // A false result throws without setting an error at this point.
    if (!finished) throw module::PythonErrorSet{};
    if (!outcome) throw InternalFailure("leiden: the job returned no outcome");
    // Failures from run, either a failed graph check or an interruption, leave here, before any
    // warning or conversion.
    leiden::Outcome result = module::value_or_raise(std::move(*outcome));

    // Both warnings can be issued by the same call.
    if (result.round_cap_hit) module::warn_runtime(kRoundCapWarning);
    if (result.rounded_to_zero != 0) {
      module::warn_runtime(rounded_to_zero_warning(result.rounded_to_zero).c_str());
    }
    // The labels are widened to int64 for the returned array. The 32-bit vector is then emptied,
    // so that both copies are not kept while the array is built.
    std::vector<std::int64_t> membership(result.membership.begin(), result.membership.end());
    result.membership = {};
    const auto length = static_cast<npy_intp>(membership.size());
    module::PyRef labels = module::wrap_vector(std::move(membership), {length});
    // steal takes over the new reference; ok_or_throw handles a null result.
    module::PyRef modularity =
        module::PyRef::steal(module::ok_or_throw(PyFloat_FromDouble(result.modularity)));
    // PyTuple_Pack takes its own references to both items, so the PyRef holders can still drop
    // theirs when the lambda ends.
    return module::ok_or_throw(PyTuple_Pack(2, labels.get(), modularity.get()));
  });
}

}  // namespace

// The "--" line after the first docstring line marks that line as the text signature CPython shows
// for introspection.
PyMethodDef leiden_csr_method = {
    "leiden_csr", module::as_method(leiden_csr), METH_FASTCALL | METH_KEYWORDS,
    "leiden_csr(indptr, indices, data, n_nodes, resolution=1.0, n_iterations=2, initial=None, "
    "max_levels=1000, reorder=True, seed=..., theta=0.01, n_threads=0)\n--\n\n"
    "Leiden on a symmetric CSR matrix: parallel and deterministic.\n\n"
    "Returns (membership, modularity): one community per node as int64 labels, the largest\n"
    "community numbered 0, and the modularity at ``resolution`` of that partition.\n"
    "``n_iterations`` runs the whole algorithm again from the previous result; a negative value\n"
    "repeats until a run changes nothing. ``initial`` starts from a given partition instead of\n"
    "singletons.\n\n"
    "One graph and one ``seed`` give one partition, whatever ``n_threads`` (0: MORVA_NUM_THREADS\n"
    "if set, else the CPUs this process may use) and whatever ``reorder``, which renumbers the\n"
    "nodes along the graph (reverse Cuthill-McKee) so that each pass touches memory in order\n"
    "(the modularity's last bits may differ with ``reorder``: its sums run in node order).\n"
    "``seed=None`` refines greedily, with no random choice.\n\n"
    "Weights are kept as fixed-point integers, the largest weight as 2^30: a weight below\n"
    "2^-31 (about 4.66e-10) of the largest rounds to 0 and its edge is ignored, with a\n"
    "RuntimeWarning saying how many entries did."};

}  // namespace morva::leiden
