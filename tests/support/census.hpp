#pragma once

// What a process holds as seen from /proc: its children (zombies included) and its open
// descriptors. A job that ended must leave both as they were.

#include <sys/types.h>
#include <vector>

namespace brindlecast::test {

std::vector<pid_t> child_processes(pid_t parent);
int open_descriptors(pid_t pid);

} // namespace brindlecast::test
