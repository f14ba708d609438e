#include "threads/scheduler.hpp"

#include <sched.h>

#include <algorithm>
#include <exception>

#include "threads/count.hpp"
#include "threads/parker.hpp"
#include "threads/thread_name.hpp"

namespace morva::threads {
namespace {

// The scheduler whose worker runs on this thread, if any: it tells a worker from an outside
// thread (an installed job runs inline on a worker; an outside caller also takes part in its
// loops). Identity only, never shared state.
thread_local const Scheduler* current_scheduler = nullptr;

// A loop is cut into about this many chunks per participant, so a thread that is slowed down
// (by the system or by heavier items) leaves its share to the others.
constexpr std::size_t kChunksPerParticipant = 8;

// A thread that starts or joins a loop with chunks left wakes at most this many sleepers;
// those that find work left do the same. The wake-ups spread as a tree and stop once no
// chunks are left, so a short loop wakes few of a large pool's workers.
constexpr std::size_t kWakeFanout = 2;

// After finishing work a thread first spins (cheap to resume, keeps the next loop's start
// latency low), then yields to other runnable threads, then sleeps.
constexpr unsigned kPauseRounds = 64;
constexpr unsigned kSpinRounds = kPauseRounds + 256;

// Tells the core that this is a spin-wait loop (frees pipeline resources for a sibling
// hyperthread); a plain no-op where the architecture has no such hint.
inline void spin_hint() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__) || defined(__arm__)
  asm volatile("yield");
#endif
}

void spin(unsigned round) {
  if (round < kPauseRounds) {
    for (int i = 0; i < 32; ++i) spin_hint();
  } else {
    sched_yield();
  }
}

std::size_t ceil_div(std::size_t a, std::size_t b) { return a / b + (a % b != 0); }

}  // namespace

// Why no thread waits forever.
//
// 1. Every loop can be finished by its starter alone: run_loop claims chunks itself until none
//    are left (work_on) before it waits, and a chunk is claimed by exactly one thread. Helpers
//    only make it faster. An installed job needs one worker, and a worker that is not inside a
//    chunk takes listed tasks, jobs included.
// 2. Waiting only points to newer tasks. A thread waits for task T only while it holds no
//    chunk of anything older above that wait, because a waiting starter takes only tasks
//    published after T (acquire(task.seq)); and a chunk that starts a nested loop publishes a
//    task newer than the one the chunk belongs to. So "T waits for a chunk whose thread waits
//    for U" always has U newer than T: no chain of waits closes into a circle, and the newest
//    task in a chain has a thread running its chunks.
// 3. No wake-up is lost. A thread about to sleep arms its parker (prepare), registers, then
//    looks again (seq_cst) for the thing it waits for; a publisher stores the new seq (seq_cst),
//    then reads sleeping_ (seq_cst) and wakes. One of the two sees the other's write, so either
//    the sleeper cancels or it is unparked, and an unpark that comes before wait() is kept.
//    The last chunk to finish unparks its starter the same way.
//
// A worked example, 2 workers W0 and W1 and an outside caller C. C starts loop A (seq 1, four
// chunks A0..A3), claims A0 and wakes both workers; W0 takes A1, W1 takes A2. Inside A2, W1
// starts a nested loop B (seq 2, chunks B0..B2), claims B0 and wakes. W0 finishes A1, and
// acquire(0) gives it the newest loop, B: it claims B1. C finishes A0, claims A3 (the last
// chunk, so A is unlisted) and finishes it. A is still unfinished (A2 holds W1), so C waits
// with acquire(1): B is newer, and C claims B2. B's three chunks finish on three threads;
// W1's wait for B ends, A2 returns, A's count reaches 0 and C's wait ends. Had W1, waiting
// for B, been free to take a chunk of the older A (had A had chunks left), the end of B's wait
// would hang on that unrelated chunk, and every such chunk could stack another wait on W1.

// One parallel loop or one installed job. It lives in the frame of the thread that started it,
// which returns only after every chunk has finished and every helper has let go of it.
struct Scheduler::Task {
  // Fixed before the task is published.
  bool job = false;
  std::size_t begin = 0;
  std::size_t end = 0;
  std::size_t chunk = 1;
  std::size_t chunks = 0;
  ChunkFn fn = nullptr;
  void* context = nullptr;
  Parker* starter = nullptr;  // woken when the last chunk finishes

  // Chunks are claimed by index; unfinished counts down as they finish (or are skipped).
  alignas(64) std::atomic<std::size_t> next_chunk{0};
  alignas(64) std::atomic<std::size_t> unfinished{0};
  std::atomic<std::uint32_t> helpers{0};  // threads other than the starter holding the task
  std::atomic<bool> failed{false};
  std::exception_ptr failure;  // written once, by the thread that set `failed`

  // Guarded by tasks_mutex_.
  std::uint64_t seq = 0;  // publication order
  Task* older = nullptr;
  Task* newer = nullptr;
  bool listed = false;
};

// A thread that may be parked: idle workers, and starters waiting for their loop or job.
struct Scheduler::Sleeper {
  Parker parker;
  // Guarded by sleepers_mutex_.
  Sleeper* below = nullptr;
  Sleeper* above = nullptr;
  bool registered = false;
};

Scheduler::Scheduler(std::size_t workers)
    : worker_count_(std::max<std::size_t>(workers, 1)),
      max_idle_spinners_(std::min<std::size_t>(worker_count_, affinity_cpu_count().value_or(1))),
      worker_sleepers_(std::make_unique<Sleeper[]>(worker_count_)) {}

Scheduler::~Scheduler() {
  stopping_.store(true, std::memory_order_seq_cst);
  {
    // Only idle workers can be parked now (no loop or job is running), and their parkers live
    // as long as the scheduler, so they can be woken after the registry is emptied; that keeps
    // the registry's lock free for the workers as they leave.
    std::lock_guard lock(sleepers_mutex_);
    while (sleepers_top_ != nullptr) remove_sleeper(*sleepers_top_);
  }
  for (std::size_t i = 0; i < threads_.size(); ++i) worker_sleepers_[i].parker.unpark();
  for (auto& thread : threads_) thread.join();
}

void Scheduler::start() {
  threads_.reserve(worker_count_);
  for (std::size_t i = 0; i < worker_count_; ++i) {
    threads_.emplace_back([this, i] { worker_main(i); });
  }
}

bool Scheduler::on_worker() const { return current_scheduler == this; }

void Scheduler::run_loop(std::size_t begin, std::size_t end, std::size_t grain, ChunkFn fn,
                         void* context) {
  if (begin >= end) return;
  const std::size_t n = end - begin;
  const std::size_t helpers_possible = participants() - 1;
  const std::size_t chunk = std::max<std::size_t>(
      {grain, 1, ceil_div(n, (helpers_possible + 1) * kChunksPerParticipant)});
  if (helpers_possible == 0 || chunk >= n) {
    fn(context, begin, end);
    return;
  }

  Task task;
  task.begin = begin;
  task.end = end;
  task.chunk = chunk;
  task.chunks = ceil_div(n, chunk);
  task.fn = fn;
  task.context = context;
  task.unfinished.store(task.chunks, std::memory_order_relaxed);
  Sleeper self;
  task.starter = &self.parker;

  publish(task);
  wake(std::min({task.chunks - 1, helpers_possible, kWakeFanout}));
  work_on(task);
  wait_for(task, self, true);
  if (task.failure) std::rethrow_exception(task.failure);
}

void Scheduler::run_job(ChunkFn fn, void* context) {
  if (on_worker()) {
    fn(context, 0, 1);
    return;
  }
  Task task;
  task.job = true;
  task.begin = 0;
  task.end = 1;
  task.chunks = 1;
  task.fn = fn;
  task.context = context;
  task.unfinished.store(1, std::memory_order_relaxed);
  Sleeper self;
  task.starter = &self.parker;

  publish(task);
  wake(1);
  wait_for(task, self, false);
  if (task.failure) std::rethrow_exception(task.failure);
}

void Scheduler::worker_main(std::size_t index) {
  name_this_thread(kWorkerThreadName);
  current_scheduler = this;
  Sleeper& self = worker_sleepers_[index];
  // A fresh worker sleeps at once: a large pool must not spin before there is work.
  bool spinning = false;
  unsigned round = kSpinRounds;
  while (true) {
    if (Task* task = acquire(0)) {
      if (spinning) stop_spinning();
      help(*task);
      spinning = try_start_spinning();
      round = spinning ? 0 : kSpinRounds;
      continue;
    }
    if (stopping_.load(std::memory_order_acquire)) break;
    if (round < kSpinRounds) {
      spin(round++);
      continue;
    }
    if (spinning) {
      stop_spinning();
      spinning = false;
    }
    self.parker.prepare();
    enter_sleep(self);
    const bool ready = stopping_.load(std::memory_order_seq_cst) ||
                       newest_loop_seq_.load(std::memory_order_seq_cst) != 0 ||
                       newest_job_seq_.load(std::memory_order_seq_cst) != 0;
    if (ready) {
      self.parker.cancel();
    } else {
      self.parker.wait();
    }
    leave_sleep(self);
  }
  if (spinning) stop_spinning();
}

// Idle workers spin only while fewer of them than CPUs do: with more workers than CPUs, the
// rest would take CPU time from the threads that have work.
bool Scheduler::try_start_spinning() {
  if (idle_spinners_.fetch_add(1, std::memory_order_relaxed) < max_idle_spinners_) return true;
  idle_spinners_.fetch_sub(1, std::memory_order_relaxed);
  return false;
}

void Scheduler::stop_spinning() { idle_spinners_.fetch_sub(1, std::memory_order_relaxed); }

void Scheduler::publish(Task& task) {
  std::lock_guard lock(tasks_mutex_);
  task.seq = next_seq_++;
  task.listed = true;
  if (task.job) {
    task.older = newest_job_;
    if (newest_job_ != nullptr) newest_job_->newer = &task;
    newest_job_ = &task;
    if (oldest_job_ == nullptr) oldest_job_ = &task;
    newest_job_seq_.store(task.seq, std::memory_order_seq_cst);
  } else {
    task.older = newest_loop_;
    if (newest_loop_ != nullptr) newest_loop_->newer = &task;
    newest_loop_ = &task;
    newest_loop_seq_.store(task.seq, std::memory_order_seq_cst);
  }
}

// Called by the thread that claims the last chunk, so a task is listed only while it has
// unclaimed chunks (and briefly at the end).
void Scheduler::unlist(Task& task) {
  std::lock_guard lock(tasks_mutex_);
  if (!task.listed) return;
  task.listed = false;
  if (task.newer != nullptr) task.newer->older = task.older;
  if (task.older != nullptr) task.older->newer = task.newer;
  if (task.job) {
    if (newest_job_ == &task) newest_job_ = task.older;
    if (oldest_job_ == &task) oldest_job_ = task.newer;
    newest_job_seq_.store(newest_job_ != nullptr ? newest_job_->seq : 0, std::memory_order_seq_cst);
  } else {
    if (newest_loop_ == &task) newest_loop_ = task.older;
    newest_loop_seq_.store(newest_loop_ != nullptr ? newest_loop_->seq : 0,
                           std::memory_order_seq_cst);
  }
}

// Finds a listed task with unclaimed chunks and registers the caller as its helper: the newest
// loop, else the oldest job. A waiting starter passes its own loop's seq and takes only tasks
// published after it (its nested loops, or work that other threads started meanwhile): that
// bounds how deep its stack can grow, and as a task only ever waits for newer ones, waiting
// can never go round in a circle.
Scheduler::Task* Scheduler::acquire(std::uint64_t newer_than) {
  const bool loop_hint = newest_loop_seq_.load(std::memory_order_acquire) > newer_than;
  const bool job_hint = newest_job_seq_.load(std::memory_order_acquire) > newer_than;
  if (!loop_hint && !job_hint) return nullptr;
  std::lock_guard lock(tasks_mutex_);
  for (Task* task = newest_loop_; task != nullptr && task->seq > newer_than; task = task->older) {
    if (task->next_chunk.load(std::memory_order_relaxed) < task->chunks) {
      task->helpers.fetch_add(1, std::memory_order_relaxed);
      return task;
    }
  }
  for (Task* task = oldest_job_; task != nullptr; task = task->newer) {
    if (task->seq > newer_than && task->next_chunk.load(std::memory_order_relaxed) < task->chunks) {
      task->helpers.fetch_add(1, std::memory_order_relaxed);
      return task;
    }
  }
  return nullptr;
}

void Scheduler::work_on(Task& task) {
  while (true) {
    const std::size_t index = task.next_chunk.fetch_add(1, std::memory_order_relaxed);
    if (index >= task.chunks) return;
    if (index == task.chunks - 1) unlist(task);
    // Once a chunk has failed, the chunks not yet begun are only counted off.
    if (!task.failed.load(std::memory_order_relaxed)) {
      const std::size_t lo = task.begin + index * task.chunk;
      const std::size_t hi = lo + std::min(task.chunk, task.end - lo);
      try {
        task.fn(task.context, lo, hi);
      } catch (...) {
        if (!task.failed.exchange(true, std::memory_order_relaxed)) {
          task.failure = std::current_exception();
        }
      }
    }
    if (task.unfinished.fetch_sub(1, std::memory_order_acq_rel) == 1) task.starter->unpark();
  }
}

void Scheduler::help(Task& task) {
  if (!task.job) {
    const std::size_t claimed = task.next_chunk.load(std::memory_order_relaxed);
    if (claimed + 1 < task.chunks) wake(std::min(kWakeFanout, task.chunks - claimed - 1));
  }
  work_on(task);
  // The last touch of the task: its starter may return as soon as this reaches 0.
  task.helpers.fetch_sub(1, std::memory_order_release);
}

void Scheduler::wait_for(Task& task, Sleeper& self, bool can_help) {
  unsigned round = 0;
  while (task.unfinished.load(std::memory_order_acquire) != 0) {
    if (can_help) {
      if (Task* other = acquire(task.seq)) {
        help(*other);
        round = 0;
        continue;
      }
    }
    if (round < kSpinRounds) {
      spin(round++);
      continue;
    }
    self.parker.prepare();
    // Registered, a waiting starter can be woken to help with a newer task.
    if (can_help) enter_sleep(self);
    const bool ready = task.unfinished.load(std::memory_order_seq_cst) == 0 ||
                       (can_help && (newest_loop_seq_.load(std::memory_order_seq_cst) > task.seq ||
                                     newest_job_seq_.load(std::memory_order_seq_cst) > task.seq));
    if (ready) {
      self.parker.cancel();
    } else {
      self.parker.wait();
    }
    if (can_help) leave_sleep(self);
  }
  for (unsigned spins = 0; task.helpers.load(std::memory_order_acquire) != 0;) {
    spin(spins < kPauseRounds ? spins++ : kPauseRounds);
  }
}

void Scheduler::enter_sleep(Sleeper& sleeper) {
  std::lock_guard lock(sleepers_mutex_);
  sleeper.below = sleepers_top_;
  sleeper.above = nullptr;
  if (sleepers_top_ != nullptr) sleepers_top_->above = &sleeper;
  sleepers_top_ = &sleeper;
  sleeper.registered = true;
  sleeping_.fetch_add(1, std::memory_order_seq_cst);
}

void Scheduler::leave_sleep(Sleeper& sleeper) {
  std::lock_guard lock(sleepers_mutex_);
  if (sleeper.registered) remove_sleeper(sleeper);
}

void Scheduler::remove_sleeper(Sleeper& sleeper) {
  sleeper.registered = false;
  if (sleeper.above != nullptr) sleeper.above->below = sleeper.below;
  if (sleeper.below != nullptr) sleeper.below->above = sleeper.above;
  if (sleepers_top_ == &sleeper) sleepers_top_ = sleeper.below;
  sleeping_.fetch_sub(1, std::memory_order_seq_cst);
}

// Wakes up to `count` parked threads, most recently parked first (their caches are warmest).
// Every parked thread can take a new task: idle workers take anything, and waiting starters
// are older than any task published now. The wake happens under sleepers_mutex_, and a sleeper
// leaves the registry under it too, so a sleeper's parker is never touched after it has left.
void Scheduler::wake(std::size_t count) {
  if (count == 0 || sleeping_.load(std::memory_order_seq_cst) == 0) return;
  std::lock_guard lock(sleepers_mutex_);
  while (sleepers_top_ != nullptr && count > 0) {
    Sleeper* sleeper = sleepers_top_;
    remove_sleeper(*sleeper);
    sleeper->parker.unpark();
    --count;
  }
}

}  // namespace morva::threads
