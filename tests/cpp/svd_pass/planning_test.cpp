// Block sizes, batches, the chunk filter, output partitions and bucketing of one chunk.
#include "svd_pass/planning.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "svd_pass/block_of.hpp"
#include "svd_pass/bucket.hpp"

namespace morva::svd_pass {
namespace {

TEST(BlockRows, CapsDenseRowsAtTheCacheAndAimsForFourBlocksPerThread) {
  struct Case {
    std::uint64_t m, k, t, requested;
    std::size_t size, count;
  };
  const Case cases[] = {
      {30000, 64, 8, 0, 512, 59},  // cap 262144 / 512 = 512 below want 938
      {30000, 64, 2, 0, 512, 59},
      {1000, 64, 8, 0, 32, 32},       // want ceil(1000 / 32) = 32 below the cap
      {1000000, 0, 1, 0, 32768, 31},  // k = 0 counts as 1: cap 32768
      {1000000, 1, 1, 0, 32768, 31},
      {100000, 1, 1, 0, 25000, 4},  // want below the cap
      {10, 40000, 1, 0, 1, 10},     // 8 k exceeds 262144: cap raised to 1
      {0, 64, 4, 0, 1, 1},          // m = 0: one block of size 1
      {30000, 64, 8, 7, 7, 4286},   // an explicit request wins
      {5, 3, 0, 0, 2, 3},           // t = 0 counts as 1: want ceil(5 / 4) = 2
  };
  for (const Case& c : cases) {
    const Blocks blocks = block_rows(c.m, c.k, c.t, c.requested);
    EXPECT_EQ(blocks.size, c.size) << c.m << " " << c.k << " " << c.t;
    EXPECT_EQ(blocks.count, c.count) << c.m << " " << c.k << " " << c.t;
  }
}

std::vector<ChunkMeta> weighted(std::initializer_list<std::int64_t> weights) {
  std::vector<ChunkMeta> chunks;
  std::int64_t i = 0;
  for (std::int64_t w : weights) {
    chunks.push_back({i, i * 10, i * 10 + 10, w});
    ++i;
  }
  return chunks;
}

std::vector<std::size_t> run_lengths(const std::vector<Batch>& batches) {
  std::vector<std::size_t> lengths;
  std::size_t expected_begin = 0;
  for (const Batch& b : batches) {
    EXPECT_EQ(b.begin, expected_begin);
    expected_begin = b.end;
    lengths.push_back(b.end - b.begin);
  }
  return lengths;
}

TEST(SplitBatches, ClosesARunOnlyOnceItHoldsTheMinimum) {
  using L = std::vector<std::size_t>;
  const auto fives = weighted({5, 5, 5, 5});
  EXPECT_EQ(run_lengths(split_batches(fives, 9, 1)), (L{1, 1, 1, 1}));
  EXPECT_EQ(run_lengths(split_batches(fives, 9, 2)), (L{2, 2}));
  EXPECT_EQ(run_lengths(split_batches(fives, 10, 1)), (L{2, 2}));
  EXPECT_EQ(run_lengths(split_batches(fives, 9, 0)), (L{1, 1, 1, 1}));  // minimum at least 1
  EXPECT_EQ(run_lengths(split_batches(fives, 100, 3)), (L{4}));
  // Budget 0 (batch_bytes 15): each run holds exactly the minimum, unless chunks weigh 0.
  EXPECT_EQ(run_lengths(split_batches(weighted({1, 2, 3, 4, 5}), 0, 2)), (L{2, 2, 1}));
  EXPECT_EQ(run_lengths(split_batches(weighted({0, 0, 0, 0}), 0, 1)), (L{4}));
  // Negative weights count as 0; the last chunk closes the last run.
  EXPECT_EQ(run_lengths(split_batches(weighted({-7, 3, -1, 8, 2}), 4, 1)), (L{3, 1, 1}));
  EXPECT_TRUE(split_batches({}, 10, 2).empty());
  // Huge weights do not overflow the running total.
  const std::int64_t big = INT64_MAX;
  EXPECT_EQ(run_lengths(split_batches(weighted({big, big, big}), UINT64_MAX, 1)), (L{2, 1}));
}

TEST(SplitEvenBatches, CutsARunBackToAMultipleOfTheGroup) {
  using L = std::vector<std::size_t>;
  const auto sixes = weighted({6, 6, 6, 6, 6, 6, 6});
  // split_batches makes runs of 3 (18 <= 20); they are cut back to 2, and the last run holds
  // what is left.
  EXPECT_EQ(run_lengths(split_batches(sixes, 20, 2)), (L{3, 3, 1}));
  EXPECT_EQ(run_lengths(split_even_batches(sixes, 20, 2)), (L{2, 2, 3}));
  EXPECT_EQ(run_lengths(split_even_batches(sixes, 24, 2)), (L{4, 3}));
  // A group of chunks over the budget still makes a run of the group.
  EXPECT_EQ(run_lengths(split_even_batches(sixes, 5, 3)), (L{3, 3, 1}));
  EXPECT_EQ(run_lengths(split_even_batches(sixes, 5, 0)), (L{1, 1, 1, 1, 1, 1, 1}));
  EXPECT_EQ(run_lengths(split_even_batches(weighted({-7, 3, -1, 8, 2}), 4, 1)), (L{3, 1, 1}));
  EXPECT_TRUE(split_even_batches({}, 10, 2).empty());
  const std::int64_t big = INT64_MAX;
  EXPECT_EQ(run_lengths(split_even_batches(weighted({big, big, big}), UINT64_MAX, 1)),
            (L{2, 1}));
}

TEST(EntryBudget, SixteenBytesPerEntry) {
  // A budget that is asked for wins whatever the store holds.
  for (const std::uint64_t stored : {std::uint64_t{0}, std::uint64_t{1} << 40}) {
    EXPECT_EQ(entry_budget(15, stored), 0u);
    EXPECT_EQ(entry_budget(16, stored), 1u);
    EXPECT_EQ(entry_budget(1000, stored), 62u);
  }
}

TEST(EntryBudget, DefaultIsAnEighthOfTheDecodedEntriesWithinBounds) {
  constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
  // An eighth of 8 bytes per stored entry is one byte per entry.
  EXPECT_EQ(entry_budget(0, 30'000'000), 30'000'000u / 16);
  EXPECT_EQ(entry_budget(0, 0), 8 * kMiB / 16);
  EXPECT_EQ(entry_budget(0, 8 * kMiB - 1), 8 * kMiB / 16);
  EXPECT_EQ(entry_budget(0, 512 * kMiB + 1), 512 * kMiB / 16);
  EXPECT_EQ(entry_budget(0, UINT64_MAX), 512 * kMiB / 16);
}

TEST(Planning, KeepMaskFilterAndPartitions) {
  const std::vector<std::int32_t> all_kept{0, 1, 2, 3};
  EXPECT_TRUE(keep_mask(std::span<const std::int32_t>(all_kept), 4).empty());
  EXPECT_TRUE(keep_mask(std::nullopt, 4).empty());

  const std::vector<std::int32_t> map{-1, -1, 0, -1, 1, 2, -1, -1};
  const KeepMask mask = keep_mask(std::span<const std::int32_t>(map), map.size());
  EXPECT_EQ(mask, (KeepMask{0, 0, 1, 0, 1, 1, 0, 0}));
  const std::vector<ChunkMeta> chunks{{0, 0, 2, 5}, {1, 2, 3, 5}, {2, 3, 4, 5},
                                      {3, 4, 6, 5}, {4, 6, 8, 5}, {5, 5, 5, 0}};
  const auto kept = filter_chunks(chunks, mask);
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].chunk_idx, 1);
  EXPECT_EQ(kept[1].chunk_idx, 3);
  // Without a mask every chunk is kept, empty ranges included.
  EXPECT_EQ(filter_chunks(chunks, {}).size(), chunks.size());
  // A range reaching past the mask before a kept index is an internal failure.
  const std::vector<ChunkMeta> beyond{{9, 6, 12, 1}};
  EXPECT_THROW(filter_chunks(beyond, mask), InternalFailure);

  const auto cnt = kept_prefix(std::span<const std::int32_t>(map), map.size());
  EXPECT_EQ(cnt, (std::vector<std::uint64_t>{0, 0, 0, 1, 1, 2, 3, 3, 3}));
  const auto ranges = chunk_partition(cnt, kept, 3);
  EXPECT_EQ(ranges[0].lo, 0u);
  EXPECT_EQ(ranges[0].hi, 1u);
  EXPECT_EQ(ranges[1].lo, 1u);
  EXPECT_EQ(ranges[1].hi, 3u);
  EXPECT_THROW(chunk_partition(cnt, kept, 2), InternalFailure);  // beyond the output
  const std::vector<ChunkMeta> overlapping{{0, 2, 5, 1}, {1, 4, 6, 1}};
  EXPECT_THROW(chunk_partition(cnt, overlapping, 3), InternalFailure);
  const std::vector<ChunkMeta> outside{{0, 2, 9, 1}};
  EXPECT_THROW(chunk_partition(cnt, outside, 3), InternalFailure);

  const auto blocks = block_partition(cnt, Blocks{3, 3});
  ASSERT_EQ(blocks.size(), 3u);
  EXPECT_EQ(blocks[0].lo, 0u);
  EXPECT_EQ(blocks[0].hi, 1u);
  EXPECT_EQ(blocks[1].lo, 1u);
  EXPECT_EQ(blocks[1].hi, 3u);
  EXPECT_EQ(blocks[2].lo, 3u);
  EXPECT_EQ(blocks[2].hi, 3u);

  EXPECT_EQ(strategy_for(Mode::kXb, Layout::kCsr), Strategy::kOwned);
  EXPECT_EQ(strategy_for(Mode::kXty, Layout::kCsc), Strategy::kOwned);
  EXPECT_EQ(strategy_for(Mode::kXty, Layout::kCsr), Strategy::kOwnerComputes);
  EXPECT_EQ(strategy_for(Mode::kXb, Layout::kCsc), Strategy::kOwnerComputes);
}

// Three lines starting at major 10; minor indices 0..8 in blocks of 3.
store::Chunk sample_chunk() {
  store::Chunk chunk;
  chunk.indptr = {0, 3, 3, 6};
  chunk.indices = {1, 4, 8, 0, 2, 7};
  chunk.data = std::vector<float>{1.5f, 2.5f, 3.5f, 4.5f, 5.5f, 6.5f};
  chunk.start = 10;
  return chunk;
}

// A row-chunked matrix of 13 x 9 with every index kept: output rows follow the minor index
// (xty on row chunks), dense rows the line.
EntryRules plain_rules() { return EntryRules{{}, {}, 13, 9, false, true, nullptr, 13, true}; }

TEST(Bucket, StableByBlockThenLineThenStoredOrder) {
  Scratch scratch;
  Bucketed out;
  bucket(sample_chunk(), Blocks{3, 3}, plain_rules(), scratch, out);
  EXPECT_EQ(out.starts, (std::vector<std::uint64_t>{0, 3, 4, 6}));
  ASSERT_TRUE(out.is_f32);
  ASSERT_EQ(out.size(), 6u);
  std::vector<std::uint32_t> out_rows, dense_rows;
  std::vector<float> values;
  for (const Entry<float>& entry : out.f32) {
    out_rows.push_back(entry.out_row);
    dense_rows.push_back(entry.dense_row);
    values.push_back(entry.value);
  }
  EXPECT_EQ(out_rows, (std::vector<std::uint32_t>{1, 0, 2, 4, 8, 7}));
  EXPECT_EQ(dense_rows, (std::vector<std::uint32_t>{10, 12, 12, 10, 10, 12}));
  EXPECT_EQ(values, (std::vector<float>{1.5f, 4.5f, 5.5f, 2.5f, 3.5f, 6.5f}));
}

TEST(Bucket, MapsDropEntriesAndNumberTheKeptOnes) {
  Scratch scratch;
  Bucketed out;
  bucket(sample_chunk(), Blocks{3, 3}, plain_rules(), scratch, out);  // a record reused below
  // Line 10 and column 2 dropped; the kept ones numbered in ascending order. Output rows follow
  // the line (xb on row chunks), dense rows the column.
  std::vector<std::int32_t> rows(13), cols(9);
  for (std::int32_t i = 0; i < 13; ++i) rows[i] = i < 10 ? i : (i == 10 ? -1 : i - 1);
  for (std::int32_t i = 0; i < 9; ++i) cols[i] = i < 2 ? i : (i == 2 ? -1 : i - 1);
  const EntryRules rules{rows, cols, 13, 9, true, true, nullptr, 8, true};
  store::Chunk f64 = sample_chunk();
  f64.data = std::vector<double>{1, 2, 3, 4, 5, 6};
  bucket(f64, Blocks{3, 3}, rules, scratch, out);
  EXPECT_EQ(out.starts, (std::vector<std::uint64_t>{0, 1, 1, 2}));
  ASSERT_FALSE(out.is_f32);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out.f64[0].out_row, 11u);  // line 12, column 0
  EXPECT_EQ(out.f64[0].dense_row, 0u);
  EXPECT_EQ(out.f64[0].value, 4.0);
  EXPECT_EQ(out.f64[1].out_row, 11u);  // line 12, column 7
  EXPECT_EQ(out.f64[1].dense_row, 6u);
  EXPECT_EQ(out.f64[1].value, 6.0);
}

TEST(Bucket, OffsetsAndIndicesOutsideTheirArraysAreInternalFailures) {
  Scratch scratch;
  Bucketed out;
  const auto broken = [](auto change) {
    store::Chunk chunk = sample_chunk();
    change(chunk);
    return chunk;
  };
  const store::Chunk cases[] = {
      broken([](store::Chunk& c) { c.indptr.back() = 7; }),      // past indices
      broken([](store::Chunk& c) { c.indptr[1] = -1; }),         // negative offset
      broken([](store::Chunk& c) { c.indptr = {0, 4, 2, 6}; }),  // decreasing
      broken([](store::Chunk& c) { c.indices[2] = 9; }),         // past the minor size
      broken([](store::Chunk& c) { c.indices[0] = -3; }),
      broken([](store::Chunk& c) { c.data = std::vector<float>{1, 2}; }),  // data too short
      broken([](store::Chunk& c) { c.start = -1; }),
      broken([](store::Chunk& c) { c.start = INT32_MAX; }),  // lines past the 32-bit range
  };
  for (const store::Chunk& chunk : cases) {
    EXPECT_THROW(bucket(chunk, Blocks{3, 3}, plain_rules(), scratch, out), InternalFailure);
  }
  EntryRules rules = plain_rules();
  rules.major_size = 12;  // the chunk's lines reach major 12
  EXPECT_THROW(bucket(sample_chunk(), Blocks{3, 3}, rules, scratch, out), InternalFailure);
  rules = plain_rules();
  rules.dense_rows = 12;  // line 12 has no dense row
  EXPECT_THROW(bucket(sample_chunk(), Blocks{3, 3}, rules, scratch, out), InternalFailure);
  rules = plain_rules();
  rules.out_is_major = true;  // dense rows follow the columns: column 8 has none
  rules.dense_rows = 8;
  rules.minor_dense_checked = false;
  EXPECT_THROW(bucket(sample_chunk(), Blocks{3, 3}, rules, scratch, out), InternalFailure);
  rules.dense_rows = 9;
  EXPECT_NO_THROW(bucket(sample_chunk(), Blocks{3, 3}, rules, scratch, out));
}

}  // namespace
}  // namespace morva::svd_pass

namespace morva::svd_pass {
namespace {

TEST(BlockOf, EqualsDivisionForEveryThirtyTwoBitIndex) {
  const std::uint64_t sizes[] = {
      1,     2,        3,          7,           512,         938,           32768,
      65537, 1u << 20, 2147483647, 2147483648u, 4294967295u, 4294967296ull, 1ull << 40};
  const std::uint32_t indices[] = {
      0,     1,     2,     3,     6,        7,           8,           511,         512,        513,
      29999, 30000, 65535, 65536, 1u << 20, 2147483646u, 2147483647u, 4294967294u, 4294967295u};
  for (std::uint64_t size : sizes) {
    const BlockOf block_of(size);
    for (std::uint32_t index : indices) {
      EXPECT_EQ(block_of(index), index / size) << index << " / " << size;
      if (index > 0) {
        EXPECT_EQ(block_of(index - 1), (index - 1) / size);
      }
    }
    // Around every multiple of the size that fits, where a rounding error would show.
    for (std::uint64_t q = 1; q * size <= UINT32_MAX && q < 5000; ++q) {
      const auto at = static_cast<std::uint32_t>(q * size);
      EXPECT_EQ(block_of(at), q);
      EXPECT_EQ(block_of(at - 1), q - 1);
    }
  }
}

}  // namespace
}  // namespace morva::svd_pass
