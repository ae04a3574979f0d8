/*
 * Reads Linux's /proc to find processes by parent and count open descriptors, swallowing listing
 * errors so that an unreadable folder counts as empty.
 */
#include "census.hpp"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace brindlecast::test {

namespace fs = std::filesystem;

std::vector<pid_t> child_processes(pid_t parent)
{
    std::vector<pid_t> children;
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator("/proc", ignored)) {
        // Entries that are not processes, or whose process has just ended, give no line and are
        // skipped.
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        // The command name in parentheses may hold spaces; the fields after it do not.
        if (!std::getline(stat, line) || line.rfind(')') == std::string::npos)
            continue;
        // For "12 (a b) S 7 …" this leaves "S 7 …": state, then parent.
        std::istringstream fields(line.substr(line.rfind(')') + 2));
        char state = 0;
        pid_t ppid = 0;
        if (fields >> state >> ppid && ppid == parent)
            children.push_back(std::stoi(entry.path().filename().string()));
    }
    return children;
}

int open_descriptors(pid_t pid)
{
    int count = 0;
    std::error_code ignored;
    for (auto entry = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ignored);
         entry != fs::directory_iterator(); entry.increment(ignored))
        ++count;
    return count;
}

} // namespace brindlecast::test
