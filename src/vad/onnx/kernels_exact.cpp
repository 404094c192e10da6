// Kernels that stand in for several graph operators and must round exactly
// as those operators do one after the other: built without contracting
// multiply-adds (see CMakeLists.txt).
#include <cmath>

#include "vad/onnx/kernels.hpp"

namespace tonvik::onnx::kernels {

void magnitude(const float* re, const float* im, size_t n, float* out) {
    for (size_t k = 0; k < n; ++k) {
        const float a = re[k] * re[k];
        const float b = im[k] * im[k];
        out[k] = std::sqrt(a + b);
    }
}

}  // namespace tonvik::onnx::kernels
