#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <tuple>
#include <vector>

#include "leiden/coarse.hpp"
#include "leiden/graph.hpp"
#include "leiden/level.hpp"

namespace morva::leiden {
namespace {

std::unique_ptr<threads::Pool> make_pool(std::uint64_t n) {
  auto pool = threads::Pool::create(n);
  EXPECT_TRUE(pool.ok());
  return std::move(pool).value();
}

// A symmetric graph from an edge list (both directions stored, rows sorted).
Fine graph_of(std::size_t n,
              const std::vector<std::tuple<std::uint32_t, std::uint32_t, std::uint32_t>>& edges) {
  std::vector<std::vector<std::pair<std::uint32_t, std::uint32_t>>> rows(n);
  for (const auto& [a, b, w] : edges) {
    rows[a].push_back({b, w});
    rows[b].push_back({a, w});
  }
  Fine g;
  g.indptr.push_back(0);
  for (std::size_t v = 0; v < n; ++v) {
    std::sort(rows[v].begin(), rows[v].end());
    std::uint64_t strength = 0;
    for (const auto& [u, w] : rows[v]) {
      g.indices.push_back(u);
      g.weights.push_back(w);
      strength += w;
    }
    g.indptr.push_back(g.indices.size());
    g.strength.push_back(strength + 1);  // a self-loop of weight 1 stays in the strength
    g.key.push_back(static_cast<std::uint32_t>(100 - v));
  }
  return g;
}

TEST(Aggregate, SumsRowsDropsInternalEdgesAndKeepsStrengthAndSmallestKey) {
  // nodes 0,1 -> new 0; 2 -> new 1; 3,4 -> new 2 (4 has no edge outside)
  const Fine g = graph_of(5, {{0, 1, 7}, {0, 2, 3}, {1, 2, 4}, {1, 3, 5}, {3, 4, 6}});
  const std::vector<std::uint32_t> map = {0, 0, 1, 2, 2};
  const std::vector<std::uint32_t> labels = {0, 0, 0, 1, 1};
  auto pool = make_pool(1);
  double rows_s = 0, copy_s = 0;
  const LevelResult r = aggregate(g, map, 3, labels, *pool, rows_s, copy_s);
  // 0-1 and 3-4 are internal; 0-2 and 1-2 merge into one entry; new nodes 1 and 2 share no edge
  EXPECT_EQ(r.graph.indptr, (std::vector<std::uint64_t>{0, 2, 3, 4}));
  EXPECT_EQ(r.graph.indices, (std::vector<std::uint32_t>{1, 2, 0, 0}));
  EXPECT_EQ(r.graph.weights, (std::vector<std::uint64_t>{7, 5, 7, 5}));
  EXPECT_EQ(r.graph.strength, (std::vector<std::uint64_t>{11 + 17, 8, 12 + 7}));
  EXPECT_EQ(r.graph.key, (std::vector<std::uint32_t>{99, 98, 96}));
  EXPECT_EQ(r.node_map, map);
  EXPECT_EQ(r.next, (std::vector<std::uint32_t>{0, 0, 1}));
}

void same_graph_as_reference(std::size_t groups) {
  std::mt19937_64 random(11);
  const std::size_t n = 60000;
  std::vector<std::tuple<std::uint32_t, std::uint32_t, std::uint32_t>> edges;
  for (std::uint32_t v = 0; v < n; ++v) {
    for (int k = 0; k < 4; ++k) {
      const auto u = static_cast<std::uint32_t>(random() % n);
      if (u != v) edges.push_back({v, u, static_cast<std::uint32_t>(random() % 1000000)});
    }
  }
  const Fine g = graph_of(n, edges);
  std::vector<std::uint32_t> map(n), labels(n);
  for (std::size_t v = 0; v < n; ++v) map[v] = static_cast<std::uint32_t>(v % groups);
  for (std::size_t v = 0; v < n; ++v) labels[v] = map[v] / 3;

  // Reference: the summed weight between every pair of distinct new nodes.
  std::vector<std::map<std::uint32_t, std::uint64_t>> expected(groups);
  for (std::size_t v = 0; v < n; ++v) {
    for (std::uint64_t e = g.indptr[v]; e < g.indptr[v + 1]; ++e) {
      const std::uint32_t a = map[v], b = map[g.indices[e]];
      if (a != b) expected[a][b] += g.weights[e];
    }
  }
  Coarse first;
  for (const std::uint64_t threads : {1, 2, 7}) {
    auto pool = make_pool(threads);
    double rows_s = 0, copy_s = 0;
    LevelResult r =
        pool->install([&] { return aggregate(g, map, groups, labels, *pool, rows_s, copy_s); });
    ASSERT_EQ(r.graph.nodes(), groups);
    if (threads == 1) {
      for (std::uint32_t a = 0; a < groups; ++a) {
        std::map<std::uint32_t, std::uint64_t> row;
        for (std::uint64_t e = r.graph.indptr[a]; e < r.graph.indptr[a + 1]; ++e) {
          ASSERT_TRUE(row.emplace(r.graph.indices[e], r.graph.weights[e]).second);
          if (e > r.graph.indptr[a]) {
            ASSERT_LT(r.graph.indices[e - 1], r.graph.indices[e]);
          }
        }
        ASSERT_EQ(row, expected[a]) << "row " << a;
      }
      first = r.graph;
    } else {
      EXPECT_EQ(r.graph.indptr, first.indptr);
      EXPECT_EQ(r.graph.indices, first.indices);
      EXPECT_EQ(r.graph.weights, first.weights);
      EXPECT_EQ(r.graph.strength, first.strength);
      EXPECT_EQ(r.graph.key, first.key);
    }
  }
}

// Many light new nodes (many waves of full blocks), and fewer heavy ones (blocks cut by their
// entries, run in parallel although the new nodes are few; rows of hundreds of entries, put in
// order by the radix sort).
TEST(Aggregate, ManyWavesGiveTheSameGraphWithAnyThreadCountAsASimpleReference) {
  for (const std::size_t groups : {std::size_t{9000}, std::size_t{400}, std::size_t{40}}) {
    SCOPED_TRACE(groups);
    same_graph_as_reference(groups);
  }
}

}  // namespace
}  // namespace morva::leiden
