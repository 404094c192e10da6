// File names of a FlacEncoder: the destination itself, or with rotation its
// numbered siblings "<stem>-001.<ext>", "<stem>-002.<ext>", ...
#pragma once

#include <cstdint>
#include <filesystem>

namespace tonvik::py {

// True when `path` has a non-empty file stem ("rec" in "dir/rec.flac").
bool has_file_stem(const std::filesystem::path& path);

// The sibling of `path` named "{stem}-{seq:03}.{ext}", or "{stem}-{seq:03}"
// when `path` has no extension; the number has at least three digits
// (rec-999.flac is followed by rec-1000.flac). Stem and extension are taken
// as text, invalid UTF-8 replaced.
std::filesystem::path numbered_sibling(const std::filesystem::path& path, uint64_t seq);

}  // namespace tonvik::py
