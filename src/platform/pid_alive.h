// Whether a process id names a running process.
#pragma once
#include <cstdint>

namespace vdesk::platform {

// What a process that exists but may not be opened (or signalled) counts as.
enum class Unopenable { alive, gone };

// Windows: the process opens for limited query and its exit code reads
// STILL_ACTIVE (259), so a process that really exited with 259 counts as
// running. POSIX: kill(pid, 0) succeeds (or says EPERM) and it is no zombie.
bool pid_alive(std::uint32_t pid, Unopenable denied = Unopenable::alive);

}  // namespace vdesk::platform
