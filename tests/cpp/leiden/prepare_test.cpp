// Intake checks, reverse Cuthill-McKee order and the prepared graph.
#include "leiden/prepare.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <numeric>
#include <random>
#include <set>
#include <utility>
#include <vector>

#include "leiden/rcm.hpp"

namespace morva::leiden {
namespace {

struct Csr {
  std::vector<std::int64_t> indptr;
  std::vector<std::int32_t> indices;
  std::vector<double> data;

  GraphInput input() const {
    return {indptr, indices, std::span<const double>(data), indptr.empty() ? 0 : indptr.size() - 1};
  }
};

// CSR of an undirected edge list (both directions stored, self-loops once), rows in the
// order the edges give them.
Csr from_edges(std::size_t n, const std::vector<std::tuple<int, int, double>>& edges) {
  std::vector<std::vector<std::pair<int, double>>> rows(n);
  for (const auto& [a, b, w] : edges) {
    rows[a].push_back({b, w});
    if (a != b) rows[b].push_back({a, w});
  }
  Csr csr;
  csr.indptr.push_back(0);
  for (const auto& row : rows) {
    for (const auto& [c, w] : row) {
      csr.indices.push_back(c);
      csr.data.push_back(w);
    }
    csr.indptr.push_back(static_cast<std::int64_t>(csr.indices.size()));
  }
  return csr;
}

// A random symmetric graph with some self-loops and repeated edges.
Csr random_graph(std::size_t n, std::size_t edges, std::uint64_t seed) {
  std::mt19937_64 random(seed);
  std::vector<std::tuple<int, int, double>> list;
  for (std::size_t e = 0; e < edges; ++e) {
    const int a = static_cast<int>(random() % n);
    const int b = e % 97 == 0 ? a : static_cast<int>(random() % n);
    list.emplace_back(a, b, 0.5 + static_cast<double>(random() % 1000) / 100.0);
  }
  return from_edges(n, list);
}

class Prepare : public ::testing::Test {
 protected:
  std::unique_ptr<threads::Pool> pool(std::uint64_t workers) {
    auto created = threads::Pool::create(workers);
    EXPECT_TRUE(created.ok());
    return std::move(created).value();
  }

  Result<std::optional<Prepared>> run(const Csr& csr, bool reorder = true,
                                      std::uint64_t workers = 1) {
    RunOptions options;
    options.reorder = reorder;
    auto p = pool(workers);
    return p->install([&] { return prepare(csr.input(), options, *p, false); });
  }

  std::string message(const Result<std::optional<Prepared>>& result) {
    EXPECT_FALSE(result.ok());
    return result.ok() ? "" : result.failure().message;
  }
};

TEST_F(Prepare, ChecksRunInOrderWithTheirMessages) {
  const Csr good = from_edges(3, {{0, 1, 1.0}, {1, 2, 2.0}});
  Csr csr = good;
  csr.indptr.push_back(4);
  GraphInput input = csr.input();
  input.n_nodes = 3;  // four rows given for three nodes
  auto p = pool(1);
  RunOptions options;
  auto prepared = p->install([&] { return prepare(input, options, *p, false); });
  EXPECT_EQ(message(prepared), "indptr has 5 entries for 3 nodes");

  csr = good;
  csr.data.pop_back();
  EXPECT_EQ(message(run(csr)), "indices and data differ in length");

  csr = good;
  csr.indptr = {1, 1, 3, 4};
  EXPECT_EQ(message(run(csr)), "indptr is not a valid CSR index");
  csr.indptr = {0, 2, 1, 4};
  EXPECT_EQ(message(run(csr)), "indptr is not a valid CSR index");
  csr.indptr = {0, 1, 3, 5};  // beyond nnz
  EXPECT_EQ(message(run(csr)), "indptr is not a valid CSR index");

  csr = good;
  csr.indices[1] = 3;
  csr.indices[2] = -1;
  EXPECT_EQ(message(run(csr)), "column index 3 out of range");

  csr = good;
  csr.data[2] = -1e-300;
  csr.data[3] = std::numeric_limits<double>::quiet_NaN();
  csr.indices[0] = 7;  // columns are checked before weights
  EXPECT_EQ(message(run(csr)), "column index 7 out of range");
  csr.indices[0] = 1;
  EXPECT_EQ(message(run(csr)), "edge weight -1e-300 is negative or not finite");
}

TEST_F(Prepare, NothingToClusterWithoutAPositiveWeight) {
  Csr zero = from_edges(3, {{0, 1, 0.0}, {1, 2, -0.0}});
  zero.indices.push_back(2);  // a one-directional zero entry beyond the last row
  zero.data.push_back(0.0);
  auto result = run(zero);
  ASSERT_TRUE(result.ok());
  EXPECT_FALSE(result.value().has_value());

  Csr empty;
  empty.indptr = {0};
  result = run(empty);
  ASSERT_TRUE(result.ok());
  EXPECT_FALSE(result.value().has_value());
}

TEST_F(Prepare, BuildsThePreparedGraphInInputOrder) {
  // Node 1 has a self-loop of weight 2 and a repeated edge to node 2.
  const Csr csr = from_edges(4, {{0, 1, 4.0}, {1, 1, 2.0}, {1, 2, 1.0}, {1, 2, 1.0}, {3, 0, 0.5}});
  auto result = run(csr, /*reorder=*/false);
  ASSERT_TRUE(result.ok());
  ASSERT_TRUE(result.value().has_value());
  const Prepared& p = *result.value();
  const std::uint32_t unit = 1u << 28;  // weight 1.0 when the largest is 4.0
  EXPECT_EQ(p.order, (std::vector<std::uint32_t>{0, 1, 2, 3}));
  EXPECT_EQ(p.graph.key, p.order);
  EXPECT_EQ(p.graph.indptr, (std::vector<std::uint64_t>{0, 2, 5, 7, 8}));
  EXPECT_EQ(p.graph.indices, (std::vector<std::uint32_t>{1, 3, 0, 2, 2, 1, 1, 0}));
  EXPECT_EQ(p.graph.weights, (std::vector<std::uint32_t>{4 * unit, unit / 2, 4 * unit, unit, unit,
                                                         unit, unit, unit / 2}));
  EXPECT_EQ(p.self_loop, (std::vector<std::uint64_t>{0, 2 * unit, 0, 0}));
  EXPECT_EQ(p.graph.strength,
            (std::vector<std::uint64_t>{4 * unit + unit / 2, 8 * unit, 2 * unit, unit / 2}));
  EXPECT_FALSE(p.start.has_value());
}

// A path 0-1-2-3-4 with a pendant 5 on node 2. Starts by (degree, id): 0 first; the search
// reaches 1, then 2, then {3, 5} sorted by (degree, id) as 5 (degree 1) before 3 (degree 2),
// then 4; reversed.
TEST_F(Prepare, ReverseCuthillMcKeeOrder) {
  const Csr csr = from_edges(6, {{0, 1, 1}, {1, 2, 1}, {2, 3, 1}, {3, 4, 1}, {2, 5, 1}});
  auto p = pool(2);
  const auto order = p->install([&] { return rcm_order(csr.indptr, csr.indices, *p); });
  EXPECT_EQ(order, (std::vector<std::uint32_t>{4, 3, 5, 2, 1, 0}));

  // Two components and an isolated node: each component from its lowest (degree, id) start.
  const Csr parts = from_edges(5, {{3, 1, 1}, {1, 4, 1}, {4, 3, 1}, {4, 4, 1}});
  const auto order2 = p->install([&] { return rcm_order(parts.indptr, parts.indices, *p); });
  // Degrees: 0:0 1:2 2:0 3:2 4:3 (self-loop counts). Starts 0, 2, then 1 -> {3, 4} by degree.
  EXPECT_EQ(order2, (std::vector<std::uint32_t>{4, 3, 1, 2, 0}));
}

// The point of the order: a grid with shuffled node ids gets back a bandwidth close to the
// grid's width.
TEST_F(Prepare, ReverseCuthillMcKeeNarrowsAShuffledGrid) {
  constexpr int kSide = 120;
  std::vector<int> id(kSide * kSide);
  std::iota(id.begin(), id.end(), 0);
  std::shuffle(id.begin(), id.end(), std::mt19937_64(5));
  std::vector<std::tuple<int, int, double>> edges;
  for (int r = 0; r < kSide; ++r) {
    for (int c = 0; c < kSide; ++c) {
      if (c + 1 < kSide) edges.emplace_back(id[r * kSide + c], id[r * kSide + c + 1], 1.0);
      if (r + 1 < kSide) edges.emplace_back(id[r * kSide + c], id[(r + 1) * kSide + c], 1.0);
    }
  }
  const Csr csr = from_edges(kSide * kSide, edges);
  const auto bandwidth = [&](const std::vector<std::uint32_t>& order) {
    std::vector<std::uint32_t> pos(order.size());
    for (std::size_t k = 0; k < order.size(); ++k) pos[order[k]] = static_cast<std::uint32_t>(k);
    std::int64_t widest = 0;
    for (std::size_t row = 0; row + 1 < csr.indptr.size(); ++row) {
      for (auto e = csr.indptr[row]; e < csr.indptr[row + 1]; ++e) {
        const std::int64_t gap = std::int64_t{pos[row]} - std::int64_t{pos[csr.indices[e]]};
        widest = std::max(widest, gap < 0 ? -gap : gap);
      }
    }
    return widest;
  };
  std::vector<std::uint32_t> identity(kSide * kSide);
  std::iota(identity.begin(), identity.end(), 0u);
  auto p = pool(2);
  const auto order = p->install([&] { return rcm_order(csr.indptr, csr.indices, *p); });
  EXPECT_GT(bandwidth(identity), 10 * kSide);
  EXPECT_LE(bandwidth(order), 2 * kSide);
}

TEST_F(Prepare, SameGraphForEveryWorkerCountAndOrder) {
  const Csr csr = random_graph(20000, 60000, 3);
  auto one = run(csr, true, 1);
  ASSERT_TRUE(one.ok() && one.value().has_value());
  const Prepared& a = *one.value();
  std::vector<std::uint32_t> sorted = a.order;
  std::sort(sorted.begin(), sorted.end());
  std::vector<std::uint32_t> identity(20000);
  std::iota(identity.begin(), identity.end(), 0u);
  EXPECT_EQ(sorted, identity);
  for (std::uint64_t workers : {2, 7}) {
    auto other = run(csr, true, workers);
    ASSERT_TRUE(other.ok() && other.value().has_value());
    const Prepared& b = *other.value();
    EXPECT_EQ(a.order, b.order);
    EXPECT_EQ(a.graph.indptr, b.graph.indptr);
    EXPECT_EQ(a.graph.indices, b.graph.indices);
    EXPECT_EQ(a.graph.weights, b.graph.weights);
    EXPECT_EQ(a.graph.strength, b.graph.strength);
    EXPECT_EQ(a.self_loop, b.self_loop);
  }
  // Without reordering, the same graph in input numbering: strengths and self-loops agree
  // node by node through the order.
  auto plain = run(csr, false, 7);
  ASSERT_TRUE(plain.ok() && plain.value().has_value());
  const Prepared& c = *plain.value();
  for (std::size_t k = 0; k < a.order.size(); ++k) {
    ASSERT_EQ(a.graph.strength[k], c.graph.strength[a.order[k]]);
    ASSERT_EQ(a.self_loop[k], c.self_loop[a.order[k]]);
  }
  EXPECT_EQ(a.graph.entries(), c.graph.entries());
}

TEST_F(Prepare, SymmetryToleranceAndInputIdsInTheMessage) {
  // Largest weight 1.0: one integer unit is 2^-30. A difference of 10737 units passes, 10738
  // fails; the message names input ids whatever the order.
  for (const bool reorder : {true, false}) {
    Csr csr = from_edges(4, {{0, 1, 1.0}, {2, 3, 0.5}});
    csr.data[2] = 0.5 + 10737.0 / 1073741824.0;  // row 2 -> 3
    EXPECT_TRUE(run(csr, reorder).ok());
    csr.data[2] = 0.5 + 10738.0 / 1073741824.0;
    // The first pair in prepared row order: RCM numbers input node 3 first (order 3 2 1 0).
    const std::string pair = reorder ? "3 and 2" : "2 and 3";
    EXPECT_EQ(message(run(csr, reorder)),
              "the graph is not symmetric: the weights between nodes " + pair +
                  " differ in the two directions. Leiden clusters an undirected graph; pass the "
                  "connectivities, or A + A.T");
  }
  // A one-directional entry passes up to the tolerance.
  Csr one_way = from_edges(3, {{0, 1, 1.0}});
  one_way.indices.insert(one_way.indices.begin() + 2, 0);  // a second, zero entry 1 -> 0
  one_way.data.insert(one_way.data.begin() + 2, 0.0);
  one_way.indptr = {0, 1, 3, 3};
  EXPECT_TRUE(run(one_way).ok());
  Csr small = from_edges(3, {{0, 1, 1.0}});
  small.indices.push_back(0);  // 2 -> 0 only
  small.data.push_back(10737.0 / 1073741824.0);
  small.indptr = {0, 1, 2, 3};
  EXPECT_TRUE(run(small).ok());
  small.data.back() = 10738.0 / 1073741824.0;
  EXPECT_EQ(message(run(small)).substr(0, 66),
            "the graph is not symmetric: the weights between nodes 2 and 0 diff");
}

// An edge stored in two parts in both directions is symmetric, whatever parts it is split in.
TEST_F(Prepare, RepeatedEntriesAreComparedBySum) {
  Csr csr;
  csr.indptr = {0, 2, 4};
  csr.indices = {1, 1, 0, 0};
  csr.data = {1.0, 3.0, 3.0, 1.0};
  EXPECT_TRUE(run(csr).ok());
  csr.data = {1.0, 3.0, 2.0, 1.0};
  EXPECT_FALSE(run(csr).ok());
}

TEST_F(Prepare, InitialIsCarriedIntoPreparedOrder) {
  const Csr csr = from_edges(6, {{0, 1, 1}, {1, 2, 1}, {2, 3, 1}, {3, 4, 1}, {2, 5, 1}});
  RunOptions options;
  options.initial = std::vector<std::uint32_t>{0, 0, 1, 1, 2, 1};
  auto p = pool(1);
  auto result = p->install([&] { return prepare(csr.input(), options, *p, false); });
  ASSERT_TRUE(result.ok() && result.value().has_value());
  const Prepared& prepared = *result.value();
  // order is 4 3 5 2 1 0: labels 2 1 1 1 0 0, renumbered by first appearance.
  ASSERT_TRUE(prepared.start.has_value());
  EXPECT_EQ(*prepared.start, (std::vector<std::uint32_t>{0, 1, 1, 1, 2, 2}));
}

TEST_F(Prepare, Float32WeightsGiveTheSameGraph) {
  Csr csr = random_graph(5000, 20000, 11);
  std::vector<float> narrow(csr.data.begin(), csr.data.end());
  csr.data.assign(narrow.begin(), narrow.end());  // the same values, widened
  GraphInput input = csr.input();
  input.data = std::span<const float>(narrow);
  auto p = pool(2);
  RunOptions options;
  auto wide = p->install([&] { return prepare(csr.input(), options, *p, false); });
  auto thin = p->install([&] { return prepare(input, options, *p, false); });
  ASSERT_TRUE(wide.ok() && thin.ok());
  EXPECT_EQ(wide.value()->graph.weights, thin.value()->graph.weights);
}

}  // namespace
}  // namespace morva::leiden
