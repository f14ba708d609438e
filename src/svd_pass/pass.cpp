#include "svd_pass/pass.hpp"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <new>
#include <string>

#include "common/memory_budget.hpp"
#include "common/quote.hpp"
#include "svd_pass/apply.hpp"
#include "svd_pass/bucket.hpp"
#include "svd_pass/chunk_checks.hpp"
#include "svd_pass/planning.hpp"
#include "threads/pool.hpp"

namespace morva::svd_pass {
namespace {

// The thread's own records (SCRATCH and OWN): made on first use in a worker thread, reused for
// every later chunk, freed when the worker ends with its pool at the end of the call. All
// parallel work of a pass runs on the pool's workers (installed), never on the caller's thread.
struct WorkerRecords {
  Scratch scratch;
  Bucketed own;
};

WorkerRecords& worker_records() {
  thread_local WorkerRecords records;
  return records;
}

// The first failure recorded by any thread; read once the parallel loop has joined.
class FirstFailure {
 public:
  void record(Failure failure) {
    if (!claimed_.exchange(true, std::memory_order_acq_rel)) failure_ = std::move(failure);
  }
  bool happened() const { return claimed_.load(std::memory_order_acquire); }
  const Failure& failure() const { return *failure_; }

 private:
  std::atomic<bool> claimed_{false};
  std::optional<Failure> failure_;
};

// Ends a job's read transaction on every way out of a group.
class GroupGuard {
 public:
  explicit GroupGuard(JobReader& reader) : reader_(reader) {}
  ~GroupGuard() { reader_.end_group(); }
  GroupGuard(const GroupGuard&) = delete;
  GroupGuard& operator=(const GroupGuard&) = delete;

 private:
  JobReader& reader_;
};

// Multiply-adds between two reads of the stop flag (a few milliseconds of work).
constexpr std::size_t kMultiplyAddsPerStopCheck = std::size_t{1} << 24;

// Runs min(threads, items) jobs; each job takes item numbers from a shared counter until they
// run out, a failure was recorded, or an item threw (the pool rethrows that once every job has
// stopped), so that one store connection serves many items.
template <class OpenJob, class Item>
void run_jobs(threads::Pool& pool, std::size_t items, const FirstFailure& failed,
              const std::atomic<bool>& stop, OpenJob&& open_job, Item&& item) {
  std::atomic<std::size_t> next{0};
  std::atomic<bool> thrown{false};
  const std::size_t jobs = std::min<std::size_t>(pool.workers(), items);
  pool.for_each(0, jobs, [&](std::size_t) {
    try {
      auto job = open_job();
      for (std::size_t i = next.fetch_add(1, std::memory_order_relaxed); i < items;
           i = next.fetch_add(1, std::memory_order_relaxed)) {
        if (failed.happened() || thrown.load(std::memory_order_relaxed) ||
            stop.load(std::memory_order_relaxed)) {
          return;
        }
        item(*job, i);
      }
    } catch (...) {
      thrown.store(true, std::memory_order_relaxed);
      throw;
    }
  });
}

struct Plan {
  Strategy strategy;
  Blocks blocks;
  KeepMask mask;
  std::vector<ChunkMeta> chunks;  // kept chunks
  std::vector<RowRange> ranges;   // per block (owner-computes) or kept chunk (owned)
  std::vector<Batch> batches;
  std::string_view matrix_name;
  bool pipelined = false;  // owner-computes: batch n read while batch n - 1 is multiplied
};

class Executor {
 public:
  Executor(threads::Pool& pool, ChunkReader& reader, const RunUnlocked& unlocked,
           const Product& product, Plan& plan, Profile& profile)
      : pool_(pool),
        reader_(reader),
        unlocked_(unlocked),
        product_(product),
        rules_(entry_rules(product, plan.strategy)),
        plan_(plan),
        profile_(profile) {}

  Result<Done> run() {
    if (plan_.strategy == Strategy::kOwnerComputes) return run_owner_computes();
    for (std::size_t n = 0; n < plan_.batches.size(); ++n) {
      const Batch batch = plan_.batches[n];
      fetch(n);
      FirstFailure failed;
      unlocked_([&](const std::atomic<bool>& stop) {
        pool_.install([&] { owned_batch(batch, failed, stop); });
      });
      reader_.release_batch();
      if (failed.happened()) return failed.failure();
    }
    return Done{};
  }

 private:
  // Hands batch n (and the one after it, when there is one) to the reader.
  void fetch(std::size_t n) {
    const Batch batch = plan_.batches[n];
    const std::span<const ChunkMeta> chunks(plan_.chunks.data() + batch.begin,
                                            batch.end - batch.begin);
    std::optional<std::span<const ChunkMeta>> next;
    if (n + 1 < plan_.batches.size()) {
      const Batch after = plan_.batches[n + 1];
      next.emplace(plan_.chunks.data() + after.begin, after.end - after.begin);
    }
    reader_.fetch(chunks, next, profile_);
  }

  // Owner-computes passes run in parallel steps of tasks: reading and bucketing a chunk into
  // its slot, or multiplying one block of a bucketed batch. Pipelined, step n reads batch n into
  // one set of slots while it multiplies batch n - 1 out of the other: the reading tasks come
  // first and the multiplying ones fill the threads around them, and each batch costs one wait
  // for all threads. Otherwise each batch is read in one step and multiplied in the next. Either
  // way every output block receives its batches in order and, within a batch, its chunks in
  // order.
  Result<Done> run_owner_computes() {
    std::size_t longest = 0;
    for (const Batch& batch : plan_.batches) longest = std::max(longest, batch.end - batch.begin);
    std::vector<Bucketed> slots[2];
    slots[0].resize(longest);
    if (plan_.pipelined && plan_.batches.size() > 1) slots[1].resize(longest);
    const std::size_t batches = plan_.batches.size();
    const auto step = [&](std::optional<Batch> reading, std::vector<Bucketed>& read_slots,
                          std::optional<Batch> multiplying,
                          const std::vector<Bucketed>& multiply_slots) -> Result<Done> {
      FirstFailure failed;
      unlocked_([&](const std::atomic<bool>& stop) {
        pool_.install([&] {
          owner_computes_step(reading, read_slots, multiplying, multiply_slots, failed, stop);
        });
      });
      if (reading) reader_.release_batch();
      if (failed.happened()) return failed.failure();
      return Done{};
    };
    for (std::size_t n = 0; n < batches; ++n) {
      fetch(n);
      if (!plan_.pipelined) {
        if (auto done = step(plan_.batches[n], slots[0], std::nullopt, slots[0]); !done) {
          return done;
        }
        if (auto done = step(std::nullopt, slots[0], plan_.batches[n], slots[0]); !done) {
          return done;
        }
        continue;
      }
      const std::optional<Batch> previous =
          n > 0 ? std::optional<Batch>(plan_.batches[n - 1]) : std::nullopt;
      if (auto done = step(plan_.batches[n], slots[n % 2], previous, slots[(n + 1) % 2]); !done) {
        return done;
      }
    }
    if (plan_.pipelined && batches > 0) {
      return step(std::nullopt, slots[0], plan_.batches[batches - 1], slots[(batches - 1) % 2]);
    }
    return Done{};
  }

  Result<Chunk> read(JobReader& job, std::size_t position, const ChunkMeta& meta) {
    ScopedTimer timer(profile_, profile_.read_ns);
    Result<Chunk> chunk = job.read(position, meta, profile_);
    if (!chunk) return chunk;
    if (auto checked =
            check_chunk_structure(chunk.value(), meta, product_.layout, plan_.matrix_name);
        !checked) {
      return checked.failure();
    }
    return chunk;
  }

  void owned_batch(Batch batch, FirstFailure& failed, const std::atomic<bool>& stop) {
    const std::size_t count = batch.end - batch.begin;
    run_jobs(
        pool_, count, failed, stop, [&] { return reader_.open_job(); },
        [&](JobReader& job, std::size_t i) {
          const std::size_t position = batch.begin + i;
          Result<Chunk> chunk = read(job, i, plan_.chunks[position]);
          if (!chunk) {
            failed.record(chunk.failure());
            return;
          }
          WorkerRecords& records = worker_records();
          {
            ScopedTimer timer(profile_, profile_.bucket_ns);
            bucket(chunk.value(), plan_.blocks, rules_, records.scratch, records.own);
          }
          ScopedTimer timer(profile_, profile_.multiply_ns);
          apply_watched(records.own, 0, records.own.size(), plan_.ranges[position], stop);
        });
  }

  // Reads and buckets `reading` into `read_slots` and multiplies `multiplying` out of
  // `multiply_slots` (either may be absent), as tasks taken from one counter: the batch's chunks
  // first, then the blocks. A job opens its reader, and its read transaction, at its first chunk.
  void owner_computes_step(std::optional<Batch> reading, std::vector<Bucketed>& read_slots,
                           std::optional<Batch> multiplying,
                           const std::vector<Bucketed>& multiply_slots, FirstFailure& failed,
                           const std::atomic<bool>& stop) {
    const std::size_t reads = reading ? reading->end - reading->begin : 0;
    const std::size_t blocks = multiplying ? plan_.blocks.count : 0;
    const std::size_t tasks = reads + blocks;
    if (tasks == 0) return;
    std::atomic<std::size_t> next{0};
    std::atomic<bool> thrown{false};
    const std::size_t jobs = std::min<std::size_t>(pool_.workers(), tasks);
    pool_.for_each(0, jobs, [&](std::size_t) {
      try {
        std::unique_ptr<JobReader> job;
        std::optional<GroupGuard> group;
        for (std::size_t i = next.fetch_add(1, std::memory_order_relaxed); i < tasks;
             i = next.fetch_add(1, std::memory_order_relaxed)) {
          if (failed.happened() || thrown.load(std::memory_order_relaxed) ||
              stop.load(std::memory_order_relaxed)) {
            return;
          }
          if (i < reads) {
            if (!job) {
              job = reader_.open_job();
              Result<Done> begun = job->begin_group();
              if (!begun) {
                failed.record(begun.failure());
                return;
              }
              group.emplace(*job);
            }
            Result<Chunk> chunk = read(*job, i, plan_.chunks[reading->begin + i]);
            if (!chunk) {
              failed.record(chunk.failure());
              return;
            }
            ScopedTimer timer(profile_, profile_.bucket_ns);
            bucket(chunk.value(), plan_.blocks, rules_, worker_records().scratch, read_slots[i]);
          } else {
            const std::size_t b = i - reads;
            const std::size_t count = multiplying->end - multiplying->begin;
            ScopedTimer timer(profile_, profile_.multiply_ns);
            for (std::size_t c = 0; c < count; ++c) {
              const Bucketed& slot = multiply_slots[c];
              apply_watched(slot, slot.starts[b], slot.starts[b + 1], plan_.ranges[b], stop);
            }
          }
        }
      } catch (...) {
        thrown.store(true, std::memory_order_relaxed);
        throw;
      }
    });
  }

  // apply_entries over [begin, end) in slices of about kMultiplyAddsPerStopCheck
  // multiply-adds, reading the stop flag before each: one chunk with a wide dense input can
  // take seconds. The entries are applied in the same order either way.
  void apply_watched(const Bucketed& entries, std::size_t begin, std::size_t end, RowRange owned,
                     const std::atomic<bool>& stop) {
    const std::size_t step =
        std::max<std::size_t>(1, kMultiplyAddsPerStopCheck / std::max<std::size_t>(product_.k, 1));
    for (std::size_t lo = begin; lo < end; lo += std::min(step, end - lo)) {
      if (stop.load(std::memory_order_relaxed)) return;
      apply_entries(product_, entries, lo, std::min(end, lo + step), owned);
    }
  }

  threads::Pool& pool_;
  ChunkReader& reader_;
  const RunUnlocked& unlocked_;
  const Product& product_;
  const EntryRules rules_;
  Plan& plan_;
  Profile& profile_;
};

Result<Done> check_arguments(const PassInput& in, Mode& mode) {
  if (in.col_remap.size() != in.n_cols) {
    return Failure::invalid_input("col_remap has " + std::to_string(in.col_remap.size()) +
                                  " entries, matrix has " + std::to_string(in.n_cols) + " columns");
  }
  if (in.row_map && in.row_map->size() != in.n_rows) {
    return Failure::invalid_input("row_map has " + std::to_string(in.row_map->size()) +
                                  " entries, matrix has " + std::to_string(in.n_rows) + " rows");
  }
  const bool tfidf = in.cell_depth && in.idf && !in.cell_depth->empty();
  if (tfidf && (in.cell_depth->size() != in.n_rows || in.idf->size() != in.n_cols)) {
    return Failure::invalid_input("cell_depth / idf length mismatch");
  }
  if (in.mode == "xb") {
    mode = Mode::kXb;
  } else if (in.mode == "xty") {
    mode = Mode::kXty;
  } else {
    return Failure::invalid_input("mode must be 'xb' or 'xty', got " + quote_escaped(in.mode));
  }
  const std::uint64_t n_out = in.n_out_rows.value_or(in.n_rows);
  const std::uint64_t expected = mode == Mode::kXb ? in.n_selected : n_out;
  if (in.dense_rows != expected) {
    return Failure::invalid_input("dense has " + std::to_string(in.dense_rows) +
                                  " rows, expected " + std::to_string(expected));
  }
  return Done{};
}

std::uint64_t stored_entries(std::span<const ChunkMeta> chunks) {
  std::uint64_t total = 0;
  for (const ChunkMeta& chunk : chunks) {
    const auto weight = static_cast<std::uint64_t>(std::max<std::int64_t>(chunk.n_nonzero, 0));
    total = weight > UINT64_MAX - total ? UINT64_MAX : total + weight;
  }
  return total;
}

}  // namespace

Result<PassOutput> pass_impl(PassInput& in, ChunkReader& reader, const RunUnlocked& unlocked) {
  const bool csr = in.layout == Layout::kCsr;
  if (auto checked =
          check_chunk_list(in.chunks, csr ? in.n_rows : in.n_cols, in.layout, in.matrix_name);
      !checked) {
    return checked.failure();
  }
  Mode mode{};
  if (auto checked = check_arguments(in, mode); !checked) return checked.failure();
  const std::uint64_t n_out = in.n_out_rows.value_or(in.n_rows);

  auto pool_or = threads::Pool::create(in.n_threads);
  if (!pool_or) return Failure::invalid_input(pool_or.failure().message);
  threads::Pool& pool = *pool_or.value();
  const std::uint64_t threads = pool.workers();

  // The keep mask (a byte per major line) and the kept-line prefix counts (eight bytes per
  // line) are sized by the matrix's declared dimensions.
  const std::uint64_t lines =
      in.n_rows > UINT64_MAX - in.n_cols ? UINT64_MAX : in.n_rows + in.n_cols;
  ensure_memory(saturated_product({lines, sizeof(std::uint64_t) + 1}),
                "the pass's tables for " + std::to_string(in.n_rows) + " rows and " +
                    std::to_string(in.n_cols) + " columns");
  const std::uint64_t minor_size = csr ? in.n_cols : in.n_rows;
  const std::uint64_t major_size = csr ? in.n_rows : in.n_cols;
  Profile profile;
  profile.enabled = profile_requested();

  std::optional<std::span<const std::int32_t>> row_map;
  if (in.row_map) row_map.emplace(*in.row_map);
  const std::optional<std::span<const std::int32_t>> col_remap(in.col_remap);
  Plan plan{strategy_for(mode, in.layout),
            block_rows(minor_size, in.k, threads, in.block_rows),
            keep_mask(csr ? row_map : col_remap, major_size),
            {},
            {},
            {},
            in.matrix_name};
  plan.chunks = filter_chunks(in.chunks, plan.mask);

  const std::uint64_t wall_start = now_ns();
  const std::uint64_t entries = stored_entries(plan.chunks);
  const std::uint64_t out_rows = mode == Mode::kXb ? n_out : in.n_selected;
  // The output's rows are the caller's count (n_out_rows or n_selected), not the data's.
  ensure_memory(saturated_product({out_rows, in.k, sizeof(double)}),
                "the pass's output of " + std::to_string(out_rows) + " rows x " +
                    std::to_string(in.k) + " columns (float64)");
  PassOutput output{std::vector<double>(out_rows * in.k, 0.0), out_rows, in.k};
  if (n_out == 0 || in.n_selected == 0 || output.values.empty()) return output;

  const auto cnt_minor = kept_prefix(csr ? col_remap : row_map, minor_size);
  const auto cnt_major = kept_prefix(csr ? row_map : col_remap, major_size);
  const std::uint64_t budget = entry_budget(in.batch_bytes, entries);
  if (plan.strategy == Strategy::kOwnerComputes) {
    plan.ranges = block_partition(cnt_minor, plan.blocks);
    // Batches of a multiple of one chunk per thread keep every thread reading. When half the
    // budget holds such a batch, two batches are bucketed at a time (one read while the other
    // is multiplied) with half the budget each; otherwise one at a time, with all of it (fewer
    // batches matter more than the overlap: each batch reads and writes the whole output).
    const std::uint64_t half = std::max<std::uint64_t>(budget / 2, 1);
    plan.batches = split_even_batches(plan.chunks, half, threads);
    plan.pipelined = std::all_of(plan.batches.begin(), plan.batches.end(), [&](Batch batch) {
      std::uint64_t weight = 0;
      for (std::size_t i = batch.begin; i < batch.end; ++i) {
        weight += static_cast<std::uint64_t>(std::max<std::int64_t>(plan.chunks[i].n_nonzero, 0));
      }
      return weight <= half;
    });
    if (!plan.pipelined) plan.batches = split_even_batches(plan.chunks, budget, threads);
  } else {
    plan.ranges = chunk_partition(cnt_major, plan.chunks, out_rows);
    if (reader.handed_over()) {
      plan.batches = split_batches(plan.chunks, budget, threads);
    } else if (!plan.chunks.empty()) {
      plan.batches = {Batch{0, plan.chunks.size()}};
    }
  }

  std::optional<Tfidf> tfidf;
  if (in.cell_depth && in.idf && !in.cell_depth->empty()) {
    tfidf.emplace(Tfidf{std::move(*in.cell_depth), std::move(*in.idf), in.scale});
  }
  const Product product{in.layout,
                        mode,
                        in.n_rows,
                        in.n_cols,
                        in.col_remap,
                        in.row_map ? &*in.row_map : nullptr,
                        tfidf ? &*tfidf : nullptr,
                        in.dense,
                        static_cast<std::size_t>(in.dense_rows),
                        static_cast<std::size_t>(in.k),
                        output.values.data(),
                        static_cast<std::size_t>(out_rows)};

  Executor executor(pool, reader, unlocked, product, plan, profile);
  if (auto done = executor.run(); !done) return done.failure();

  if (profile.enabled) {
    const double wall = static_cast<double>(now_ns() - wall_start) * 1e-9;
    const std::string label = std::string(mode == Mode::kXb ? "xb" : "xty") +
                              (plan.strategy == Strategy::kOwned ? " owned" : " owner-computes") +
                              (reader.handed_over() ? ", chunks handed over" : "");
    const std::string line = profile_line(label, wall, threads, profile, entries);
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  }
  return output;
}

}  // namespace morva::svd_pass
