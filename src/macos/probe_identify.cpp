#include "macos/probe_identify.hpp"

#include <cmath>
#include <numbers>
#include <set>
#include <vector>

namespace tonvik::macos {

namespace {

using Kind = Identification::Kind;

struct Point {
    double t, v2, vs, vc;
};

bool lag_matches(const SlotGains& gains, const std::vector<Point>& points, double lag) {
    size_t k = 0;
    double energy = 0, cs = 0, cc = 0;
    std::set<int> slots;
    std::optional<double> first_u;
    double last_u = 0;
    for (const Point& p : points) {
        const double u = p.t - lag;
        if (u < 0 || u >= kProbeSignalSeconds) continue;
        const double within = std::fmod(u, kProbeSlotSeconds);
        if (within < 0.001 || within >= 0.009) continue;  // slot edges
        const int s = std::min(int(std::floor(u / kProbeSlotSeconds)), kProbeSlots - 1);
        ++k;
        energy += p.v2;
        cs += gains[s] * p.vs;
        cc += gains[s] * p.vc;
        slots.insert(s);
        if (!first_u) first_u = u;
        last_u = u;
    }
    if (k < 100 || slots.size() < 12 || !first_u || last_u - *first_u < 0.15 || !(energy > 0)) return false;
    int positive = 0, negative = 0;
    for (int s : slots) (gains[s] > 0 ? positive : negative)++;
    if (positive <= 3 || negative <= 3) return false;
    const double rms = std::sqrt(energy / double(k));
    if (rms < 1.5e-6 || rms > 3e-5) return false;
    const double correlation = std::sqrt(2 * (cs * cs + cc * cc) / (energy * double(k)));
    return correlation >= 0.98;
}

}  // namespace

std::optional<uint64_t> ticks_for(double seconds, double ticks_per_second) {
    const double t = std::ceil(seconds * ticks_per_second);
    if (!std::isfinite(t) || t < 0 || t >= 18446744073709551615.0) return std::nullopt;
    return uint64_t(t);
}

Identification identify(const SlotGains& gains, const ProbeEvidence& e, std::span<const CapturedFrame> frames) {
    const Identification inconclusive{Kind::Inconclusive, 0};
    if (!e.valid || e.render_start == 0 || e.render_start >= e.render_end || !std::isfinite(e.ticks_per_second) ||
        e.ticks_per_second <= 0 || e.output_rate == 0 || e.capture_rate == 0 || frames.size() > kMaxIdentifyFrames ||
        e.frames_rendered < e.output_rate / 10) {
        return inconclusive;
    }
    const auto latency = ticks_for(0.5, e.ticks_per_second);
    if (!latency || e.render_end > UINT64_MAX - *latency) return inconclusive;
    const uint64_t window_end = e.render_end + *latency;

    std::vector<CapturedFrame> kept;
    for (const CapturedFrame& f : frames) {
        if (f.host_time >= e.render_start && f.host_time < window_end) kept.push_back(f);
    }
    if (kept.empty()) return inconclusive;

    const double period = e.ticks_per_second / e.capture_rate;
    for (size_t i = 1; i < kept.size(); ++i) {
        if (kept[i].host_time <= kept[i - 1].host_time) return inconclusive;
        const double step = double(kept[i].host_time - kept[i - 1].host_time);
        if (std::abs(step - period) > 0.1 * period + 2) return inconclusive;
    }
    const double coverage = double(kept.back().host_time - kept.front().host_time);
    if (coverage / e.ticks_per_second < 0.1) return inconclusive;
    bool all_zero = true;
    for (const CapturedFrame& f : kept) {
        if (!std::isfinite(f.value)) return inconclusive;
        all_zero &= f.all_zero;
    }
    if (all_zero) {
        return period + coverage >= 0.95 * double(window_end - e.render_start) ? Identification{Kind::ZeroDenial, 0}
                                                                                : inconclusive;
    }
    if (coverage / e.ticks_per_second < 0.15) return inconclusive;

    const size_t step = (kept.size() + 2399) / 2400;
    std::vector<Point> points;
    points.reserve(kept.size() / step + 1);
    for (size_t i = 0; i < kept.size(); i += step) {
        const double t = double(kept[i].host_time - e.render_start) / e.ticks_per_second;
        const double v = kept[i].value;
        const double w = 2 * std::numbers::pi * kProbeToneHz * t;
        points.push_back({t, v * v, v * std::sin(w), v * std::cos(w)});
    }
    for (int lag_ms = -10; lag_ms <= 500; ++lag_ms) {
        if (lag_matches(gains, points, lag_ms / 1000.0)) return {Kind::Identified, lag_ms};
    }
    return inconclusive;
}

}  // namespace tonvik::macos
