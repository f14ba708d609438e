// The engine under a Pool: its worker threads, the parallel loops and installed jobs they share,
// and how idle or waiting threads find work, spin briefly and then sleep.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace morva::threads {

// Runs one chunk [lo, hi) of a loop (or, with [0, 1), an installed job) on a type-erased body.
using ChunkFn = void (*)(void* context, std::size_t lo, std::size_t hi);

class Scheduler {
 public:
  // Prepares a scheduler for `workers` threads (at least 1); start() launches them.
  explicit Scheduler(std::size_t workers);
  // Tells the workers to end and joins every one that was started.
  ~Scheduler();

  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // Launches the worker threads. Throws what std::thread throws (std::system_error when the
  // system refuses a thread); the workers started until then are joined by the destructor.
  void start();

  std::size_t workers() const { return worker_count_; }

  // True on the scheduler's own worker threads.
  bool on_worker() const;

  // Threads that work on a loop started by the caller: the workers, plus the caller if it is an
  // outside thread.
  std::size_t participants() const { return worker_count_ + (on_worker() ? 0 : 1); }

  // Runs fn over [begin, end) in chunks of at least `grain` items, on the workers and on the
  // calling thread, and returns when every chunk has finished. The first exception thrown by a
  // chunk is rethrown here after every chunk has stopped; chunks not yet begun by then are
  // skipped. While waiting, the caller works on tasks published after its own loop (its nested
  // loops among them).
  void run_loop(std::size_t begin, std::size_t end, std::size_t grain, ChunkFn fn, void* context);

  // Runs fn(context, 0, 1) on a worker and waits for it without taking part; runs it inline
  // when called on a worker. Rethrows what fn throws.
  void run_job(ChunkFn fn, void* context);

 private:
  struct Task;
  struct Sleeper;

  void worker_main(std::size_t index);
  bool try_start_spinning();
  void stop_spinning();
  void publish(Task& task);
  void unlist(Task& task);
  Task* acquire(std::uint64_t newer_than);
  void work_on(Task& task);
  void help(Task& task);
  void wait_for(Task& task, Sleeper& self, bool can_help);
  void enter_sleep(Sleeper& sleeper);
  void leave_sleep(Sleeper& sleeper);
  void remove_sleeper(Sleeper& sleeper);  // with sleepers_mutex_ held
  void wake(std::size_t count);

  const std::size_t worker_count_;
  const std::size_t max_idle_spinners_;
  std::unique_ptr<Sleeper[]> worker_sleepers_;
  std::vector<std::thread> threads_;

  // Open tasks: loops newest first, jobs oldest first. Guarded by tasks_mutex_.
  std::mutex tasks_mutex_;
  Task* newest_loop_ = nullptr;
  Task* oldest_job_ = nullptr;
  Task* newest_job_ = nullptr;
  std::uint64_t next_seq_ = 1;

  // Lock-free hints for spinning threads, written under tasks_mutex_.
  alignas(64) std::atomic<std::uint64_t> newest_loop_seq_{0};
  std::atomic<std::uint64_t> newest_job_seq_{0};

  // Parked threads that may be woken for new work, top = most recently parked.
  alignas(64) std::mutex sleepers_mutex_;
  Sleeper* sleepers_top_ = nullptr;
  std::atomic<std::size_t> sleeping_{0};
  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> idle_spinners_{0};
};

}  // namespace morva::threads
