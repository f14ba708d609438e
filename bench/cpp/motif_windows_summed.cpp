// Counts how many windows the pruned scan sums in full, for the `motif` benchmark family: reads
// one scan's inputs from a file that bench/motif.py writes, scores every (PSSM, sequence) pair
// with the scorer the scan uses (fastest path, pruning on) and prints
// "<windows> <windows summed>". Not a timing: the benchmark times the module itself.
//
// Input, little-endian: n_pssm, n_seq (u64); widths (n_pssm u64); thresholds (n_pssm f64);
// pssms (5 * sum(widths) f64, the module's layout); offsets (n_seq + 1 u64); codes (u8, up to
// the end of the file).
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <vector>

#include "motif_scan/window_scorer.hpp"

namespace {

using namespace morva::motif_scan;

template <class T>
bool read_values(std::ifstream& in, std::vector<T>& values, std::size_t n) {
  values.resize(n);
  return static_cast<bool>(
      in.read(reinterpret_cast<char*>(values.data()), static_cast<std::streamsize>(n * sizeof(T))));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s INPUT\n", argv[0]);
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  std::vector<std::uint64_t> counts, widths, offsets;
  std::vector<double> thresholds, pssms;
  if (!read_values(in, counts, 2) || !read_values(in, widths, counts[0]) ||
      !read_values(in, thresholds, counts[0])) {
    std::fprintf(stderr, "truncated input\n");
    return 1;
  }
  std::uint64_t values = 0;
  for (const std::uint64_t w : widths) values += 5 * w;
  if (!read_values(in, pssms, values) || !read_values(in, offsets, counts[1] + 1)) {
    std::fprintf(stderr, "truncated input\n");
    return 1;
  }
  const std::vector<std::uint8_t> codes((std::istreambuf_iterator<char>(in)),
                                        std::istreambuf_iterator<char>());
  for (std::size_t i = 0; i < offsets.size(); ++i) {
    if (offsets[i] > codes.size() || (i > 0 && offsets[i] < offsets[i - 1])) {
      std::fprintf(stderr, "offsets decrease or run beyond the codes\n");
      return 1;
    }
  }
  std::uint64_t windows = 0, summed = 0;
  std::size_t block = 0;
  for (std::size_t p = 0; p < widths.size(); ++p) {
    const std::size_t width = widths[p];
    WindowScorer scorer(std::span<const double>(pssms).subspan(block, 5 * width), width,
                        fastest_path(), Pruning::kOn);
    block += 5 * width;
    for (std::size_t i = 0; i + 1 < offsets.size(); ++i) {
      const std::span<const std::uint8_t> sequence(codes.data() + offsets[i],
                                                   offsets[i + 1] - offsets[i]);
      if (width == 0 || sequence.size() < width) continue;
      windows += sequence.size() - width + 1;
      summed += scorer.score(sequence, thresholds[p]).summed;
    }
  }
  std::printf("%llu %llu\n", static_cast<unsigned long long>(windows),
              static_cast<unsigned long long>(summed));
  return 0;
}
