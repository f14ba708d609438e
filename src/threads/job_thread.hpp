// The job thread of released execution: one job run inside a pool built for it, on a thread of
// its own, with a stop flag the job reads and an outcome carried back to the thread that waits.
// Pure C++: the Python-facing half (lock release, signal checks, raising) is
// module/released.hpp.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "threads/pool.hpp"

namespace morva::threads {

// A job of released execution: it reads `stop` at regular points and returns early once it is
// set. It must not touch Python objects.
using ReleasedJob = std::function<void(Pool&, const std::atomic<bool>& stop)>;

// What the job thread reports.
struct JobOutcome {
  enum class Kind { kDone, kFailure, kNoMemory };
  Kind kind = Kind::kDone;
  std::string text;  // for kFailure: the pool's or the job's failure text
};

// Text of a JobOutcome when the job thread ended without sending one (an exception other than
// InternalFailure or std::bad_alloc escaped the job).
inline constexpr const char* kNoResultText = "the worker thread ended without a result";

// Runs job(pool, stop) inside `pool` (pool.install) on a thread started by the constructor; the
// thread shuts the pool down once it has reported. Nothing escapes the job thread: an
// InternalFailure becomes kFailure with its text (kUntoldFailureText when empty), std::bad_alloc
// kNoMemory, anything else no outcome at all.
class JobThread {
 public:
  // Starts the job thread. Throws InternalFailure("failed to spawn thread: ...") when the system
  // refuses the thread; the pool is shut down by then. `job` must outlive this object.
  JobThread(std::unique_ptr<Pool> pool, const ReleasedJob& job);
  // Asks the job to stop and joins the thread if it is still running.
  ~JobThread();
  JobThread(const JobThread&) = delete;
  JobThread& operator=(const JobThread&) = delete;

  // Waits up to `timeout` for the outcome; nullopt while the job still runs. An outcome comes
  // once, with the thread joined; a thread that ended without sending one gives kFailure with
  // kNoResultText.
  std::optional<JobOutcome> wait_for(std::chrono::milliseconds timeout);

  // Sets the stop flag that the job reads.
  void request_stop() { stop_.store(true, std::memory_order_release); }

 private:
  class Channel;

  static void run(std::unique_ptr<Pool>& pool, Channel& channel, const ReleasedJob& job,
                  const std::atomic<bool>& stop) noexcept;

  std::unique_ptr<Pool> pool_;  // reset by the job thread once it has reported
  std::unique_ptr<Channel> channel_;
  std::atomic<bool> stop_{false};
  std::thread thread_;  // last: started once everything it uses exists
};

}  // namespace morva::threads
