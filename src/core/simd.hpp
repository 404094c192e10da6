// Runtime choice of instruction-set variants for the hand-tuned loops.
//
// A hot loop is written once as a body of internal-linkage functions and
// compiled once per level, one source file per level (cmake/simd.cmake sets
// each file's target flags). The processor's level is detected once; each
// loop picks its variant with simd_pick. Builds for other architectures
// compile only the portable variant, and TONVIK_SIMD_VARIANT makes the x86
// variants null there.
#pragma once

namespace tonvik {

enum class SimdLevel {
    Portable,
    Avx2,    // x86-64-v3: AVX2, FMA, BMI1/2
    Avx512,  // x86-64-v4: AVX-512 F, BW, CD, DQ, VL
};

// The highest level this processor runs; detected on the first call.
SimdLevel simd_level();

// The variant for simd_level() among those built (null: not built here).
template <class T>
T simd_pick(T portable, T avx2, T avx512) {
    switch (simd_level()) {
        case SimdLevel::Avx512:
            if (avx512) return avx512;
            [[fallthrough]];
        case SimdLevel::Avx2:
            if (avx2) return avx2;
            [[fallthrough]];
        case SimdLevel::Portable:
            break;
    }
    return portable;
}

}  // namespace tonvik

// The address of an x86 variant when this build has it, else null.
#if defined(TONVIK_SIMD_X86)
#define TONVIK_SIMD_VARIANT(name) (&(name))
#else
#define TONVIK_SIMD_VARIANT(name) nullptr
#endif
