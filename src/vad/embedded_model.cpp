#include "vad/embedded_model.hpp"

// The model file is assembled into read-only data; its path comes from the
// build (TONVIK_SILERO_MODEL_PATH), which also makes this file depend on it.
// The symbols are hidden: private to whatever binary links the library.
__asm__(
    ".section .rodata\n"
    ".balign 64\n"
    ".globl tonvik_silero_model_begin\n"
    ".hidden tonvik_silero_model_begin\n"
    "tonvik_silero_model_begin:\n"
    ".incbin \"" TONVIK_SILERO_MODEL_PATH "\"\n"
    ".globl tonvik_silero_model_end\n"
    ".hidden tonvik_silero_model_end\n"
    "tonvik_silero_model_end:\n"
    ".previous\n");

extern "C" __attribute__((visibility("hidden"))) const uint8_t tonvik_silero_model_begin[];
extern "C" __attribute__((visibility("hidden"))) const uint8_t tonvik_silero_model_end[];

namespace tonvik {

std::span<const uint8_t> embedded_silero_model() {
    return {tonvik_silero_model_begin, static_cast<size_t>(tonvik_silero_model_end - tonvik_silero_model_begin)};
}

}  // namespace tonvik
