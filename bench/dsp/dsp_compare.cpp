// Side-by-side measurements of the sinc resampler against libsoxr (HQ): tone
// quality, alias rejection and passband flatness on the same signals, and
// throughput on the same chunked streams; plus the normalizer's speed with
// all three taps. Prints one line per comparison for bench/run.
#include <benchmark/benchmark.h>
#include <soxr.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <numbers>
#include <string>
#include <tuple>
#include <vector>

#include "dsp/normalizer.hpp"
#include "dsp/resampler_state.hpp"
#include "tone_analysis.hpp"

namespace tonvik::bench {
namespace {

// A streaming resampler under test: takes 20 ms interleaved chunks, appends output.
class Stream {
public:
    // Streams are held and destroyed through the base pointer that make_stream returns, so the
    // destructor must be virtual for SoxrStream to release its soxr handle.
    virtual ~Stream() = default;
    virtual void process(const std::vector<float>& chunk, std::vector<float>& out) = 0;
};

class OursStream : public Stream {
public:
    OursStream(uint32_t in, uint32_t out, uint16_t ch) : state_(std::move(ResamplerState::create(in, out, ch)).value()) {}
    void process(const std::vector<float>& chunk, std::vector<float>& out) override {
        // Each push is followed by a drain, so a chunk's output reaches `out` in the same call.
        // Nothing flushes at the end of a stream, so the resampler's delay leaves the output a
        // little short; analyse and rejection cut the ends off anyway.
        state_.push(chunk);
        (void)state_.drain_into(out);
    }

private:
    ResamplerState state_;
};

// Adapts soxr's buffer-filling call to the appending interface: soxr writes into a scratch buffer,
// and the part it filled is copied to `out`. Like the other stream it is never flushed, so both
// are measured on the same terms.
class SoxrStream : public Stream {
public:
    SoxrStream(uint32_t in, uint32_t out, uint16_t ch) : channels_(ch) {
        soxr_error_t error = nullptr;
        // The _I types mean interleaved float32 on both sides, so one pointer serves all channels.
        const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
        const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
        // One thread, so that soxr does not gain speed by spreading the channels over several
        // cores.
        const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
        soxr_ = soxr_create(in, out, ch, &error, &io, &quality, &runtime);
        if (error) std::fprintf(stderr, "soxr_create: %s\n", error);
        // A 20 ms chunk yields about out / 50 frames (960 of the 48000 that fit at 48 kHz), which
        // leaves ample room when soxr releases its output in bursts.
        scratch_.resize(static_cast<std::size_t>(ch) * out);  // 1 s of output
    }
    ~SoxrStream() override { soxr_delete(soxr_); }
    void process(const std::vector<float>& chunk, std::vector<float>& out) override {
        size_t done_in = 0, done_out = 0;
        // soxr counts samples per channel, not floats: a stereo chunk of 1764 floats is passed as
        // 882.
        soxr_process(soxr_, chunk.data(), chunk.size() / channels_, &done_in, scratch_.data(),
                     scratch_.size() / channels_, &done_out);
        // Back from frames to floats. done_out may be 0 while the filter is still filling, and
        // then nothing is appended.
        out.insert(out.end(), scratch_.begin(), scratch_.begin() + static_cast<std::ptrdiff_t>(done_out * channels_));
    }

private:
    soxr_t soxr_ = nullptr;
    std::size_t channels_;
    std::vector<float> scratch_;
};

std::unique_ptr<Stream> make_stream(bool ours, uint32_t in, uint32_t out, uint16_t ch) {
    if (ours) return std::make_unique<OursStream>(in, out, ch);
    return std::make_unique<SoxrStream>(in, out, ch);
}

// Resamples `seconds` of a sine (amplitude 0.5) in 20 ms chunks.
std::vector<float> resample_tone(bool ours, uint32_t in, uint32_t out, double freq, double seconds) {
    auto stream = make_stream(ours, in, out, 1);
    // Exact for the rates used here: 882 frames at 44100 Hz, 960 at 48000 Hz.
    const std::size_t chunk = in / 50;
    std::vector<float> block(chunk), result;
    const auto total = static_cast<std::size_t>(seconds * in);
    for (std::size_t at = 0; at < total; at += chunk) {
        for (std::size_t i = 0; i < chunk; ++i) {
            // The phase comes from the absolute position at + i, so the sine runs on without a
            // step at chunk borders; a step would show up as distortion.
            block[i] = static_cast<float>(0.5 * std::sin(2.0 * std::numbers::pi * freq * (at + i) / in));
        }
        stream->process(block, result);
    }
    return result;
}

// Analyses the output from 0.25 s on, leaving out the last 0.25 s.
ToneFit analyse(const std::vector<float>& y, uint32_t out, double freq) {
    // Both ends hold the filter's transients. Two seconds at 48 kHz leave about samples 12000 to
    // 84000. The output must be longer than half a second, or the unsigned subtraction wraps or
    // the range is empty.
    const std::size_t first = out / 4, last = y.size() - out / 4;
    // The fit has free sine and cosine parts, so the resampler's delay only shifts the phase and
    // does not count as error.
    return fit_tone(y, 1, 0, first, last, freq, out);
}

// Residual against tone power in dB, so more negative is better. 997 is prime and divides none of
// the rates, so the sampled sine takes a full second to repeat and rounding errors do not fall
// into a short cycle.
double thdn(bool ours, uint32_t in, uint32_t out) {
    return analyse(resample_tone(ours, in, out, 997, 2.0), out, 997).thdn_db();
}

// Output level of a tone above the output Nyquist frequency, relative to the input.
double rejection(bool ours, uint32_t in, uint32_t out, double freq) {
    const auto y = resample_tone(ours, in, out, freq, 2.0);
    // Total power is measured instead of a fitted tone because what leaks through is folded to
    // another frequency: 9 kHz at a 16 kHz output appears at 7 kHz. The subtracted input level is
    // 0.5 / sqrt(2), about -9.03 dB, so an output at -109.03 dB reads as -100.
    return rms_db(y, out / 4, y.size() - out / 4) - 20.0 * std::log10(0.5 / std::sqrt(2.0));
}

// Peak-to-peak gain deviation over 50 Hz .. 0.9 of the lower Nyquist frequency.
double flatness(bool ours, uint32_t in, uint32_t out) {
    // For 44.1 kHz to 16 kHz this is 0.9 * 8000 = 7200 Hz, which stays clear of the filter's
    // transition band.
    const double top = 0.9 * std::min(in, out) / 2.0;
    double lo = 1e9, hi = -1e9;
    for (int i = 0; i <= 40; ++i) {
        // 41 frequencies spaced evenly on a logarithmic scale: with a top of 7200 Hz, i = 0 gives
        // 50 Hz, i = 20 gives 600 Hz and i = 40 gives 7200 Hz.
        const double freq = 50.0 * std::pow(top / 50.0, i / 40.0);
        // The 0.5 must match the amplitude resample_tone generates.
        const double g = analyse(resample_tone(ours, in, out, freq, 1.0), out, freq).gain_db(0.5);
        lo = std::min(lo, g);
        hi = std::max(hi, g);
    }
    // A gain error common to all frequencies cancels out here; only its variation counts.
    return hi - lo;
}

// One stream lives through the whole timed loop and gets the same block each time, so creating it
// and its filter is not part of the rate.
void resample_speed(benchmark::State& state, bool ours, uint32_t in, uint32_t out, uint16_t ch) {
    auto stream = make_stream(ours, in, out, ch);
    const std::size_t chunk = in / 50;
    std::vector<float> block(chunk * ch), result;
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<float>(std::sin(0.001 * i));
    // Room for about eight chunks of output (15360 floats for 48 kHz stereo, where a chunk gives
    // 1920). As clear() keeps the capacity, the timed loop need not reallocate.
    result.reserve(8 * out * ch / 50);
    std::size_t samples = 0;
    for (auto _ : state) {
        result.clear();
        stream->process(block, result);
        benchmark::DoNotOptimize(result.data());
        samples += block.size();
    }
    state.counters["rate"] = benchmark::Counter(static_cast<double>(samples), benchmark::Counter::kIsRate);
}

// 44.1 kHz stereo in; 48 kHz stereo primary, 16 kHz mono secondary and the
// capture tap out, every chunk popped as the intake thread would.
void normalizer_speed(benchmark::State& state) {
    auto built = Normalizer::create(44100, 2, 48000, 2);
    // Each step moves the normalizer out of the previous result and returns a new one, so the
    // earlier results must not be used afterwards.
    auto with_capture = std::move(built).value().with_capture_tap();
    auto with_secondary = std::move(with_capture).value().with_secondary(16000, 1);
    Normalizer n = std::move(with_secondary).value();
    std::vector<float> block(882 * 2);
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<float>(0.3 * std::sin(0.05 * i));
    TapChunk chunk;
    int64_t pts = 0;
    double seconds = 0.0;
    for (auto _ : state) {
        (void)n.push(block, pts);
        // 20 ms in nanoseconds, the length of the 882 frames just pushed, so timestamps and
        // samples advance together.
        pts += 20'000'000;
        while (n.pop_chunk_into(chunk)) benchmark::DoNotOptimize(chunk.data.data());
        while (n.pop_secondary_into(chunk)) benchmark::DoNotOptimize(chunk.data.data());
        while (n.take_capture_into(chunk, false)) benchmark::DoNotOptimize(chunk.data.data());
        seconds += 0.02;
    }
    // Seconds of audio per CPU second, that is, times real time; main prints it without scaling.
    state.counters["rate"] = benchmark::Counter(seconds, benchmark::Counter::kIsRate);
}

// Keeps the best rate of every benchmark across repetitions.
class BestRateReporter : public benchmark::BenchmarkReporter {
public:
    // Returning true lets the benchmarks run; false would make the library stop before them.
    bool ReportContext(const Context&) override { return true; }
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& run : runs) {
            // Repetitions also produce aggregate runs such as mean and standard deviation; only
            // the individual measurements may compete for the best rate.
            if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
            auto it = run.counters.find("rate");
            if (it == run.counters.end()) continue;
            // function_name is the bare registered name, without suffixes such as "/repeats:3", so
            // best() can look it up as registered. A new entry starts at 0.0, which any positive
            // rate beats.
            double& best = best_[run.run_name.function_name];
            best = std::max(best, it->second.value);
        }
    }
    // Gives 0.0 for a benchmark that did not run, for instance one left out by a filter flag.
    double best(const std::string& name) const {
        auto it = best_.find(name);
        return it == best_.end() ? 0.0 : it->second;
    }

private:
    std::map<std::string, double> best_;
};

}  // namespace
}  // namespace tonvik::bench

int main(int argc, char** argv) {
    using namespace tonvik::bench;
    benchmark::Initialize(&argc, argv);
    const int reps = 3;
    // These names are the keys speed_line looks up below; a name changed in one place only prints
    // a rate of 0.0 instead of failing.
    benchmark::RegisterBenchmark("ours_44k1_48k_stereo", resample_speed, true, 44100, 48000, 2)->Repetitions(reps);
    benchmark::RegisterBenchmark("soxr_44k1_48k_stereo", resample_speed, false, 44100, 48000, 2)->Repetitions(reps);
    benchmark::RegisterBenchmark("ours_48k_16k_mono", resample_speed, true, 48000, 16000, 1)->Repetitions(reps);
    benchmark::RegisterBenchmark("soxr_48k_16k_mono", resample_speed, false, 48000, 16000, 1)->Repetitions(reps);
    benchmark::RegisterBenchmark("ours_44k1_16k_mono", resample_speed, true, 44100, 16000, 1)->Repetitions(reps);
    benchmark::RegisterBenchmark("soxr_44k1_16k_mono", resample_speed, false, 44100, 16000, 1)->Repetitions(reps);
    benchmark::RegisterBenchmark("ours_48k_16k_stereo", resample_speed, true, 48000, 16000, 2)->Repetitions(reps);
    benchmark::RegisterBenchmark("soxr_48k_16k_stereo", resample_speed, false, 48000, 16000, 2)->Repetitions(reps);
    benchmark::RegisterBenchmark("ours_44k1_16k_stereo", resample_speed, true, 44100, 16000, 2)->Repetitions(reps);
    benchmark::RegisterBenchmark("soxr_44k1_16k_stereo", resample_speed, false, 44100, 16000, 2)->Repetitions(reps);
    benchmark::RegisterBenchmark("normalizer_44k1_stereo", normalizer_speed)->Repetitions(reps);
    BestRateReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    auto speed_line = [&](const char* name, const char* ours, const char* ref) {
        // A ratio above 1 means the first resampler is faster: 60 against 40 million samples
        // prints 1.50. A missing reference gives 0.00 instead of a division by zero.
        const double a = reporter.best(ours) / 1e6, b = reporter.best(ref) / 1e6;
        std::printf("%s: ours=%.1f ref=%.1f ratio=%.2f\n", name, a, b, b > 0 ? a / b : 0.0);
    };
    // Rates are input samples (all channels) per CPU second, in millions.
    speed_line("resample_44k1_48k_stereo", "ours_44k1_48k_stereo", "soxr_44k1_48k_stereo");
    speed_line("resample_48k_16k_mono", "ours_48k_16k_mono", "soxr_48k_16k_mono");
    speed_line("resample_44k1_16k_mono", "ours_44k1_16k_mono", "soxr_44k1_16k_mono");
    speed_line("resample_48k_16k_stereo", "ours_48k_16k_stereo", "soxr_48k_16k_stereo");
    speed_line("resample_44k1_16k_stereo", "ours_44k1_16k_stereo", "soxr_44k1_16k_stereo");
    std::printf("normalizer_44k1_stereo: xrt=%.0f\n", reporter.best("normalizer_44k1_stereo"));

    auto quality_line = [](const char* name, double ours, double ref) {
        std::printf("%s: ours=%.1f ref=%.1f\n", name, ours, ref);
    };
    quality_line("thdn_997_44k1_48k", thdn(true, 44100, 48000), thdn(false, 44100, 48000));
    quality_line("thdn_997_48k_16k", thdn(true, 48000, 16000), thdn(false, 48000, 16000));
    quality_line("thdn_997_44k1_16k", thdn(true, 44100, 16000), thdn(false, 44100, 16000));
    // Rejection from just above the output Nyquist frequency (8 kHz) on.
    for (const auto& [name, in, freq] : {std::tuple{"reject_8k1_48k_16k", 48000u, 8100.0},
                                         std::tuple{"reject_9k_48k_16k", 48000u, 9000.0},
                                         std::tuple{"reject_12k_48k_16k", 48000u, 12000.0},
                                         std::tuple{"reject_8k1_44k1_16k", 44100u, 8100.0},
                                         std::tuple{"reject_9k_44k1_16k", 44100u, 9000.0},
                                         std::tuple{"reject_12k_44k1_16k", 44100u, 12000.0}}) {
        // The tones fold to 16000 - freq in the output: 8100 Hz lands at 7900 Hz, 12000 Hz at 4000
        // Hz.
        quality_line(name, rejection(true, in, 16000, freq), rejection(false, in, 16000, freq));
    }
    quality_line("flatness_44k1_48k", flatness(true, 44100, 48000), flatness(false, 44100, 48000));
    quality_line("flatness_48k_16k", flatness(true, 48000, 16000), flatness(false, 48000, 16000));
    quality_line("flatness_44k1_16k", flatness(true, 44100, 16000), flatness(false, 44100, 16000));
    return 0;
}
