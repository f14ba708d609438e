#include "module/released.hpp"

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "common/errors.hpp"
#include "module/boundary.hpp"
#include "module/fetched_exception.hpp"
#include "module/interpreter_lock.hpp"

namespace morva::module {
namespace {

using threads::JobOutcome;
using threads::JobThread;

constexpr auto kSignalCheckInterval = std::chrono::milliseconds(100);

// Holds the lock again for its lifetime, inside a with_lock_released region. The retake is in
// the constructor, where the interpreter's forced unwind at exit may start: see
// module/interpreter_lock.hpp.
class LockRetaken {
 public:
  explicit LockRetaken(PyThreadState* state) { retake_lock(state); }
  ~LockRetaken() { PyEval_SaveThread(); }
  LockRetaken(const LockRetaken&) = delete;
  LockRetaken& operator=(const LockRetaken&) = delete;
};

// The calling thread's wait: 100 ms slices, checking signals between them until one raises.
// The forced unwind may start in LockRetaken; nothing here is noexcept or swallows it.
JobOutcome wait_for_outcome(JobThread& job_thread, PyThreadState* state,
                            FetchedException& pending) {
  while (true) {
    if (std::optional<JobOutcome> outcome = job_thread.wait_for(kSignalCheckInterval)) {
      return std::move(*outcome);
    }
    if (!pending.empty()) continue;
    LockRetaken held(state);
    if (PyErr_CheckSignals() != 0) {
      pending.take_raised();
      job_thread.request_stop();
    }
  }
}

// The same wait for a watched thread.
void wait_for_work(threads::WatchedThread& thread, PyThreadState* state,
                   FetchedException& pending) {
  while (!thread.wait_for(kSignalCheckInterval)) {
    if (!pending.empty()) continue;
    LockRetaken held(state);
    if (PyErr_CheckSignals() != 0) {
      pending.take_raised();
      thread.request_stop();
    }
  }
}

}  // namespace

void run_watched(const threads::WatchedWork& work) {
  FetchedException pending;  // declared first: destroyed after the lock is retaken
  std::exception_ptr error;
  PyThreadState* const state = PyThreadState_Get();
  with_lock_released([&] {
    // Unwinding out of here (a thread that cannot be started) retakes the lock.
    threads::WatchedThread thread(work);
    wait_for_work(thread, state, pending);
    error = thread.error();
  });
  if (!pending.empty()) {
    pending.restore();
    throw PythonErrorSet{};
  }
  if (error) std::rethrow_exception(error);
}

bool run_released(std::string_view name, std::uint64_t n, const threads::ReleasedJob& job) {
  FetchedException pending;  // declared first: destroyed after the lock is retaken
  JobOutcome outcome;
  PyThreadState* const state = PyThreadState_Get();
  with_lock_released([&] {
    auto built = threads::Pool::create(n);
    if (!built) {
      outcome = {JobOutcome::Kind::kFailure, built.failure().message};
      return;
    }
    // Unwinding out of here (a thread that cannot be started) shuts the pool down, then
    // retakes the lock.
    JobThread job_thread(std::move(built).value(), job);
    outcome = wait_for_outcome(job_thread, state, pending);
  });

  if (!pending.empty()) {
    pending.restore();
    return false;
  }
  switch (outcome.kind) {
    case JobOutcome::Kind::kDone:
      return true;
    case JobOutcome::Kind::kNoMemory:
      PyErr_NoMemory();
      return false;
    case JobOutcome::Kind::kFailure:
      break;
  }
  set_message(PyExc_RuntimeError, std::string(name) + ": " + outcome.text);
  return false;
}

}  // namespace morva::module
