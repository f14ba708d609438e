#include "threads/pool.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <new>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "scoped_variable.hpp"

namespace morva::threads {
namespace {

// Threads of this process, as the kernel lists them.
std::size_t task_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry :
       std::filesystem::directory_iterator("/proc/self/task")) {
    ++n;
  }
  return n;
}

// A joined thread may stay listed for a moment while the kernel tears it down.
std::size_t settled_task_count(std::size_t expected) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  std::size_t n = task_count();
  while (n != expected && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    n = task_count();
  }
  return n;
}

std::unique_ptr<Pool> make_pool(std::uint64_t n) {
  auto built = Pool::create(n);
  if (!built) ADD_FAILURE() << built.failure().message;
  return built ? std::move(built).value() : nullptr;
}

std::uint64_t mix(std::uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

// Runs `action` on the calling (outside) thread, then again inside pool.install, where the
// starting thread is a worker.
template <class Action>
void from_outside_and_inside(Pool& pool, Action action) {
  {
    SCOPED_TRACE("started from an outside thread");
    action();
  }
  {
    SCOPED_TRACE("started from a worker inside install");
    pool.install(action);
  }
}

TEST(PoolCreate, HasExactlyTheWorkersAskedForAndNoneOutliveIt) {
  const std::size_t baseline = task_count();
  for (std::uint64_t n : {1, 2, 7}) {
    {
      auto pool = make_pool(n);
      ASSERT_TRUE(pool);
      EXPECT_EQ(pool->workers(), n);
      EXPECT_EQ(task_count(), baseline + n);
      pool->for_each(0, 10000, [](std::size_t) {});
    }
    EXPECT_EQ(settled_task_count(baseline), baseline) << "workers left after a pool of " << n;
  }
}

TEST(PoolCreate, ZeroTakesTheCountFromTheVariable) {
  ScopedVariable variable("MORVA_NUM_THREADS", "5");
  auto pool = make_pool(0);
  ASSERT_TRUE(pool);
  EXPECT_EQ(pool->workers(), 5u);
}

// Caps this (child) process's address space at its current size plus `headroom` bytes, so that
// the system refuses thread stacks soon after; exits 2 when the limit cannot be set.
void cap_address_space_above_current(rlim_t headroom) {
  std::ifstream statm("/proc/self/statm");
  std::uint64_t pages = 0;
  statm >> pages;
  const rlim_t limit = pages * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + headroom;
  const rlimit address_space{limit, limit};
  if (setrlimit(RLIMIT_AS, &address_space) != 0) std::exit(2);
}

// The system may or may not allow 65535 threads; either way the pool is capped and leaves
// nothing behind.
// 100,000 workers asked for in a child whose address space is capped at about 1 GB beyond its
// current size, so that the request takes a hundred or so thread stacks of the shared machine
// instead of most of its process ids. Either the pool is capped at kMaxWorkers or the refusal
// is a clean machinery failure with every started worker joined; exits 0 then.
[[noreturn]] void create_huge_pool_under_address_space_limit() {
  cap_address_space_above_current(1024u << 20);
  {
    auto built = Pool::create(100000);
    if (built) {
      if (built.value()->workers() != kMaxWorkers) std::exit(3);
    } else {
      const Failure& failure = built.failure();
      if (failure.kind != FailureKind::kMachinery) std::exit(4);
      if (failure.message.rfind("thread pool: ", 0) != 0) std::exit(5);
      if (failure.message.find("(os error ") == std::string::npos) std::exit(6);
      std::cerr << failure.message << "\n";
    }
  }
  std::exit(settled_task_count(1) == 1 ? 0 : 7);
}

TEST(PoolCreateDeathTest, HugeRequestIsCappedOrFailsCleanly) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(create_huge_pool_under_address_space_limit(), ::testing::ExitedWithCode(0), "");
}

// A limit on the address space makes the system refuse thread stacks after a few threads.
// Runs in a child process; exits 0 when the failure text was printed and no thread is left.
[[noreturn]] void create_under_address_space_limit() {
  cap_address_space_above_current(40u << 20);
  auto built = Pool::create(64);
  if (built) std::exit(3);
  std::cerr << built.failure().message << "\n";
  std::exit(settled_task_count(1) == 1 ? 0 : 4);
}

TEST(PoolCreateDeathTest, RefusedThreadGivesOsErrorTextAndJoinsStartedWorkers) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(create_under_address_space_limit(), ::testing::ExitedWithCode(0),
              "thread pool: .+ \\(os error [0-9]+\\)");
}

struct LoopCase {
  std::uint64_t workers;
  std::size_t begin, end, grain;
};

TEST(PoolForRanges, EveryItemInExactlyOneChunkOfAtLeastGrain) {
  const LoopCase cases[] = {
      {1, 0, 0, 1},     {2, 5, 5, 1},     {2, 9, 3, 1},        {2, 0, 1, 1},
      {2, 0, 10, 100},  {1, 0, 5000, 1},  {2, 0, 10007, 1},    {2, 3, 10007, 64},
      {7, 0, 10007, 1}, {7, 17, 4099, 5}, {7, 0, 100000, 999}, {3, 0, 64, 1},
  };
  for (const LoopCase& c : cases) {
    SCOPED_TRACE(::testing::Message() << "workers " << c.workers << " [" << c.begin << ", " << c.end
                                      << ") grain " << c.grain);
    auto pool = make_pool(c.workers);
    ASSERT_TRUE(pool);
    from_outside_and_inside(*pool, [&] {
      const std::size_t span = std::max(c.begin, c.end) + 8;
      std::vector<std::atomic<int>> seen(span);
      std::atomic<int> short_chunks{0};
      pool->for_ranges(c.begin, c.end, c.grain, [&](std::size_t lo, std::size_t hi) {
        if (lo >= hi || lo < c.begin || hi > c.end) {
          ADD_FAILURE() << "bad chunk [" << lo << ", " << hi << ")";
          return;
        }
        if (hi - lo < c.grain && hi != c.end) short_chunks.fetch_add(1);
        for (std::size_t i = lo; i < hi; ++i) seen[i].fetch_add(1);
      });
      EXPECT_EQ(short_chunks.load(), 0);
      for (std::size_t i = 0; i < span; ++i) {
        const int expected = (i >= c.begin && i < c.end) ? 1 : 0;
        ASSERT_EQ(seen[i].load(), expected) << "item " << i;
      }
    });
  }
}

TEST(PoolForEach, NestedLoopsCompleteAtEveryDepth) {
  constexpr std::size_t kOuter = 40, kMiddle = 30, kInner = 200;
  for (std::uint64_t workers : {1, 2, 7}) {
    SCOPED_TRACE(::testing::Message() << "workers " << workers);
    auto pool = make_pool(workers);
    ASSERT_TRUE(pool);
    from_outside_and_inside(*pool, [&] {
      std::vector<std::atomic<int>> seen(kOuter * kMiddle * kInner);
      pool->for_each(0, kOuter, [&](std::size_t a) {
        pool->for_each(0, kMiddle, [&](std::size_t b) {
          pool->for_each(0, kInner,
                         [&](std::size_t c) { seen[(a * kMiddle + b) * kInner + c].fetch_add(1); });
        });
      });
      EXPECT_TRUE(std::all_of(seen.begin(), seen.end(), [](auto& s) { return s.load() == 1; }));
    });
  }
}

TEST(PoolForEach, ConcurrentOutsideCallersShareOnePool) {
  auto pool = make_pool(3);
  ASSERT_TRUE(pool);
  constexpr std::size_t kLoops = 300, kItems = 5000;
  std::vector<std::vector<std::atomic<int>>> seen(4);
  for (auto& s : seen) s = std::vector<std::atomic<int>>(kItems);
  std::vector<std::thread> callers;
  for (std::size_t t = 0; t < seen.size(); ++t) {
    callers.emplace_back([&, t] {
      for (std::size_t loop = 0; loop < kLoops; ++loop) {
        pool->for_each(0, kItems, [&](std::size_t i) {
          if (i % 1000 == 0) {
            pool->for_each(0, 3, [](std::size_t) {});
          }
          seen[t][i].fetch_add(1, std::memory_order_relaxed);
        });
      }
    });
  }
  for (auto& caller : callers) caller.join();
  for (auto& s : seen) {
    EXPECT_TRUE(std::all_of(s.begin(), s.end(), [](auto& c) { return c.load() == kLoops; }));
  }
}

TEST(PoolInstall, RunsOnAWorkerAndReturnsTheJobsValue) {
  auto pool = make_pool(2);
  ASSERT_TRUE(pool);
  const auto caller = std::this_thread::get_id();
  const auto job_thread = pool->install([] { return std::this_thread::get_id(); });
  EXPECT_NE(job_thread, caller);
  // Installing from inside the pool runs inline, on the same worker.
  const auto nested =
      pool->install([&] { return pool->install([] { return std::this_thread::get_id(); }); });
  EXPECT_NE(nested, caller);

  int target = 1;
  int& same = pool->install([&]() -> int& { return target; });
  EXPECT_EQ(&same, &target);
  int&& moved = pool->install([&]() -> int&& { return std::move(target); });
  EXPECT_EQ(&moved, &target);
  auto owned = pool->install([] { return std::make_unique<int>(42); });
  EXPECT_EQ(*owned, 42);
  EXPECT_EQ(pool->install([&] {
    return pool->collect<int>(5000, [](std::size_t i) { return int(i); });
  })[4999],
            4999);
}

// Jobs installed from loop bodies, by outside threads and workers alike, nested in loops that
// are themselves nested: every thread that waits can still get the work it waits for done.
TEST(PoolInstall, WorksFromInsideNestedLoopBodies) {
  for (std::uint64_t workers : {1, 2, 3}) {
    SCOPED_TRACE(::testing::Message() << "workers " << workers);
    auto pool = make_pool(workers);
    ASSERT_TRUE(pool);
    std::atomic<std::size_t> visits{0};
    for (int repeat = 0; repeat < 20; ++repeat) {
      pool->for_each(0, 64, [&](std::size_t) {
        pool->for_each(0, 30, [&](std::size_t b) {
          if (b % 10 == 0) {
            pool->install(
                [&] { pool->for_each(0, 20, [&](std::size_t) { visits.fetch_add(1); }); });
          }
        });
      });
    }
    EXPECT_EQ(visits.load(), 20u * 64u * 3u * 20u);
  }
}

TEST(PoolCollect, KeepsItemOrder) {
  for (std::uint64_t workers : {1, 2, 7}) {
    auto pool = make_pool(workers);
    ASSERT_TRUE(pool);
    for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{4097}, std::size_t{100003}}) {
      SCOPED_TRACE(::testing::Message() << "workers " << workers << " n " << n);
      from_outside_and_inside(*pool, [&] {
        const auto got = pool->collect<std::uint64_t>(n, [](std::size_t i) { return mix(i); });
        ASSERT_EQ(got.size(), n);
        for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(got[i], mix(i)) << "item " << i;
        const auto text = pool->collect<std::string>(
            std::min<std::size_t>(n, 5000), [](std::size_t i) { return std::to_string(i); });
        for (std::size_t i = 0; i < text.size(); ++i) ASSERT_EQ(text[i], std::to_string(i));
      });
    }
  }
}

TEST(PoolFindFirst, EqualsTheSequentialAnswer) {
  constexpr std::size_t kEnd = 200000;
  struct Case {
    const char* name;
    std::size_t begin;
    bool (*pred)(std::size_t);
  };
  const Case cases[] = {
      {"none", 0, [](std::size_t) { return false; }},
      {"all", 0, [](std::size_t) { return true; }},
      {"all from an offset", 777, [](std::size_t) { return true; }},
      {"last only", 0, [](std::size_t i) { return i == kEnd - 1; }},
      {"sparse late", 0, [](std::size_t i) { return i > 150000 && mix(i) % 5000 == 0; }},
      {"many", 0, [](std::size_t i) { return mix(i) % 3 == 0; }},
      {"two far apart", 0, [](std::size_t i) { return i == 123457 || i == 190001; }},
  };
  for (std::uint64_t workers : {1, 2, 7}) {
    auto pool = make_pool(workers);
    ASSERT_TRUE(pool);
    for (const Case& c : cases) {
      SCOPED_TRACE(::testing::Message() << "workers " << workers << " " << c.name);
      std::optional<std::size_t> expected;
      for (std::size_t i = c.begin; i < kEnd && !expected; ++i) {
        if (c.pred(i)) expected = i;
      }
      from_outside_and_inside(
          *pool, [&] { EXPECT_EQ(pool->find_first(c.begin, kEnd, c.pred), expected); });
    }
    EXPECT_EQ(pool->find_first(5, 5, [](std::size_t) { return true; }), std::nullopt);
  }
}

// Keys with many duplicates; the second member records the original position, so a stable
// sort has exactly one correct answer.
std::vector<std::pair<std::uint32_t, std::uint32_t>> keyed_items(std::size_t n,
                                                                 std::uint32_t distinct) {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> items(n);
  for (std::size_t i = 0; i < n; ++i) {
    items[i] = {static_cast<std::uint32_t>(mix(i) % distinct), static_cast<std::uint32_t>(i)};
  }
  return items;
}

TEST(PoolSort, EqualsStableSortOnKeysWithDuplicates) {
  const auto by_key = [](const auto& a, const auto& b) { return a.first < b.first; };
  const std::size_t sizes[] = {0, 1, 2, 100, 4095, 4096, 4097, 65537, (1u << 20) + 3};
  for (std::uint64_t workers : {1, 2, 7}) {
    auto pool = make_pool(workers);
    ASSERT_TRUE(pool);
    for (std::size_t n : sizes) {
      for (std::uint32_t distinct : {3u, 1000u}) {
        SCOPED_TRACE(::testing::Message()
                     << "workers " << workers << " n " << n << " distinct " << distinct);
        auto expected = keyed_items(n, distinct);
        std::stable_sort(expected.begin(), expected.end(), by_key);
        from_outside_and_inside(*pool, [&] {
          auto items = keyed_items(n, distinct);
          pool->sort(std::span(items), by_key);
          ASSERT_TRUE(items == expected);
        });
      }
    }
  }
}

TEST(PoolSort, SortsItemsThatAreNotTriviallyCopyable) {
  auto pool = make_pool(3);
  ASSERT_TRUE(pool);
  std::vector<std::string> items(30000);
  for (std::size_t i = 0; i < items.size(); ++i) {
    items[i] = std::to_string(mix(i) % 50) + "/" + std::to_string(i);
  }
  // Order by the part before '/' only: equal prefixes must keep their original order.
  const auto by_prefix = [](const std::string& a, const std::string& b) {
    return a.substr(0, a.find('/')) < b.substr(0, b.find('/'));
  };
  auto expected = items;
  std::stable_sort(expected.begin(), expected.end(), by_prefix);
  pool->sort(std::span(items), by_prefix);
  EXPECT_EQ(items, expected);

  // A comparison must never see an item whose value has been moved away.
  struct Tracked {
    int key = 0;
    int position = 0;
    bool moved_from = false;
    Tracked() = default;
    Tracked(int k, int p) : key(k), position(p) {}
    Tracked(Tracked&& other) noexcept { *this = std::move(other); }
    Tracked& operator=(Tracked&& other) noexcept {
      key = other.key;
      position = other.position;
      moved_from = other.moved_from;
      other.moved_from = true;
      return *this;
    }
  };
  const auto by_tracked_key = [](const Tracked& a, const Tracked& b) {
    if (a.moved_from || b.moved_from) throw InternalFailure("compared a moved-from item");
    return a.key < b.key;
  };
  for (int repeat = 0; repeat < 20; ++repeat) {
    std::vector<Tracked> tracked;
    for (int i = 0; i < 40000; ++i) tracked.emplace_back(static_cast<int>(mix(i) % 100), i);
    pool->sort(std::span(tracked), by_tracked_key);
    for (std::size_t i = 1; i < tracked.size(); ++i) {
      ASSERT_FALSE(tracked[i].moved_from);
      ASSERT_TRUE(
          tracked[i - 1].key < tracked[i].key ||
          (tracked[i - 1].key == tracked[i].key && tracked[i - 1].position < tracked[i].position));
    }
  }

  std::vector<std::uint64_t> numbers(50000);
  for (std::size_t i = 0; i < numbers.size(); ++i) numbers[i] = mix(i);
  auto descending = numbers;
  std::sort(descending.begin(), descending.end(), std::greater<>());
  pool->sort(std::span(numbers), std::greater<>());
  EXPECT_EQ(numbers, descending);
}

// The same bytes for 1, 2 and 7 workers, on inputs past the parallel thresholds.
TEST(PoolDeterminism, ResultsIdenticalForEveryWorkerCount) {
  constexpr std::size_t kN = 300007;
  std::vector<std::vector<std::uint64_t>> collected;
  std::vector<std::vector<std::pair<std::uint32_t, std::uint32_t>>> sorted;
  std::vector<std::optional<std::size_t>> found;
  for (std::uint64_t workers : {1, 2, 7}) {
    auto pool = make_pool(workers);
    ASSERT_TRUE(pool);
    collected.push_back(pool->collect<std::uint64_t>(kN, [](std::size_t i) { return mix(i); }));
    auto items = keyed_items(kN, 97);
    pool->sort(std::span(items), [](const auto& a, const auto& b) { return a.first < b.first; });
    sorted.push_back(std::move(items));
    found.push_back(pool->find_first(0, kN, [](std::size_t i) { return mix(i) % 40000 == 7; }));
  }
  for (std::size_t k = 1; k < collected.size(); ++k) {
    EXPECT_EQ(std::memcmp(collected[k].data(), collected[0].data(), kN * sizeof(std::uint64_t)), 0);
    EXPECT_EQ(std::memcmp(sorted[k].data(), sorted[0].data(), kN * sizeof(sorted[0][0])), 0);
    EXPECT_EQ(found[k], found[0]);
  }
  EXPECT_TRUE(found[0].has_value());
}

// The chunk at 0 fails once every other thread is inside a chunk of its own; those chunks then
// keep running for a while, so a failure that reached the starter before they stopped would see
// them running. Chunks that begin after the failure are "late": only a thread that was between
// chunks while the failure was being recorded can start one (and a late chunk lasts long enough
// to close that window), so at most one per thread, whereas without skipping every remaining
// chunk would start late.
template <class Failure, class Throw>
void expect_failure_after_all_tasks_stopped(Pool& pool, std::size_t threads, Throw throw_failure) {
  constexpr std::size_t kItems = 20000;
  std::atomic<bool> thrown{false};
  std::atomic<int> running{0};
  std::atomic<int> late_chunks{0};
  bool caught = false;
  try {
    pool.for_ranges(0, kItems, 1, [&](std::size_t lo, std::size_t) {
      if (lo == 0) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (running.load() < static_cast<int>(threads) - 1) {
          if (std::chrono::steady_clock::now() > deadline) {
            ADD_FAILURE() << "only " << running.load() << " other threads joined the loop";
            break;
          }
          std::this_thread::yield();
        }
        thrown.store(true);
        throw_failure();
      }
      running.fetch_add(1);
      if (thrown.load()) {
        late_chunks.fetch_add(1);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      } else {
        while (!thrown.load()) std::this_thread::yield();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      running.fetch_sub(1);
    });
  } catch (const Failure&) {
    caught = true;
    EXPECT_EQ(running.load(), 0) << "the failure arrived while tasks were still running";
  }
  EXPECT_TRUE(caught);
  EXPECT_LT(late_chunks.load(), static_cast<int>(threads))
      << "chunks not yet begun should have been skipped";
}

TEST(PoolFailure, ReachesTheStarterAfterEveryTaskStopped) {
  for (std::uint64_t workers : {2, 7}) {
    auto pool = make_pool(workers);
    ASSERT_TRUE(pool);
    for (bool inside : {false, true}) {
      SCOPED_TRACE(::testing::Message()
                   << "workers " << workers << (inside ? " inside" : " outside"));
      // An outside starter takes part in its loop; inside install the starter is a worker.
      const std::size_t threads = workers + (inside ? 0 : 1);
      auto run = [&] {
        expect_failure_after_all_tasks_stopped<InternalFailure>(
            *pool, threads, [] { throw InternalFailure("index 0 out of range for length 0"); });
        expect_failure_after_all_tasks_stopped<std::bad_alloc>(*pool, threads,
                                                               [] { throw std::bad_alloc(); });
      };
      if (inside) {
        pool->install(run);
      } else {
        run();
      }
    }
    // The pool stays usable after a failure.
    std::atomic<std::size_t> sum{0};
    pool->for_each(0, 10000, [&](std::size_t i) { sum.fetch_add(i); });
    EXPECT_EQ(sum.load(), 10000u * 9999u / 2);
  }
}

TEST(PoolFailure, CrossesNestedLoopsAndInstallWithItsText) {
  for (std::uint64_t workers : {1, 2, 7}) {
    SCOPED_TRACE(::testing::Message() << "workers " << workers);
    auto pool = make_pool(workers);
    ASSERT_TRUE(pool);
    try {
      pool->install([&] {
        pool->for_each(0, 64, [&](std::size_t a) {
          pool->for_each(0, 5000, [&](std::size_t b) {
            if (a == 37 && b == 4321) throw InternalFailure("deep failure");
          });
        });
      });
      ADD_FAILURE() << "no exception";
    } catch (const InternalFailure& failure) {
      EXPECT_STREQ(failure.what(), "deep failure");
    }
    // When several tasks fail, one of their failures arrives.
    try {
      pool->for_each(0, 50000, [](std::size_t i) {
        if (i % 997 == 0) throw InternalFailure("failed at " + std::to_string(i));
      });
      ADD_FAILURE() << "no exception";
    } catch (const InternalFailure& failure) {
      const std::string text = failure.what();
      ASSERT_EQ(text.rfind("failed at ", 0), 0u);
      EXPECT_EQ(std::stoul(text.substr(10)) % 997, 0u);
    }
    EXPECT_THROW(pool->find_first(0, 10000,
                                  [](std::size_t i) -> bool {
                                    if (i == 9000) throw std::bad_alloc();
                                    return false;
                                  }),
                 std::bad_alloc);
  }
}

}  // namespace
}  // namespace morva::threads
