// Python entries of the motif-site functions of `morva._native`.
#include <limits>
#include <optional>
#include <string>

#include "module/arrays.hpp"
#include "module/held_buffer.hpp"
#include "module/released.hpp"
#include "motif_scan/bed_columns.hpp"
#include "motif_scan/region_codes.hpp"
#include "motif_scan/score_distribution.hpp"
#include "motif_scan/sites.hpp"
#include "native/functions.hpp"

namespace morva::motif_scan {
namespace {

// The position of each name is the index passed to arguments.get and get_or below.
constexpr const char* kParams[] = {"pssms",       "widths",       "thresholds", "seq_codes",
                                   "seq_offsets", "both_strands", "max_sites",  "n_threads"};
// The first five parameters are read with get; the last three use get_or defaults.
const module::Signature kSignature{"find_sites", kParams, 5};

// The scan's input checks, with this function's name on their messages.
Result<Done> validate_sites_input(const ScanInput& input) {
  // validate() prefixes its messages with "scan_motifs_fwd: ", so they are renamed here to point
  // at the function the caller used.
  Result<Done> checked = validate(input);
  if (checked) return checked;
  std::string message = checked.failure().message;
  const std::string scan_prefix = "scan_motifs_fwd: ";
  // Example: "scan_motifs_fwd: X" becomes "find_sites: X". A message without that prefix is kept
  // as it is.
  if (message.starts_with(scan_prefix))
    message = "find_sites: " + message.substr(scan_prefix.size());
  return Failure::invalid_input(std::move(message));
}

// Copies one field of every Site, in list order, into a one-dimensional array of T, so the five
// columns line up row by row.
template <class T, class Field>
module::PyRef column(const std::vector<Site>& sites, Field field) {
  std::vector<T> values(sites.size());
  for (std::size_t k = 0; k < sites.size(); ++k) values[k] = static_cast<T>(field(sites[k]));
  return module::wrap_vector(std::move(values), {static_cast<npy_intp>(sites.size())});
}

PyObject* find_sites(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return module::guarded([&] {
    module::Arguments arguments(kSignature, args, nargs, kwnames);
    // The spans in ScanInput point into these vectors, so they must stay alive until the scan and
    // the result arrays are done.
    const auto pssms = arguments.get<std::vector<double>>(0);
    const auto widths = arguments.get<std::vector<std::uint64_t>>(1);
    const auto thresholds = arguments.get<std::vector<double>>(2);
    const auto seq_codes = arguments.get<std::vector<std::uint8_t>>(3);
    const auto seq_offsets = arguments.get<std::vector<std::uint64_t>>(4);
    const bool both_strands = arguments.get_or<bool>(5, true);
    const auto max_sites = arguments.get_or<std::optional<std::uint64_t>>(6, std::nullopt);
    const auto n_threads = arguments.get_or<std::uint64_t>(7, 0);

    const ScanInput input{pssms, widths, thresholds, seq_codes, seq_offsets};
    module::value_or_raise(validate_sites_input(input));
    // None gives the uint64 maximum, which a 64-bit site count can never exceed, so no limit
    // applies.
    const std::uint64_t limit = max_sites.value_or(std::numeric_limits<std::uint64_t>::max());

    // This is filled inside the released call and read only after run_released reports the work
    // finished.
    std::optional<Result<std::vector<Site>>> found;
    const bool finished = module::run_released(
        "find_sites", n_threads, [&](threads::Pool& pool, const std::atomic<bool>& stop) {
          found.emplace(motif_scan::find_sites(input, both_strands, limit, pool, stop));
        });
    // When the run did not finish, the call ends here and found is never read.
    if (!finished) throw module::PythonErrorSet{};
    // A failure, such as too many sites, is raised here. The sites are then split into columns.
    const std::vector<Site> sites = module::value_or_raise(std::move(*found));

    // The uint64 fields become int64 columns, and reverse (0 or 1) becomes int32.
    module::PyRef pssm = column<std::int64_t>(sites, [](const Site& s) { return s.pssm; });
    module::PyRef sequence = column<std::int64_t>(sites, [](const Site& s) { return s.sequence; });
    module::PyRef start = column<std::int64_t>(sites, [](const Site& s) { return s.start; });
    module::PyRef reverse = column<std::int32_t>(sites, [](const Site& s) { return s.reverse; });
    module::PyRef score = column<double>(sites, [](const Site& s) { return s.score; });
    // PyTuple_Pack adds its own reference to each of the five arrays.
    return module::ok_or_throw(
        PyTuple_Pack(5, pssm.get(), sequence.get(), start.get(), reverse.get(), score.get()));
  });
}

// The docstring's first line, followed by "--", is the form CPython reads as the call signature.
PyMethodDef find_sites_method = {
    "find_sites", module::as_method(find_sites), METH_FASTCALL | METH_KEYWORDS,
    "find_sites(pssms, widths, thresholds, seq_codes, seq_offsets, both_strands=True,\n"
    "           max_sites=None, n_threads=0)\n--\n\n"
    "Every window whose score reaches its PSSM's threshold, on the forward strand and, with\n"
    "both_strands, on the reverse strand (the reverse-complement PSSM read forward).\n\n"
    "The inputs are laid out as for scan_motifs_fwd. A window's score is the same float64 sum\n"
    "in position order, so a window is a site exactly when scan_motifs_fwd counts it as a hit.\n\n"
    "Returns (pssm, sequence, start, reverse, score): int64, int64, int64, int32 (1 on the\n"
    "reverse strand) and float64 arrays, ordered by pssm, sequence, start and strand (forward\n"
    "first); a reverse-strand site covers the same forward positions [start, start + w).\n"
    "The list is the same for every thread count. When the sites outnumber max_sites, raises\n"
    "ValueError naming their count; memory stays bounded by the sites kept.\n\n"
    "n_threads=0 takes MORVA_NUM_THREADS if set, else the CPUs this process may use; the work\n"
    "runs on a pool of its own with the interpreter lock released, and Ctrl-C stops it."};

// floor alone is optional; its absence means no pruning.
constexpr const char* kDistributionParams[] = {"steps", "allowed",  "background",
                                               "width", "max_span", "floor"};
const module::Signature kDistributionSignature{"score_distribution", kDistributionParams, 5};

PyObject* score_distribution(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames) {
  return module::guarded([&] {
    module::Arguments arguments(kDistributionSignature, args, nargs, kwnames);
    // Sizes are checked here so a mismatch raises ValueError with this message before the core
    // function runs its own check.
    const auto steps = arguments.get<module::ArrayArg<std::int64_t, 1>>(0);
    const auto allowed = arguments.get<std::vector<std::uint8_t>>(1);
    const auto background = arguments.get<std::vector<double>>(2);
    const auto width = arguments.get<std::uint64_t>(3);
    const auto max_span = arguments.get<std::uint64_t>(4);
    const auto floor = arguments.get_or<std::optional<std::int64_t>>(5, std::nullopt);
    // Example: width 3 needs 12 steps, 12 allowed bytes and 4 background values.
    if (steps.size() != 4 * width || allowed.size() != 4 * width || background.size() != 4) {
      module::value_or_raise(Result<Done>(Failure::invalid_input(
          "score_distribution: steps and allowed must hold 4 x width values, background 4")));
    }
    ScoreDistribution d = module::value_or_raise(
        motif_scan::score_distribution(steps.flat(), allowed, background, width, max_span, floor));
    // n is taken before d.probability is moved into its array below.
    const auto n = static_cast<npy_intp>(d.probability.size());
    // The reachable bytes (0 or 1) are copied into a bytes object of the same length n as the
    // probability array.
    module::PyRef reachable = module::PyRef::steal(module::ok_or_throw(
        PyBytes_FromStringAndSize(reinterpret_cast<const char*>(d.reachable.data()), n)));
    module::PyRef probability = module::wrap_vector(std::move(d.probability), {n});
    // low is the score, in grid steps, of probability[0].
    module::PyRef low = module::PyRef::steal(module::ok_or_throw(PyLong_FromLongLong(d.low)));
    return module::ok_or_throw(PyTuple_Pack(3, low.get(), probability.get(), reachable.get()));
  });
}

PyMethodDef score_distribution_method = {
    "score_distribution", module::as_method(score_distribution), METH_FASTCALL | METH_KEYWORDS,
    "score_distribution(steps, allowed, background, width, max_span, floor=None)\n--\n\n"
    "The exact distribution of a PSSM's score in whole grid steps.\n\n"
    "steps: int64 array of 4 x width entries (rows A, C, G, T); allowed: 4 x width bytes, 0\n"
    "where the letter can never occur (a -inf entry); background: the four letter\n"
    "probabilities. Returns (low, probability, reachable): probability[k] = P(score == low + k)\n"
    "as float64 and reachable as bytes, 1 where some word scores low + k. Raises ValueError\n"
    "when the scores span more than max_span steps. With a floor, words that cannot reach it\n"
    "are dropped early: the result starts no lower than floor and is unchanged from there up."};

using module::HeldBuffer;

constexpr const char* kRegionParams[] = {"file", "first", "last", "offsets", "table", "codes"};
// All six parameters are required.
const module::Signature kRegionSignature{"code_regions", kRegionParams, 6};

PyObject* code_regions(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return module::guarded([&] {
    module::Arguments arguments(kRegionSignature, args, nargs, kwnames);
    // Only codes, the buffer written into, is held with the flag set to true.
    const HeldBuffer file(arguments.get<module::PyRef>(0).get(), false);
    const auto first = arguments.get<module::ArrayArg<std::int64_t, 1>>(1);
    const auto last = arguments.get<module::ArrayArg<std::int64_t, 1>>(2);
    const auto offsets = arguments.get<std::vector<std::uint64_t>>(3);
    const auto table = arguments.get<std::vector<std::uint8_t>>(4);
    const HeldBuffer codes(arguments.get<module::PyRef>(5).get(), true);
    const RegionCodes done = module::value_or_raise(motif_scan::code_regions(
        file.bytes(), first.flat(), last.flat(), offsets, table, codes.bytes()));
    // "(Li)" builds a tuple of a long long and an int; mismatched is -1 when every region matched.
    return module::ok_or_throw(Py_BuildValue("(Li)", static_cast<long long>(done.mismatched),
                                             static_cast<int>(done.largest)));
  });
}

PyMethodDef code_regions_method = {
    "code_regions", module::as_method(code_regions), METH_FASTCALL | METH_KEYWORDS,
    "code_regions(file, first, last, offsets, table, codes)\n--\n\n"
    "Codes the bytes file[first[i]:last[i]] of every region i through table (256 bytes), line\n"
    "ends ('\\n', '\\r') left out, into codes[offsets[i]:offsets[i + 1]].\n\n"
    "file: a contiguous buffer (a memory-mapped FASTA); first, last: int64 arrays of byte\n"
    "positions; offsets: one more than the regions, rising from 0 to len(codes); codes: a\n"
    "writable contiguous uint8 buffer. Returns (mismatched, largest): the first region whose\n"
    "bytes do not hold exactly its number of letters (-1 when none; the regions after it are\n"
    "left unwritten) and the largest code written. Raises ValueError for inputs that disagree\n"
    "(lengths, a range outside the file, offsets)."};

constexpr const char* kBedParams[] = {"text"};
const module::Signature kBedSignature{"bed_columns", kBedParams, 1};

// Copies the string into a new bytes object whose reference the PyRef takes over.
module::PyRef bytes_of(const std::string& text) {
  return module::PyRef::steal(module::ok_or_throw(
      PyBytes_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()))));
}

PyObject* bed_columns(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return module::guarded([&] {
    module::Arguments arguments(kBedSignature, args, nargs, kwnames);
    std::optional<BedColumns> columns;
    {
      // The text buffer is held only while it is parsed, and released before the arrays are built.
      const HeldBuffer text(arguments.get<module::PyRef>(0).get(), false);
      columns = motif_scan::bed_columns(text.bytes());
    }
    // None stands for text that is not in the accepted BED shape.
    if (!columns) Py_RETURN_NONE;
    // The length is taken from start before the moves below; end and summit are wrapped with the
    // same length.
    const auto n = static_cast<npy_intp>(columns->start.size());
    module::PyRef start = module::wrap_vector(std::move(columns->start), {n});
    module::PyRef end = module::wrap_vector(std::move(columns->end), {n});
    module::PyRef summit = module::wrap_vector(std::move(columns->summit), {n});
    module::PyRef chrom = bytes_of(columns->chrom);
    // Lines of three fields have no name column, so a borrowed None is returned in its place.
    module::PyRef name =
        columns->has_name ? bytes_of(columns->name) : module::PyRef::borrow(Py_None);
    return module::ok_or_throw(
        PyTuple_Pack(5, start.get(), end.get(), summit.get(), chrom.get(), name.get()));
  });
}

PyMethodDef bed_columns_method = {
    "bed_columns", module::as_method(bed_columns), METH_FASTCALL | METH_KEYWORDS,
    "bed_columns(text)\n--\n\n"
    "The columns of a BED file's bytes in the shape peak callers write: every line ended by\n"
    "'\\n' (the last one too) with the same number of tab-separated fields, three or more, a\n"
    "non-empty first field and whole numbers of 1 to 18 digits as the second and third.\n\n"
    "Returns (start, end, summit, chrom, name): int64 arrays, summit the tenth field of\n"
    "ten-field lines (-1 where it is \"-1\" and for other layouts); chrom the first fields and\n"
    "name the fourth ones (None for three-field lines) as bytes, each field followed by '\\n'.\n"
    "Returns None for text in any other shape."};

// The entries this file contributes, returned by sites_methods as a span over this array.
PyMethodDef* const kSitesMethods[] = {&find_sites_method, &score_distribution_method,
                                      &code_regions_method, &bed_columns_method};

}  // namespace

std::span<PyMethodDef* const> sites_methods() { return kSitesMethods; }

}  // namespace morva::motif_scan
