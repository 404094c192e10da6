// A bounded FIFO of f32 samples kept contiguous so that the mixer can read
// it as one slice. Storage is allocated once; appending past the limit drops
// the oldest samples and reports how many were dropped.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace tonvik {

class SampleFifo {
public:
    explicit SampleFifo(std::size_t limit);

    std::size_t size() const { return tail_ - head_; }
    bool empty() const { return tail_ == head_; }
    std::size_t limit() const { return limit_; }
    const float* data() const { return storage_.data() + head_; }
    std::span<const float> samples() const { return {data(), size()}; }

    // Appends the samples, then keeps only the newest `limit` samples.
    // Returns the number of samples dropped from the front (old or new).
    std::size_t append(std::span<const float> samples);
    // Removes `n` samples from the front (at most what it holds).
    void consume(std::size_t n);
    void clear() { head_ = tail_ = 0; }

private:
    std::vector<float> storage_;  // twice the limit: compaction is amortised
    std::size_t limit_;
    std::size_t head_ = 0;
    std::size_t tail_ = 0;
};

}  // namespace tonvik
