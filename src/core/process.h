// Child processes started from an argument vector (never through a shell).
#pragma once

#include "core/result.h"

#include <chrono>
#include <string>
#include <vector>

namespace velmora {

// Runs argv[0] (a path, or a bare name looked up on the PATH) with the arguments argv[1..], standard
// input, output and error on the null device, every other descriptor closed, in a process group of
// its own. Looks at once whether it has ended, then every 50 ms; when `limit` has passed the whole
// group is killed and waited for. Answers the exit code (128 + signal for a killed child), or an
// error text when it could not be started or was killed after the limit. Any thread; blocks.
Result<int> run_program(const std::vector<std::string>& argv, std::chrono::milliseconds limit);

} // namespace velmora
