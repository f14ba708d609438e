// Python entry of scan_motifs_fwd.
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>
#include <string_view>

#include "common/memory_budget.hpp"
#include "module/arrays.hpp"
#include "module/functions.hpp"
#include "module/released.hpp"
#include "motif_scan/scan.hpp"

namespace morva::motif_scan {
namespace {

// Six parameter names in call order; n_threads, the last, is read with get_or and falls back to 0
// when the caller leaves it out.
constexpr const char* kParams[] = {"pssms",     "widths",      "thresholds",
                                   "seq_codes", "seq_offsets", "n_threads"};
const module::Signature kSignature{"scan_motifs_fwd", kParams, 5};

// Internal switch, not part of the signature: MORVA_SCAN_UNPRUNED=1 scores every window. Tests
// and the benchmark hold the pruned scan against it; results are the same bits either way.
motif_scan::Pruning pruning_from_environment() {
  // Only the exact value "1" turns pruning off; unset, empty or any other value keeps it on.
  const char* value = std::getenv("MORVA_SCAN_UNPRUNED");
  const bool unpruned = value != nullptr && std::string_view(value) == "1";
  return unpruned ? motif_scan::Pruning::kOff : motif_scan::Pruning::kOn;
}

PyObject* scan_motifs_fwd(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return module::guarded([&] {
    // Positional and keyword arguments are matched against kSignature before any index below is
    // read, so the numbers 0 to 5 follow kParams.
    module::Arguments arguments(kSignature, args, nargs, kwnames);
    const auto pssms = arguments.get<std::vector<double>>(0);
    const auto widths = arguments.get<std::vector<std::uint64_t>>(1);
    const auto thresholds = arguments.get<std::vector<double>>(2);
    const auto seq_codes = arguments.get<std::vector<std::uint8_t>>(3);
    const auto seq_offsets = arguments.get<std::vector<std::uint64_t>>(4);
    const auto n_threads = arguments.get_or<std::uint64_t>(5, 0);

    const motif_scan::Pruning pruning = pruning_from_environment();
    const motif_scan::ScanInput input{pssms, widths, thresholds, seq_codes, seq_offsets};
    // validate runs before any size is derived from the inputs, so n_pssm and n_seq below come
    // from widths and offsets it has accepted.
    module::value_or_raise(motif_scan::validate(input));

    const std::size_t n_pssm = widths.size();
    // seq_offsets holds one more entry than there are sequences; an empty list means no sequences
    // rather than an underflow to a huge count.
    const std::size_t n_seq = seq_offsets.empty() ? 0 : seq_offsets.size() - 1;
    // Each input is as long as the data, but their product may still be more than there is.
    ensure_memory(saturated_product({n_pssm, n_seq, sizeof(float) + sizeof(std::int32_t)}),
                  "scan_motifs_fwd: the results of " + std::to_string(n_pssm) + " PSSMs x " +
                      std::to_string(n_seq) + " sequences");
    // NaN and 0 are the answers for pairs the scan never writes: a sequence shorter than the PSSM
    // leaves both untouched, and so does a pair with no window score above -inf.
    std::vector<float> best(n_pssm * n_seq, std::numeric_limits<float>::quiet_NaN());
    std::vector<std::int32_t> hits(n_pssm * n_seq, 0);
    // The worker lambda captures the result vectors by reference and fills them in place; pruning
    // was read before the lock was released.
    const bool finished = module::run_released(
        "scan_motifs_fwd", n_threads, [&](threads::Pool& pool, const std::atomic<bool>& stop) {
          motif_scan::scan(input, pool, stop, best, hits, pruning);
        });
    // A stopped scan leaves some pairs unwritten, so no partial arrays are returned.
    if (!finished) throw module::PythonErrorSet{};

    // Both arrays share the (n_pssm, n_seq) shape, row-major, matching the pssm * n_seq + i index
    // the scan writes.
    const auto rows = static_cast<npy_intp>(n_pssm);
    const auto cols = static_cast<npy_intp>(n_seq);
    // best and hits are moved here and must not be touched after these two calls.
    module::PyRef best_array = module::wrap_vector(std::move(best), {rows, cols});
    module::PyRef hits_array = module::wrap_vector(std::move(hits), {rows, cols});
    // PyTuple_Pack takes its own reference to each array, so the tuple keeps them alive once the
    // local PyRefs go.
    return module::ok_or_throw(PyTuple_Pack(2, best_array.get(), hits_array.get()));
  });
}

}  // namespace

PyMethodDef scan_motifs_fwd_method = {
    "scan_motifs_fwd", module::as_method(scan_motifs_fwd), METH_FASTCALL | METH_KEYWORDS,
    "scan_motifs_fwd(pssms, widths, thresholds, seq_codes, seq_offsets, n_threads=0)\n--\n\n"
    "Scan n_pssm PSSMs against the sequences (forward strand only) and return the best score\n"
    "and the hit count of every (pssm, seq) pair.\n\n"
    "pssms: the concatenated row-major 5 x w blocks, rows A, C, G, T and N-fill, one block per\n"
    "    PSSM in ``widths`` order; PSSM p starts at offset sum(5 * widths[0..p]).\n"
    "widths: the width w of each PSSM.\n"
    "thresholds: the cut-off of each PSSM; a window is a hit if and only if its score is\n"
    "    >= the threshold.\n"
    "seq_codes: all sequences coded 0..=4 for A, C, G, T, N, concatenated into one flat buffer\n"
    "    (CSR-style): sequence i spans seq_codes[seq_offsets[i]:seq_offsets[i + 1]].\n"
    "seq_offsets: n_seq + 1 cumulative offsets, the first 0 and the last len(seq_codes).\n\n"
    "The flat layout needs one contiguous allocation and one copy instead of one per sequence:\n"
    "it is faster and uses less peak memory, with identical output.\n\n"
    "Returns (best_score, hit_count), two arrays of shape (n_pssm, n_seq), float32 and int32.\n"
    "best_score is NaN where a sequence is shorter than the motif, else the highest window\n"
    "score; callers gate their motif calls on hit_count.\n\n"
    "n_threads=0 (the default) takes MORVA_NUM_THREADS if set, else the CPUs this process may\n"
    "use. The scan runs on a thread pool of its own with the interpreter lock released, so it\n"
    "is safe after a fork and other Python threads run meanwhile; Ctrl-C stops it within about\n"
    "1,024 sequences of one motif."};

}  // namespace morva::motif_scan
