// Runs the embedded Silero engine over raw float32 16 kHz mono audio, frame
// by frame with the engine's state and context carried, and writes one
// float32 probability per 512-sample frame. Used by check_accuracy.py to
// compare the engine with onnxruntime.
//   silero_probe AUDIO.f32 PROBABILITIES.f32
#include <cstdio>
#include <vector>

#include "vad/silero_engine.hpp"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: silero_probe AUDIO.f32 PROBABILITIES.f32\n");
        return 2;
    }
    std::FILE* in = std::fopen(argv[1], "rb");
    if (!in) {
        std::perror(argv[1]);
        return 1;
    }
    std::vector<float> audio;
    float buf[4096];
    size_t n;
    while ((n = std::fread(buf, sizeof(float), 4096, in)) > 0) audio.insert(audio.end(), buf, buf + n);
    std::fclose(in);

    auto engine = tonvik::SileroEngine::load();
    if (!engine) {
        std::fprintf(stderr, "%s\n", engine.error().display().c_str());
        return 1;
    }
    std::vector<float> probabilities;
    const size_t frame = tonvik::SileroEngine::kFrameSamples;
    for (size_t at = 0; at + frame <= audio.size(); at += frame) {
        auto p = engine->infer_16k_frame(std::span<const float>(audio.data() + at, frame));
        if (!p) {
            std::fprintf(stderr, "%s\n", p.error().display().c_str());
            return 1;
        }
        probabilities.push_back(*p);
    }
    std::FILE* out = std::fopen(argv[2], "wb");
    if (!out || std::fwrite(probabilities.data(), sizeof(float), probabilities.size(), out) != probabilities.size()) {
        std::perror(argv[2]);
        return 1;
    }
    std::fclose(out);
    return 0;
}
