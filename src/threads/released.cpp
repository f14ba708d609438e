#include "threads/released.hpp"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "module/errors.hpp"
#include "module/interpreter_lock.hpp"
#include "threads/os_error.hpp"

namespace morva::threads {
namespace {

constexpr auto kSignalCheckInterval = std::chrono::milliseconds(100);
constexpr const char* kNoResultText = "the worker thread ended without a result";
constexpr const char* kUntoldFailureText = "internal failure without a message";

// Holds the lock again for its lifetime, inside a with_lock_released region. The retake is in
// the constructor, where the interpreter's forced unwind at exit may start: see
// module/interpreter_lock.hpp.
class LockRetaken {
 public:
  explicit LockRetaken(PyThreadState* state) { py::retake_lock(state); }
  ~LockRetaken() { PyEval_SaveThread(); }
  LockRetaken(const LockRetaken&) = delete;
  LockRetaken& operator=(const LockRetaken&) = delete;
};

// An exception taken from the interpreter and owned until it is raised again. Every member
// function, the destructor included, runs with the lock held.
class PendingException {
 public:
  PendingException() = default;
  PendingException(const PendingException&) = delete;
  PendingException& operator=(const PendingException&) = delete;
  // Left alone on a thread the interpreter is ending, which no longer holds the lock.
  ~PendingException() {
    if (!py::lock_lost()) clear();
  }

  bool empty() const { return exception_ == nullptr; }

  // Takes over the exception currently raised.
  void take_raised() {
    clear();
#if PY_VERSION_HEX >= 0x030C0000
    exception_ = PyErr_GetRaisedException();
#else
    PyErr_Fetch(&exception_, &value_, &traceback_);
#endif
  }

  // Raises the exception again and gives up ownership of it.
  void raise() {
#if PY_VERSION_HEX >= 0x030C0000
    PyErr_SetRaisedException(std::exchange(exception_, nullptr));
#else
    PyErr_Restore(std::exchange(exception_, nullptr), std::exchange(value_, nullptr),
                  std::exchange(traceback_, nullptr));
#endif
  }

 private:
  void clear() {
    Py_CLEAR(exception_);
#if PY_VERSION_HEX < 0x030C0000
    Py_CLEAR(value_);
    Py_CLEAR(traceback_);
#endif
  }

  // From 3.12 on the exception object itself; before, its type, with value and traceback.
  PyObject* exception_ = nullptr;
#if PY_VERSION_HEX < 0x030C0000
  PyObject* value_ = nullptr;
  PyObject* traceback_ = nullptr;
#endif
};

// What the job thread reports.
struct Outcome {
  enum class Kind { kDone, kFailure, kNoMemory };
  Kind kind = Kind::kDone;
  std::string text;  // for kFailure
};

// Carries at most one Outcome from the job thread to the calling thread; the receiver also
// learns when the sender has gone without sending.
class OneMessageChannel {
 public:
  enum class Received { kMessage, kClosed, kTimeout };

  void send(Outcome outcome) {
    std::lock_guard lock(mutex_);
    if (!message_) message_ = std::move(outcome);
    changed_.notify_one();
  }

  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    changed_.notify_one();
  }

  Received receive_for(std::chrono::milliseconds timeout, Outcome& out) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, timeout, [this] { return message_ || closed_; })) {
      return Received::kTimeout;
    }
    if (!message_) return Received::kClosed;
    out = std::move(*message_);
    return Received::kMessage;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<Outcome> message_;
  bool closed_ = false;
};

// Closes the sending end when the job thread's function ends, however it ends.
class SenderEnd {
 public:
  explicit SenderEnd(OneMessageChannel& channel) : channel_(channel) {}
  ~SenderEnd() { channel_.close(); }
  SenderEnd(const SenderEnd&) = delete;
  SenderEnd& operator=(const SenderEnd&) = delete;

 private:
  OneMessageChannel& channel_;
};

// Joins the job thread however the caller's frame is left; on an unexpected exit it asks the
// job to stop first.
struct JoinedThread {
  std::thread thread;
  std::atomic<bool>& stop;
  ~JoinedThread() {
    if (!thread.joinable()) return;
    stop.store(true, std::memory_order_release);
    thread.join();
  }
};

// The job thread: runs the job inside the pool, reports, then shuts the pool down. Nothing
// escapes it: whatever it cannot report leaves the channel closed without a message.
void run_job_thread(std::unique_ptr<Pool>& pool, OneMessageChannel& channel,
                    const std::function<void(Pool&, const std::atomic<bool>&)>& job,
                    const std::atomic<bool>& stop) noexcept {
  SenderEnd sender(channel);
  std::optional<Outcome> outcome;
  try {
    Pool& installed = *pool;
    installed.install([&] { job(installed, stop); });
    outcome.emplace();
  } catch (const InternalFailure& failure) {
    try {
      const char* text = failure.what();
      outcome = Outcome{Outcome::Kind::kFailure, *text != '\0' ? text : kUntoldFailureText};
    } catch (const std::bad_alloc&) {
      outcome = Outcome{Outcome::Kind::kNoMemory, {}};
    }
  } catch (const std::bad_alloc&) {
    outcome = Outcome{Outcome::Kind::kNoMemory, {}};
  } catch (...) {
    // Nothing to report: the caller says the worker ended without a result.
  }
  if (outcome) {
    try {
      channel.send(std::move(*outcome));
    } catch (...) {
      // The closed channel still tells the caller that no result came.
    }
  }
  pool.reset();
}

// The calling thread's wait: 100 ms slices, checking signals between them until one raises.
Outcome wait_for_outcome(OneMessageChannel& channel, PyThreadState* state,
                         PendingException& pending, std::atomic<bool>& stop) {
  Outcome outcome;
  while (true) {
    switch (channel.receive_for(kSignalCheckInterval, outcome)) {
      case OneMessageChannel::Received::kMessage:
        return outcome;
      case OneMessageChannel::Received::kClosed:
        return {Outcome::Kind::kFailure, kNoResultText};
      case OneMessageChannel::Received::kTimeout:
        break;
    }
    if (!pending.empty()) continue;
    LockRetaken held(state);
    if (PyErr_CheckSignals() != 0) {
      pending.take_raised();
      stop.store(true, std::memory_order_release);
    }
  }
}

}  // namespace

bool run_released(std::string_view name, std::uint64_t n,
                  const std::function<void(Pool&, const std::atomic<bool>& stop)>& job) {
  std::atomic<bool> stop{false};
  PendingException pending;  // declared first: destroyed after the lock is retaken
  Outcome outcome;
  PyThreadState* const state = PyThreadState_Get();
  py::with_lock_released([&] {
    auto built = Pool::create(n);
    if (!built) {
      outcome = {Outcome::Kind::kFailure, built.failure().message};
      return;
    }
    std::unique_ptr<Pool> pool = std::move(built).value();
    OneMessageChannel channel;
    JoinedThread job_thread{{}, stop};
    try {
      job_thread.thread = std::thread(run_job_thread, std::ref(pool), std::ref(channel),
                                      std::cref(job), std::cref(stop));
    } catch (const std::system_error& error) {
      // Unwinding shuts the pool down, then retakes the lock.
      throw InternalFailure("failed to spawn thread: " + system_error_text(error));
    }
    outcome = wait_for_outcome(channel, state, pending, stop);
    job_thread.thread.join();
  });

  if (!pending.empty()) {
    pending.raise();
    return false;
  }
  switch (outcome.kind) {
    case Outcome::Kind::kDone:
      return true;
    case Outcome::Kind::kNoMemory:
      PyErr_NoMemory();
      return false;
    case Outcome::Kind::kFailure:
      break;
  }
  const std::string message = std::string(name) + ": " + outcome.text;
  PyErr_SetString(PyExc_RuntimeError, message.c_str());
  return false;
}

}  // namespace morva::threads
