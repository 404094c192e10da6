// The x86-64-v4 (AVX-512) variant of the hot kernels.
#include "vad/onnx/kernels_body.hpp"

namespace tonvik::onnx::kernels {

const HotKernels kHotKernelsAvx512 = kBodyKernels;

}  // namespace tonvik::onnx::kernels
