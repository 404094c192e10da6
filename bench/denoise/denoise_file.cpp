// Runs one noise suppressor over a file of raw 48 kHz mono float32 samples
// and writes as many output samples, for the quality comparison script.
//   denoise_file tonvik|webrtc <in.f32> <out.f32>
// "tonvik" is the Denoiser (its outputs followed by the flush tail);
// "webrtc" is WebRTC's noise suppression at level high, a reference only.
// Outputs are written as they come, delays included: the script measures
// them. Exit code 2 means the engine is not available in this build.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "denoise/denoiser.hpp"

#ifdef TONVIK_HAVE_WEBRTC_APM
#include <webrtc/modules/audio_processing/include/audio_processing.h>
#endif

namespace {

constexpr int kRate = 48000;
constexpr std::size_t kFrame = 480;

std::vector<float> read_samples(const char* path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    std::vector<float> v(bytes.size() / sizeof(float));
    std::memcpy(v.data(), bytes.data(), v.size() * sizeof(float));
    return v;
}

bool write_samples(const char* path, const std::vector<float>& v) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(v.data()), std::streamsize(v.size() * sizeof(float)));
    return bool(out);
}

bool run_tonvik(std::vector<float>& v) {
    auto d = tonvik::Denoiser::create(1);
    if (!d.ok()) return false;
    if (!d->process(v).ok()) return false;
    const auto tail = d->flush();
    v.insert(v.end(), tail.begin(), tail.end());
    return true;
}

#ifdef TONVIK_HAVE_WEBRTC_APM
bool run_webrtc(std::vector<float>& v) {
    webrtc::AudioProcessing* apm = webrtc::AudioProcessing::Create();
    if (!apm) return false;
    apm->noise_suppression()->set_level(webrtc::NoiseSuppression::kHigh);
    apm->noise_suppression()->Enable(true);
    const webrtc::StreamConfig config(kRate, 1);
    const std::size_t n = v.size();
    v.resize((n + kFrame - 1) / kFrame * kFrame, 0.0f);
    bool ok = true;
    for (std::size_t pos = 0; pos < v.size() && ok; pos += kFrame) {
        float* channel = v.data() + pos;
        ok = apm->ProcessStream(&channel, config, config, &channel) == webrtc::AudioProcessing::kNoError;
    }
    delete apm;
    v.resize(n);
    return ok;
}
#endif

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s tonvik|webrtc <in.f32> <out.f32>\n", argv[0]);
        return 1;
    }
    const std::string engine = argv[1];
    auto samples = read_samples(argv[2]);
    bool ok = false;
    if (engine == "tonvik") {
        ok = run_tonvik(samples);
    } else if (engine == "webrtc") {
#ifdef TONVIK_HAVE_WEBRTC_APM
        ok = run_webrtc(samples);
#else
        std::fprintf(stderr, "webrtc noise suppression not built in\n");
        return 2;
#endif
    } else {
        std::fprintf(stderr, "unknown engine %s\n", engine.c_str());
        return 1;
    }
    if (!ok || !write_samples(argv[3], samples)) {
        std::fprintf(stderr, "%s failed\n", engine.c_str());
        return 1;
    }
    return 0;
}
