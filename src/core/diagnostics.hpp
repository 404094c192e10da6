// Lock-free counters of callback buffers a backend had to reject. Audio
// callbacks record into them; the intake thread drains them into losses.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/loss.hpp"

namespace tonvik {

class CaptureDiagnostics {
public:
    // A counter at this value means "some loss of unknown size"; it is sticky
    // until the next drain.
    static constexpr uint64_t kUnknown = ~uint64_t{0};
    static constexpr int kCasAttempts = 8;

    CaptureDiagnostics(uint32_t sample_rate, uint16_t channels);

    // Callable from an audio callback: no lock, no allocation. A count of 0
    // records a loss of unknown size.
    void record_corrupt_buffer(uint64_t samples) { record(pending_->corrupt, samples); }
    void record_malformed_buffer(uint64_t samples) { record(pending_->malformed, samples); }
    void record_callback_rejected(uint64_t samples) { record(pending_->rejected, samples); }

    // Takes every counter (corrupt, malformed, rejected) and turns each
    // non-zero one into a capture loss without a lane.
    Result<std::vector<AudioLoss>> drain() const;

    uint32_t sample_rate() const { return pending_->sample_rate; }
    uint16_t channels() const { return pending_->channels; }

private:
    struct Pending {
        std::atomic<uint64_t> corrupt{0};
        std::atomic<uint64_t> malformed{0};
        std::atomic<uint64_t> rejected{0};
        uint32_t sample_rate;
        uint16_t channels;
    };

    static void record(std::atomic<uint64_t>& counter, uint64_t samples);

    // Shared by every copy of the handle: the backend's sink and the engine.
    std::shared_ptr<Pending> pending_;
};

}  // namespace tonvik
