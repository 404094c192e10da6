#include "python/encode/rotation_names.hpp"

#include <cstdio>
#include <string>

#include "python/binding/utf8.hpp"

namespace tonvik::py {

bool has_file_stem(const std::filesystem::path& path) { return !path.stem().empty(); }

std::filesystem::path numbered_sibling(const std::filesystem::path& path, uint64_t seq) {
    char number[32];
    std::snprintf(number, sizeof number, "%03llu", static_cast<unsigned long long>(seq));
    std::string name = utf8_lossy(path.stem().native()) + "-" + number;
    // extension() keeps its leading dot; a bare trailing dot ("rec.") is an
    // empty extension and still gets its dot back.
    const std::string extension = path.extension().native();
    if (!extension.empty()) name += "." + utf8_lossy(extension.substr(1));
    return path.parent_path() / name;
}

}  // namespace tonvik::py
