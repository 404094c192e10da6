// Turns a platform's raw process inventory into what processes() returns:
// one entry per pid, cleaned strings, a display name for every entry, and a
// stable order with processes that are playing audio first.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/types.hpp"

namespace tonvik {

std::vector<ProcessInfo> normalize_process_list(std::vector<ProcessInfo> raw, bool exclude_self, uint32_t self_pid);

// Trims Unicode white space; nothing when absent or blank.
std::optional<std::string> non_blank(const std::optional<std::string>& s);
std::string trim_unicode(std::string_view s);

// The trimmed name, else the executable, else the bundle id, else "pid N".
std::string display_name(const ProcessInfo& info);

// The last non-blank segment of a path split at "/" and "\", trimmed.
std::optional<std::string> executable_basename(std::string_view path);

// Unicode lower-case mapping of UTF-8 text (simple case mapping; invalid
// bytes pass through unchanged).
std::string to_lower_unicode(std::string_view s);

}  // namespace tonvik
