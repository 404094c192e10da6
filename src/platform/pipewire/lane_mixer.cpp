#include "platform/pipewire/lane_mixer.hpp"

#include <algorithm>
#include <limits>

namespace tonvik::pipewire {

LaneMixer::Lane::Lane(uint16_t channels, bool clock, size_t capacity_frames)
    : channels_(channels), clock_(clock), capacity_(capacity_frames) {
    if (!clock) ring_.assign(capacity_frames * channels, 0.0f);
}

size_t LaneMixer::Lane::append(const float* samples, size_t frames) {
    const size_t room = capacity_ - buffered_;
    const size_t take = std::min(frames, room);
    if (clock_) {
        buffered_ += take;
        return take;
    }
    size_t write = (read_ + buffered_) % capacity_;
    size_t done = 0;
    while (done < take) {
        const size_t run = std::min(take - done, capacity_ - write);
        std::copy_n(samples + done * channels_, run * channels_, ring_.data() + write * channels_);
        done += run;
        write = (write + run) % capacity_;
    }
    buffered_ += take;
    return take;
}

void LaneMixer::Lane::consume(size_t frames) {
    frames = std::min(frames, buffered_);
    read_ = (read_ + frames) % capacity_;
    buffered_ -= frames;
    if (buffered_ == 0) read_ = 0;
}

LaneMixer::LaneMixer(uint16_t channels, size_t lag_frames, MixOutput& output)
    : channels_(channels), lag_(lag_frames), output_(output), block_(kBlockFrames * channels, 0.0f) {}

std::unique_ptr<LaneMixer::Lane> LaneMixer::make_lane(bool clock) const {
    return std::make_unique<Lane>(channels_, clock, lag_ + kMaxPeriodFrames);
}

bool LaneMixer::attach(Lane* lane) noexcept {
    if (count_ == kMaxLanes) return false;
    lanes_[count_++] = lane;
    return true;
}

void LaneMixer::detach(Lane* lane) noexcept {
    auto end = lanes_.begin() + count_;
    auto it = std::find(lanes_.begin(), end, lane);
    if (it == end) return;
    std::copy(it + 1, end, it);
    lanes_[--count_] = nullptr;
    // Its departure may release frames the others were holding back.
    emit();
}

void LaneMixer::push(Lane* lane, const float* samples, size_t count) noexcept {
    const size_t frames = count / channels_;
    const size_t stored = lane->append(samples, frames);
    if (stored < frames) output_.lost(uint64_t(frames - stored) * channels_);
    emit();
}

void LaneMixer::emit() noexcept {
    if (count_ == 0) return;
    size_t app_min = std::numeric_limits<size_t>::max();
    size_t most = 0;
    bool any_app = false;
    for (size_t i = 0; i < count_; ++i) {
        const Lane* l = lanes_[i];
        most = std::max(most, l->buffered());
        if (!l->clock()) {
            any_app = true;
            app_min = std::min(app_min, l->buffered());
        }
    }
    size_t ready = any_app ? app_min : most;
    if (most > ready + lag_) ready = most - lag_;
    if (ready == 0) return;

    const size_t ch = channels_;
    for (size_t done = 0; done < ready;) {
        const size_t n = std::min(kBlockFrames, ready - done);
        std::fill_n(block_.data(), n * ch, 0.0f);
        for (size_t i = 0; i < count_; ++i) {
            Lane* l = lanes_[i];
            if (l->clock()) continue;
            // A lane short of frames contributes what it has, then silence.
            size_t have = std::min(n, l->buffered());
            size_t at = 0;
            while (have > 0) {
                const size_t run = std::min(have, l->capacity_ - l->read_);
                const float* src = l->ring_.data() + l->read_ * ch;
                float* dst = block_.data() + at * ch;
                for (size_t s = 0; s < run * ch; ++s) dst[s] += src[s];
                l->consume(run);
                at += run;
                have -= run;
            }
        }
        for (size_t s = 0; s < n * ch; ++s) block_[s] = std::clamp(block_[s], -1.0f, 1.0f);
        output_.write(std::span<const float>(block_.data(), n * ch));
        done += n;
    }
    for (size_t i = 0; i < count_; ++i) {
        if (lanes_[i]->clock()) lanes_[i]->consume(ready);
    }
}

}  // namespace tonvik::pipewire

