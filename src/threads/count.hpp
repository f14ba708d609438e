// The thread-count rule: how a requested thread count (0 = decide) becomes a pool size, from the
// MORVA_NUM_THREADS variable, the CPU affinity mask and the control group's CPU quota.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace morva::threads {

// The environment variable that overrides the decided thread count.
inline constexpr const char* kThreadCountVariable = "MORVA_NUM_THREADS";

// Returns n if n != 0; else the value of MORVA_NUM_THREADS if parse_thread_count accepts it; else
// the CPUs this process may use (available_cpus); else 1. Reads the environment and the system
// afresh on every call; nothing is cached. Never returns 0.
std::uint64_t count(std::uint64_t n);

// Parses a thread count as the variable must spell it: an optional single '+', then one or more
// ASCII digits and nothing else, no overflow of uint64. Returns nullopt for anything else and for
// the value 0 (which would mean "decide" and so is no count at all).
std::optional<std::uint64_t> parse_thread_count(std::string_view text);

// CPUs in this process's affinity mask (sched_getaffinity); if the mask cannot be read, the
// online processors (sysconf). Nullopt if neither is known.
std::optional<std::uint64_t> affinity_cpu_count();

// The CPU limit set by this process's control groups: for every level from the process's own
// cgroup up to the mount's root, cgroup v2 "cpu.max" and cgroup v1 (controller "cpu")
// cpu.cfs_quota_us / cpu.cfs_period_us; quota / period rounded down, at least 1; the smallest
// over all levels and both versions. Nullopt when no quota is set or nothing can be read.
// `root` is the file-system root under which "proc/self/cgroup", "proc/self/mountinfo" and the
// cgroup mounts are looked up: "/" for the real system, a prepared directory in tests.
std::optional<std::uint64_t> cgroup_cpu_limit(const std::filesystem::path& root = "/");

// CPUs this process may use: affinity_cpu_count() lowered to cgroup_cpu_limit(); nullopt if the
// CPU count cannot be determined.
std::optional<std::uint64_t> available_cpus();

}  // namespace morva::threads
