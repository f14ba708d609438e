// Released execution: a job runs on a pool built for the call, on its own thread, with the
// interpreter lock released, while the calling thread watches for signals such as Ctrl-C. The
// job thread and its stop flag are threads/job_thread.hpp; this is the Python-facing half.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <string_view>

#include "threads/job_thread.hpp"
#include "threads/watched_thread.hpp"

namespace morva::module {

// Call with the interpreter lock held; returns with it held. Releases the lock, builds a pool
// with Pool::create(n), and runs job(pool, stop) inside the pool (pool.install) from a separate
// job thread. The calling thread waits in 100 ms slices; between slices it retakes the lock and
// runs the signal handlers (PyErr_CheckSignals); an exception they raise is kept pending and
// `stop` is set, after which signals are not checked again. The job must not touch Python
// objects: it returns its value through what it captures, and should read `stop` at regular
// points and return early once it is set.
//
// Returns true when the job returned. Otherwise returns false with a Python exception set, by
// precedence: the pending signal exception, as raised; RuntimeError "{name}: thread pool: ..."
// when the pool could not be built, "{name}: {text}" when an InternalFailure escaped the job,
// "{name}: the worker thread ended without a result" when the job thread sent nothing (any
// other exception escaped the job); MemoryError when std::bad_alloc escaped the job. Messages
// are kept whole, NUL bytes included. Throws InternalFailure("failed to spawn thread: ...") if
// the job thread cannot be started (the pool is shut down and the lock retaken first).
bool run_released(std::string_view name, std::uint64_t n, const threads::ReleasedJob& job);

// Call with the interpreter lock held; returns with it held. Releases the lock and runs
// work(stop) on a thread of its own (threads/watched_thread.hpp) while the calling thread
// watches for signals as run_released does: every 100 ms it runs the signal handlers, and an
// exception they raise is kept pending and `stop` is set. Once the work has ended: a pending
// signal exception is raised (PythonErrorSet thrown with it set), whatever the work did;
// otherwise what escaped the work is rethrown as it is (InternalFailure, std::bad_alloc...), so
// that the boundary maps it as if the work had run on the calling thread. For work that builds
// its own pool or releases the lock around parallel loops of its own; the work must not touch
// Python objects.
void run_watched(const threads::WatchedWork& work);

}  // namespace morva::module
