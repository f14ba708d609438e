// The symmetry test of the prepared graph against a plain scan of every entry.
#include "leiden/symmetry.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <random>
#include <utility>
#include <vector>

namespace morva::leiden {
namespace {

// A prepared graph from (row, column, integer weight) entries; rows sorted by column.
Fine graph_of(std::size_t n,
              std::vector<std::tuple<std::uint32_t, std::uint32_t, std::uint32_t>> entries) {
  std::sort(entries.begin(), entries.end());
  Fine graph;
  graph.indptr.assign(n + 1, 0);
  for (const auto& [a, b, w] : entries) {
    graph.indptr[a + 1] += 1;
    graph.indices.push_back(b);
    graph.weights.push_back(w);
  }
  for (std::size_t a = 0; a < n; ++a) graph.indptr[a + 1] += graph.indptr[a];
  graph.strength.assign(n, 0);
  graph.key.resize(n);
  for (std::size_t a = 0; a < n; ++a) graph.key[a] = static_cast<std::uint32_t>(a);
  return graph;
}

// The first (row, column) pair, in entry order, whose two directions differ beyond the
// tolerance: every entry looked up in a map of summed weights.
std::optional<std::pair<std::uint32_t, std::uint32_t>> reference(const Fine& graph) {
  std::map<std::pair<std::uint32_t, std::uint32_t>, std::uint64_t> sum;
  for (std::uint32_t a = 0; a + 1 < graph.indptr.size(); ++a) {
    for (std::uint64_t e = graph.indptr[a]; e < graph.indptr[a + 1]; ++e) {
      sum[{a, graph.indices[e]}] += graph.weights[e];
    }
  }
  for (std::uint32_t a = 0; a + 1 < graph.indptr.size(); ++a) {
    for (std::uint64_t e = graph.indptr[a]; e < graph.indptr[a + 1]; ++e) {
      const std::uint32_t b = graph.indices[e];
      const std::uint64_t forward = sum[{a, b}];
      const auto back = sum.find({b, a});
      const std::uint64_t backward = back == sum.end() ? 0 : back->second;
      const std::uint64_t difference = forward > backward ? forward - backward : backward - forward;
      if (difference > kSymmetryTolerance) return std::pair{a, b};
    }
  }
  return std::nullopt;
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> tested(const Fine& graph, int threads) {
  auto pool = threads::Pool::create(threads);
  EXPECT_TRUE(pool.ok());
  return pool.value()->install([&] { return asymmetry(graph, *pool.value()); });
}

// Random symmetric graphs (some edges stored in two parts) spoilt in one way each: an entry
// above or below the diagonal without its mirror, heavy or within the tolerance, or a weight
// changed on one side.
TEST(Symmetry, AgreesWithAScanOfEveryEntry) {
  for (std::uint64_t seed = 0; seed < 60; ++seed) {
    std::mt19937_64 random(seed);
    const std::size_t n = 3000;
    std::vector<std::tuple<std::uint32_t, std::uint32_t, std::uint32_t>> entries;
    for (int e = 0; e < 12000; ++e) {
      const auto a = static_cast<std::uint32_t>(random() % n);
      const auto b = static_cast<std::uint32_t>(random() % n);
      if (a == b) continue;
      const auto w = static_cast<std::uint32_t>(random() % 100000);
      if (e % 5 == 0) {
        entries.push_back({a, b, w / 3});
        entries.push_back({a, b, w - w / 3});
      } else {
        entries.push_back({a, b, w});
      }
      entries.push_back({b, a, w});
    }
    const auto a = static_cast<std::uint32_t>(random() % n);
    auto b = static_cast<std::uint32_t>(random() % n);
    if (b == a) b = (a + 1) % n;
    const std::uint32_t weight = seed % 3 == 0 ? 10737 : seed % 3 == 1 ? 10738 : 500000;
    switch (seed % 4) {
      case 0:
        entries.push_back({std::min(a, b), std::max(a, b), weight});
        break;  // above
      case 1:
        entries.push_back({std::max(a, b), std::min(a, b), weight});
        break;  // below
      case 2:
        std::get<2>(entries[random() % entries.size()]) += weight;
        break;
      default:
        break;  // left symmetric
    }
    const Fine graph = graph_of(n, entries);
    const auto expected = reference(graph);
    for (const int threads : {1, 3}) EXPECT_EQ(tested(graph, threads), expected) << seed;
  }
}

TEST(Symmetry, OneWayEntriesOnEitherSideOfTheDiagonal) {
  using Pair = std::optional<std::pair<std::uint32_t, std::uint32_t>>;
  // 0 - 1 both ways; then 2 -> 0 only (below) or 0 -> 2 only (above).
  const std::pair<std::uint32_t, Pair> cases[] = {{10737, std::nullopt}, {10738, Pair({0, 2})}};
  for (const auto& [weight, first] : cases) {
    const Fine above = graph_of(3, {{0, 1, 7}, {1, 0, 7}, {0, 2, weight}});
    EXPECT_EQ(tested(above, 1), first);
    const Fine below = graph_of(3, {{0, 1, 7}, {1, 0, 7}, {2, 0, weight}});
    EXPECT_EQ(tested(below, 1), first ? Pair({2, 0}) : std::nullopt);
  }
}

}  // namespace
}  // namespace morva::leiden
