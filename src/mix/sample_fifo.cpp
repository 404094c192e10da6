#include "mix/sample_fifo.hpp"

#include <algorithm>
#include <cstring>

namespace tonvik {

SampleFifo::SampleFifo(std::size_t limit) : storage_(2 * std::max<std::size_t>(limit, 1)), limit_(limit) {}

std::size_t SampleFifo::append(std::span<const float> samples) {
    std::size_t dropped = 0;
    if (samples.size() >= limit_) {
        // Only the tail of the new samples survives.
        dropped = size() + samples.size() - limit_;
        samples = samples.last(limit_);
        clear();
    } else if (size() + samples.size() > limit_) {
        dropped = size() + samples.size() - limit_;
        head_ += dropped;
    }
    if (tail_ + samples.size() > storage_.size()) {
        const std::size_t held = size();
        std::memmove(storage_.data(), storage_.data() + head_, held * sizeof(float));
        head_ = 0;
        tail_ = held;
    }
    if (!samples.empty()) std::memcpy(storage_.data() + tail_, samples.data(), samples.size() * sizeof(float));
    tail_ += samples.size();
    return dropped;
}

void SampleFifo::consume(std::size_t n) {
    head_ += std::min(n, size());
    if (head_ == tail_) head_ = tail_ = 0;
}

}  // namespace tonvik
