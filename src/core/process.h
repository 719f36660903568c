// Child processes started from an argument vector (never through a shell).
#pragma once

#include "core/result.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace velmora {

// Runs argv[0] (a path, or a bare name looked up on the PATH) with the arguments argv[1..], standard
// input, output and error on the null device, every other descriptor closed, in a process group of
// its own. The wait wakes as soon as the child ends; when `limit` has passed, when the child has used
// `processor_limit` of processor time of its own (user and system, all its threads; when not zero,
// looked at every 50 ms: a loaded machine that gives it little of a core slows it without stopping
// it), or when `cancel` (when given, looked at every 50 ms) reads true, the whole group is killed and
// waited for. Answers the exit code (128 + signal for a killed child), or an error text when it could
// not be started, was killed after the limit ("arrêté après {} s" / "killed after {} s", "arrêté
// après {} s de calcul" / "killed after {} s of processor time") or was cancelled ("arrêté à la
// demande" / "stopped on request"). Any thread; blocks.
Result<int> run_program(const std::vector<std::string>& argv, std::chrono::milliseconds limit,
                        const std::atomic<bool>* cancel = nullptr,
                        std::chrono::milliseconds processor_limit = std::chrono::milliseconds::zero());

// How a run of run_program_outcome ended: for a caller that must tell a program that is not there
// from one that only answers slowly.
enum class ProgramEnd {
    exited,      // it ended by itself (or by a signal of its own): `code` holds its exit code
    missing,     // nothing to run under that name (no such file, none on the PATH)
    not_started, // it is there but could not be started (no permission, no resources)
    timed_out,   // killed, with its group, once the limit (of time, or of processor time) had passed
    cancelled,   // killed, with its group, on the cancel flag
};

struct ProgramOutcome {
    ProgramEnd end = ProgramEnd::exited;
    int code = 0;      // when exited: the exit code, 128 + signal for a killed child
    std::string error; // otherwise: the text run_program answers for it
};

// Runs the program as run_program does, and tells how it ended. Any thread; blocks.
ProgramOutcome
run_program_outcome(const std::vector<std::string>& argv, std::chrono::milliseconds limit,
                    const std::atomic<bool>* cancel = nullptr,
                    std::chrono::milliseconds processor_limit = std::chrono::milliseconds::zero());

// The processor time a running child of ours has used so far (user and system, all its threads), or
// nullopt when it cannot be read (it has ended). Any thread.
std::optional<std::chrono::milliseconds> process_processor_time(int pid);

// How many cores this process may run on (its affinity mask; every online core when that cannot be
// read), at least 1. Any thread.
unsigned usable_core_count();

// Starts argv[0] (a path) with the arguments argv[1..] and lets it go: a new session of its own (it
// outlives this process and its terminal), standard input, output and error on the null device, every
// other descriptor closed, default signal handling, this process's environment. Nothing waits for it.
// The error is the system's text when it could not be started. Any thread.
Result<void> spawn_detached(const std::vector<std::string>& argv);

// The real path of the running program (symbolic links resolved), or nullopt. Any thread.
std::optional<std::filesystem::path> running_program_path();

} // namespace velmora
