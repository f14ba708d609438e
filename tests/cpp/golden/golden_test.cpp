// Golden bits: every kernel runs on fixed generated inputs and the SHA-256 of each output is
// compared with tests/golden/digests.txt. The same file must pass on every machine we build for
// (x86-64 with and without AVX2, aarch64), which is what "the same result to the bit" promises.
// MORVA_GOLDEN_WRITE=1 rewrites the file from this machine's outputs (only after a deliberate
// change of results; review the diff).
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "dense/gaussian.hpp"
#include "dense/projection_svd.hpp"
#include "dense/tall_qr.hpp"
#include "leiden/driver.hpp"
#include "motif_scan/scan.hpp"
#include "scoring/complete.hpp"
#include "svd_pass/pass.hpp"
#include "threads/pool.hpp"

namespace morva {
namespace {

// splitmix64: a fixed stream on every platform (std distributions differ between libraries).
class Stream {
 public:
  explicit Stream(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next() {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
  std::uint64_t below(std::uint64_t n) { return next() % n; }
  // Uniform in [lo, hi), from the top 53 bits: exact on every machine.
  double uniform(double lo, double hi) {
    return lo + (hi - lo) * (static_cast<double>(next() >> 11) * 0x1.0p-53);
  }

 private:
  std::uint64_t state_;
};

template <class T>
std::string sha256_hex(const std::vector<T>& values) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  const bool ok = EVP_Digest(values.data(), values.size() * sizeof(T), digest, &length,
                             EVP_sha256(), nullptr) == 1;
  if (!ok) return "digest failed";
  static const char* const hex = "0123456789abcdef";
  std::string text;
  for (unsigned int i = 0; i < length; ++i) {
    text += hex[digest[i] >> 4];
    text += hex[digest[i] & 15];
  }
  return text;
}

// Whether an output must give the same bits on every machine, or only on every machine of one
// architecture (its key then ends in "@<architecture>").
enum class Scope { kEveryMachine, kPerArchitecture };

constexpr const char* kArchitecture =
#if defined(__x86_64__)
    "x86_64";
#elif defined(__aarch64__)
    "aarch64";
#else
    "other";
#endif

// "<kernel>/<output>[@<architecture>] <sha256>" per line.
class Golden {
 public:
  Golden() {
    std::ifstream in(MORVA_GOLDEN_FILE);
    std::string name, digest;
    while (in >> name >> digest) expected_[name] = digest;
  }
  ~Golden() {
    if (!writing()) return;
    std::ofstream out(MORVA_GOLDEN_FILE);
    for (const auto& [name, digest] : expected_) out << name << ' ' << digest << '\n';
  }
  static bool writing() {
    const char* flag = std::getenv("MORVA_GOLDEN_WRITE");
    return flag != nullptr && std::string(flag) == "1";
  }
  template <class T>
  void check(std::string name, const std::vector<T>& values, Scope scope = Scope::kEveryMachine) {
    if (scope == Scope::kPerArchitecture) name += std::string("@") + kArchitecture;
    const std::string actual = sha256_hex(values);
    if (writing()) {
      expected_[name] = actual;
      return;
    }
    const auto found = expected_.find(name);
    ASSERT_NE(found, expected_.end()) << "no golden digest for " << name;
    EXPECT_EQ(found->second, actual) << "golden bits differ: kernel output " << name;
  }

 private:
  std::map<std::string, std::string> expected_;
};

Golden& golden() {
  static Golden instance;
  return instance;
}

// a * b + c as the build compiles it everywhere. Not inlined, so that the compiler cannot fold it.
[[gnu::noinline]] double multiply_add(double a, double b, double c) { return a * b + c; }

// With a = 1 + 2^-30 and b = 1 - 2^-30, a * b = 1 - 2^-60 rounds to 1, so a * b - 1 is 0; a fused
// multiply-add (which GCC emits by default on aarch64) would give -2^-60.
TEST(Golden, ProductsAreRoundedBeforeTheyAreAdded) {
  volatile double tiny = 0x1p-30;
  EXPECT_EQ(multiply_add(1.0 + tiny, 1.0 - tiny, -1.0), 0.0);
}

// ---- motif scan ---------------------------------------------------------------------------

struct MotifCase {
  std::vector<double> pssms;
  std::vector<std::uint64_t> widths;
  std::vector<double> thresholds;
  std::vector<std::uint8_t> codes;
  std::vector<std::uint64_t> offsets{0};
};

// Widths from 1 to 40 (past the 16- and 32-window blocks), log-odds-like values with a few
// repeated ones, thresholds from loose to strict, sequences with runs of N.
MotifCase motif_case() {
  Stream s(20261213);
  MotifCase c;
  for (std::uint64_t p = 0; p < 48; ++p) {
    const std::uint64_t width = 1 + s.below(40);
    c.widths.push_back(width);
    double max_sum = 0.0;
    for (std::uint64_t row = 0; row < 5; ++row) {
      for (std::uint64_t j = 0; j < width; ++j) {
        const double v = s.below(8) == 0 ? -1.25 : s.uniform(-4.0, 2.0);
        c.pssms.push_back(v);
      }
    }
    for (std::uint64_t j = 0; j < width; ++j) max_sum += 2.0;
    c.thresholds.push_back(s.uniform(-0.5, 0.9) * max_sum);
  }
  for (int i = 0; i < 120; ++i) {
    const std::uint64_t length = s.below(3000);
    for (std::uint64_t k = 0; k < length; ++k) {
      if (s.below(200) == 0) {
        const std::uint64_t run = 1 + s.below(30);
        for (std::uint64_t r = 0; r < run && k < length; ++r, ++k) c.codes.push_back(4);
        if (k == length) break;
      }
      c.codes.push_back(static_cast<std::uint8_t>(s.below(4)));
    }
    c.offsets.push_back(c.codes.size());
  }
  return c;
}

TEST(Golden, MotifScanEveryPathAndPruning) {
  const MotifCase c = motif_case();
  const motif_scan::ScanInput input{c.pssms, c.widths, c.thresholds, c.codes, c.offsets};
  ASSERT_TRUE(motif_scan::validate(input));
  auto pool = threads::Pool::create(3);
  ASSERT_TRUE(pool);
  const std::size_t n = c.widths.size() * (c.offsets.size() - 1);
  std::vector<motif_scan::ScorePath> paths{motif_scan::ScorePath::kPortable};
  if (motif_scan::fastest_path() == motif_scan::ScorePath::kAvx2) {
    paths.push_back(motif_scan::ScorePath::kAvx2);
  }
  for (const auto path : paths) {
    for (const auto pruning : {motif_scan::Pruning::kOn, motif_scan::Pruning::kOff}) {
      SCOPED_TRACE(std::string(path == motif_scan::ScorePath::kAvx2 ? "avx2" : "portable") +
                   (pruning == motif_scan::Pruning::kOn ? ", pruned" : ", unpruned"));
      std::vector<float> best(n, std::numeric_limits<float>::quiet_NaN());
      std::vector<std::int32_t> hits(n, 0);
      const std::atomic<bool> stop{false};
      motif_scan::scan(input, *pool.value(), stop, best, hits, pruning, path);
      golden().check("motif_scan/best", best);
      golden().check("motif_scan/hits", hits);
    }
  }
}

// ---- sparse pass --------------------------------------------------------------------------

// Chunks decoded in memory, handed over as they are.
class MemoryReader final : public svd_pass::ChunkReader {
 public:
  explicit MemoryReader(std::vector<store::Chunk> chunks) : chunks_(std::move(chunks)) {}
  bool handed_over() const override { return false; }
  void fetch(std::span<const store::ChunkMeta>, std::optional<std::span<const store::ChunkMeta>>,
             svd_pass::Profile&) override {}
  std::unique_ptr<svd_pass::JobReader> open_job() override {
    return std::make_unique<Job>(chunks_);
  }

 private:
  class Job final : public svd_pass::JobReader {
   public:
    explicit Job(const std::vector<store::Chunk>& chunks) : chunks_(chunks) {}
    Result<store::Chunk> read(std::size_t, const store::ChunkMeta& meta,
                              svd_pass::Profile&) override {
      return chunks_.at(static_cast<std::size_t>(meta.chunk_idx));
    }

   private:
    const std::vector<store::Chunk>& chunks_;
  };
  std::vector<store::Chunk> chunks_;
};

struct SparseMatrix {
  std::vector<store::ChunkMeta> metas;
  std::vector<store::Chunk> chunks;
};

// A matrix of `n_major` major lines in chunks of 37, about `density` of its entries stored,
// counts as values (float32 or float64).
SparseMatrix sparse_matrix(Stream& s, std::int64_t n_major, std::int64_t n_minor, double density,
                           bool f64) {
  SparseMatrix m;
  constexpr std::int64_t kChunk = 37;
  for (std::int64_t start = 0; start < n_major; start += kChunk) {
    const std::int64_t end = std::min(n_major, start + kChunk);
    store::Chunk chunk;
    chunk.start = start;
    chunk.indptr.push_back(0);
    std::vector<double> values;
    for (std::int64_t line = start; line < end; ++line) {
      for (std::int64_t minor = 0; minor < n_minor; ++minor) {
        if (s.uniform(0.0, 1.0) >= density) continue;
        chunk.indices.push_back(static_cast<std::int32_t>(minor));
        values.push_back(static_cast<double>(1 + s.below(20)) * (s.below(3) == 0 ? 0.5 : 1.0));
      }
      chunk.indptr.push_back(static_cast<std::int32_t>(chunk.indices.size()));
    }
    if (f64) {
      chunk.data = values;
    } else {
      chunk.data = std::vector<float>(values.begin(), values.end());
    }
    m.metas.push_back({static_cast<std::int64_t>(m.chunks.size()), start, end,
                       static_cast<std::int64_t>(chunk.indices.size())});
    m.chunks.push_back(std::move(chunk));
  }
  return m;
}

svd_pass::PassOutput run_pass(svd_pass::PassInput& input, std::vector<store::Chunk> chunks) {
  MemoryReader reader(std::move(chunks));
  auto result = svd_pass::pass_impl(input, reader, [](const svd_pass::UnlockedBody& body) {
    const std::atomic<bool> never{false};
    body(never);
  });
  if (!result) ADD_FAILURE() << result.failure().message;
  return result ? std::move(result.value()) : svd_pass::PassOutput{};
}

// The X·B inputs: column selection, TF-IDF vectors and the dense matrix.
struct XbCase {
  static constexpr std::uint64_t kRows = 900, kCols = 300, kK = 6;
  std::vector<std::int32_t> col_remap = std::vector<std::int32_t>(kCols);
  std::uint64_t n_selected = 0;
  std::vector<double> cell_depth = std::vector<double>(kRows);
  std::vector<float> idf = std::vector<float>(kCols);
  std::vector<double> dense;

  explicit XbCase(Stream& s) {
    for (auto& c : col_remap) c = s.below(5) == 0 ? -1 : static_cast<std::int32_t>(n_selected++);
    for (auto& d : cell_depth) d = s.uniform(200.0, 5000.0);
    for (auto& w : idf) w = static_cast<float>(s.uniform(0.1, 4.0));
    dense.resize(n_selected * kK);
    for (auto& v : dense) v = s.uniform(-1.0, 1.0);
  }

  std::vector<double> run(const SparseMatrix& rows) {
    svd_pass::PassInput xb{.chunks = rows.metas,
                           .layout = svd_pass::Layout::kCsr,
                           .n_rows = kRows,
                           .n_cols = kCols,
                           .mode = "xb",
                           .dense = dense,
                           .dense_rows = n_selected,
                           .k = kK,
                           .col_remap = col_remap,
                           .n_selected = n_selected,
                           .row_map = std::nullopt,
                           .n_out_rows = std::nullopt,
                           .cell_depth = cell_depth,
                           .idf = idf,
                           .n_threads = 3,
                           .block_rows = 64};
    return run_pass(xb, rows.chunks).values;
  }
};

// X·B over row chunks with TF-IDF, on float64 and on float32 values.
TEST(Golden, SparsePassXbTfidf) {
  Stream s(7001);
  XbCase c(s);
  golden().check("svd_pass/xb_tfidf_f64",
                 c.run(sparse_matrix(s, XbCase::kRows, XbCase::kCols, 0.05, true)));
  // The float32 transform calls the C library's log1pf, which glibc computes differently on
  // x86-64 and on aarch64 (about 3 in 10,000 float inputs get another last bit; these inputs
  // happen to meet none), so this output has a digest per architecture: it still catches any
  // change on each, but cannot promise agreement between them.
  golden().check("svd_pass/xb_tfidf_f32",
                 c.run(sparse_matrix(s, XbCase::kRows, XbCase::kCols, 0.05, false)),
                 Scope::kPerArchitecture);
}

// Xᵀ·Y over column chunks with a row map that drops and reorders rows, on float64 and float32
// values.
TEST(Golden, SparsePassXtyRowMap) {
  Stream s(7002);
  constexpr std::uint64_t kRows = 900, kCols = 300, kK = 5;
  std::vector<std::int32_t> col_remap(kCols), row_map(kRows);
  std::uint64_t n_selected = 0, n_out = 0;
  for (auto& c : col_remap) c = s.below(5) == 0 ? -1 : static_cast<std::int32_t>(n_selected++);
  for (auto& r : row_map) r = s.below(4) == 0 ? -1 : static_cast<std::int32_t>(n_out++);
  std::vector<double> dense(n_out * kK);
  for (auto& v : dense) v = s.uniform(-1.0, 1.0);
  for (const bool f64 : {true, false}) {
    SparseMatrix columns = sparse_matrix(s, kCols, kRows, 0.05, f64);
    svd_pass::PassInput xty{.chunks = columns.metas,
                            .layout = svd_pass::Layout::kCsc,
                            .n_rows = kRows,
                            .n_cols = kCols,
                            .mode = "xty",
                            .dense = dense,
                            .dense_rows = n_out,
                            .k = kK,
                            .col_remap = col_remap,
                            .n_selected = n_selected,
                            .row_map = row_map,
                            .n_out_rows = n_out,
                            .cell_depth = std::nullopt,
                            .idf = std::nullopt,
                            .n_threads = 3};
    golden().check(f64 ? "svd_pass/xty_row_map_f64" : "svd_pass/xty_row_map_f32",
                   run_pass(xty, columns.chunks).values);
  }
}

// ---- Leiden ---------------------------------------------------------------------------------

// An undirected graph of 6,000 nodes in 30 planted groups, each edge stored in both directions
// with one weight. Only half of the edges lie inside a group, so that the partition found is not
// obvious and the seeded and greedy refinements part ways.
struct PlantedGraph {
  std::vector<std::int64_t> indptr{0};
  std::vector<std::int32_t> indices;
  std::vector<double> weights;
  std::vector<float> weights_f32;
};

PlantedGraph planted_graph() {
  Stream s(31337);
  constexpr std::uint64_t kNodes = 6000, kGroups = 30, kSize = kNodes / kGroups;
  std::vector<std::map<std::int32_t, double>> adjacency(kNodes);
  for (std::uint64_t u = 0; u < kNodes; ++u) {
    for (int e = 0; e < 6; ++e) {
      const std::uint64_t v = e < 3 ? (u / kSize) * kSize + s.below(kSize) : s.below(kNodes);
      if (v == u) continue;
      const double w = static_cast<double>(1 + s.below(8)) * 0.25;
      adjacency[u][static_cast<std::int32_t>(v)] = w;
      adjacency[v][static_cast<std::int32_t>(u)] = w;
    }
  }
  PlantedGraph g;
  for (const auto& row : adjacency) {
    for (const auto& [v, w] : row) {
      g.indices.push_back(v);
      g.weights.push_back(w);
      g.weights_f32.push_back(static_cast<float>(w));
    }
    g.indptr.push_back(static_cast<std::int64_t>(g.indices.size()));
  }
  return g;
}

leiden::Outcome run_leiden(const leiden::GraphInput& graph, const leiden::RunOptions& options) {
  auto pool = threads::Pool::create(3);
  if (!pool) {
    ADD_FAILURE() << pool.failure().message;
    return {};
  }
  const std::atomic<bool> stop{false};
  auto outcome =
      pool.value()->install([&] { return leiden::run(graph, options, *pool.value(), stop); });
  if (!outcome) ADD_FAILURE() << outcome.failure().message;
  return outcome ? std::move(outcome.value()) : leiden::Outcome{};
}

// Seeded refinement (random choices weighted by exp) on float64 weights; greedy refinement at
// another resolution on float32 weights, from an initial partition.
TEST(Golden, LeidenSeededAndGreedy) {
  const PlantedGraph g = planted_graph();
  const std::uint64_t n = g.indptr.size() - 1;
  leiden::RunOptions seeded;
  seeded.seed = 12345;
  const leiden::Outcome a =
      run_leiden({g.indptr, g.indices, std::span<const double>(g.weights), n}, seeded);
  golden().check("leiden/seeded_membership", a.membership);
  golden().check("leiden/seeded_modularity", std::vector<double>{a.modularity});

  leiden::RunOptions greedy;
  greedy.seed = std::nullopt;
  greedy.resolution = 0.7;
  greedy.n_iterations = -1;
  greedy.initial = std::vector<std::uint32_t>(n);
  for (std::uint64_t i = 0; i < n; ++i) (*greedy.initial)[i] = static_cast<std::uint32_t>(i % 90);
  const leiden::Outcome b =
      run_leiden({g.indptr, g.indices, std::span<const float>(g.weights_f32), n}, greedy);
  golden().check("leiden/greedy_membership", b.membership);
  golden().check("leiden/greedy_modularity", std::vector<double>{b.modularity});
}

// ---- scoring --------------------------------------------------------------------------------

// Cells x genes counts, a neighbour table of genes, gene sets of one to 25 genes with weights,
// control sets drawn by seed, p-values on.
TEST(Golden, ScoringComplete) {
  Stream s(424242);
  constexpr std::uint64_t kCells = 700, kGenes = 260, kKnn = 12, kSets = 7, kControls = 24;
  std::vector<double> a_data;
  std::vector<std::int32_t> a_indices, a_indptr{0};
  for (std::uint64_t cell = 0; cell < kCells; ++cell) {
    for (std::uint64_t gene = 0; gene < kGenes; ++gene) {
      if (s.below(10) != 0) continue;
      a_indices.push_back(static_cast<std::int32_t>(gene));
      a_data.push_back(s.uniform(0.0, 6.0));
    }
    a_indptr.push_back(static_cast<std::int32_t>(a_indices.size()));
  }
  std::vector<std::int64_t> knn(kGenes * kKnn);
  for (auto& g : knn) g = static_cast<std::int64_t>(s.below(kGenes));
  std::vector<std::int32_t> sets_flat, sets_offsets{0};
  std::vector<double> weights;
  for (std::uint64_t set = 0; set < kSets; ++set) {
    const std::uint64_t size = 1 + s.below(25);
    for (std::uint64_t i = 0; i < size; ++i) {
      sets_flat.push_back(static_cast<std::int32_t>(s.below(kGenes)));
      weights.push_back(s.uniform(-1.0, 3.0));
    }
    sets_offsets.push_back(static_cast<std::int32_t>(sets_flat.size()));
  }
  const scoring::ScoreInput input{.a = {a_data, a_indices, a_indptr},
                                  .n_rows = kCells,
                                  .n_cols = kGenes,
                                  .knn_idx = knn,
                                  .knn_k = kKnn,
                                  .gene_sets_flat = sets_flat,
                                  .gene_sets_offsets = sets_offsets,
                                  .weights_flat = weights,
                                  .n_ctrl_set = kControls,
                                  .random_seed = 20240611,
                                  .chunk_size = 64,
                                  .n_threads = 3,
                                  .compute_pvalues = true};
  ASSERT_TRUE(scoring::validate(input));
  const scoring::CompleteScores scores = scoring::score_complete(input);
  golden().check("scoring/scores", scores.scores);
  golden().check("scoring/observed", scores.observed);
  golden().check("scoring/norm", scores.norm);
  ASSERT_TRUE(scores.pvalues);
  golden().check("scoring/pvalues", *scores.pvalues);
}

// ---- randomised SVD -------------------------------------------------------------------------

// The randomised SVD of tests/python/test_dense_golden.py, whose store holds this matrix: the
// passes are plain sparse products here, each output entry summed over ascending stored indices
// from zero as the pass engine sums it; every other step is a dense kernel. u, s and vt must
// have the same bits on every machine.
struct CsrMatrix {
  std::size_t n_rows = 0, n_cols = 0;
  std::vector<std::size_t> indptr{0}, indices;
  std::vector<double> values;
};

CsrMatrix golden_svd_matrix() {
  Stream s(20261214);
  CsrMatrix x;
  x.n_rows = 1300;
  x.n_cols = 90;
  for (std::size_t row = 0; row < x.n_rows; ++row) {
    for (std::size_t col = 0; col < x.n_cols; ++col) {
      if (s.uniform(0.0, 1.0) >= 0.08) continue;
      x.indices.push_back(col);
      x.values.push_back(static_cast<double>(1 + s.below(20)));
    }
    x.indptr.push_back(x.indices.size());
  }
  return x;
}

// X·B (xb) or Xᵀ·B (xty), B row-major with k columns.
std::vector<double> sparse_pass(const CsrMatrix& x, bool xb, const std::vector<double>& b,
                                std::size_t k) {
  std::vector<double> out((xb ? x.n_rows : x.n_cols) * k, 0.0);
  for (std::size_t row = 0; row < x.n_rows; ++row) {
    for (std::size_t p = x.indptr[row]; p < x.indptr[row + 1]; ++p) {
      const std::size_t to = xb ? row : x.indices[p], from = xb ? x.indices[p] : row;
      for (std::size_t j = 0; j < k; ++j)
        out[to * k + j] = out[to * k + j] + b[from * k + j] * x.values[p];
    }
  }
  return out;
}

TEST(Golden, RandomizedSvd) {
  const CsrMatrix x = golden_svd_matrix();
  constexpr std::size_t kK = 5, kWidth = 15, kPowerIterations = 2;
  constexpr std::uint64_t kSeed = 77;
  auto pool = threads::Pool::create(3);
  ASSERT_TRUE(pool);
  threads::Pool& workers = *pool.value();
  auto orthonormal = [&](const std::vector<double>& y, std::size_t rows) {
    auto f = dense::tall_qr(workers, y, rows, kWidth);
    if (!f) ADD_FAILURE() << f.failure().message;
    return f ? f.value().q : std::vector<double>{};
  };
  std::vector<double> omega(x.n_cols * kWidth);
  dense::gaussian_matrix(workers, kSeed, x.n_cols, kWidth, omega);
  std::vector<double> q = orthonormal(sparse_pass(x, true, omega, kWidth), x.n_rows);
  for (std::size_t i = 0; i < kPowerIterations; ++i) {
    q = orthonormal(sparse_pass(x, false, q, kWidth), x.n_cols);
    q = orthonormal(sparse_pass(x, true, q, kWidth), x.n_rows);
  }
  const std::vector<double> projected = sparse_pass(x, false, q, kWidth);
  auto t = dense::svd_from_projection(workers, q, x.n_rows, projected, x.n_cols, kWidth, kK);
  ASSERT_TRUE(t) << t.failure().message;
  golden().check("dense/randomized_svd_u", t.value().u);
  golden().check("dense/randomized_svd_s", t.value().s);
  golden().check("dense/randomized_svd_vt", t.value().vt);
}

}  // namespace
}  // namespace morva
