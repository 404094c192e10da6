// Builders for probability and sample sequences used by the whisper tests.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <utility>
#include <vector>

namespace tonvik::test {

// Concatenates runs of {probability, frame count}.
inline std::vector<float> frames_of(std::initializer_list<std::pair<float, std::size_t>> runs) {
    std::vector<float> out;
    for (auto [p, n] : runs) out.insert(out.end(), n, p);
    return out;
}

}  // namespace tonvik::test
