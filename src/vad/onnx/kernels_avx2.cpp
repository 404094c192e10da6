// The x86-64-v3 (AVX2, FMA) variant of the hot kernels.
#include "vad/onnx/kernels_body.hpp"

namespace tonvik::onnx::kernels {

const HotKernels kHotKernelsAvx2 = kBodyKernels;

}  // namespace tonvik::onnx::kernels
