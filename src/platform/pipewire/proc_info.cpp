#include "platform/pipewire/proc_info.hpp"

#include <unistd.h>

#include <array>
#include <fstream>
#include <sstream>
#include <string>

#include "core/process_list.hpp"

namespace tonvik::pipewire {

namespace {
std::string proc_path(uint32_t pid, const char* leaf) { return "/proc/" + std::to_string(pid) + "/" + leaf; }
}  // namespace

std::optional<ProcessDetails> read_process_details(uint32_t pid) {
    if (pid == 0) return std::nullopt;
    std::ifstream comm(proc_path(pid, "comm"));
    if (!comm) return std::nullopt;
    ProcessDetails d;
    std::getline(comm, d.name);
    std::array<char, 4096> buf{};
    const ssize_t n = ::readlink(proc_path(pid, "exe").c_str(), buf.data(), buf.size());
    if (n > 0) {
        std::string path(buf.data(), size_t(n));
        constexpr std::string_view kDeleted = " (deleted)";
        if (path.size() > kDeleted.size() && path.ends_with(kDeleted)) path.resize(path.size() - kDeleted.size());
        d.executable = executable_basename(path);
    }
    return d;
}

bool process_alive(uint32_t pid) {
    if (pid == 0) return false;
    std::ifstream stat(proc_path(pid, "stat"));
    if (!stat) return false;
    std::string line;
    std::getline(stat, line);
    // "pid (comm) S ...": the state follows the last closing parenthesis.
    const auto close = line.rfind(')');
    if (close == std::string::npos || close + 2 >= line.size()) return true;
    const char state = line[close + 2];
    return state != 'Z' && state != 'X';
}

}  // namespace tonvik::pipewire
