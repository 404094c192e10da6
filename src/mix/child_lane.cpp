#include "mix/child_lane.hpp"

namespace tonvik {
namespace {

ErrorContext lane_context(MixLane lane, Operation op) { return ErrorContext{op, lane, std::nullopt}; }

}  // namespace

ChildLane::ChildLane(MixLane lane, NativeFormat format, Normalizer normalizer, RawConsumer consumer,
                     CaptureDiagnostics diagnostics, std::shared_ptr<Notices> notices, int64_t now_ns)
    : lane_(lane),
      format_(format),
      normalizer_(std::move(normalizer)),
      consumer_(std::move(consumer)),
      diagnostics_(std::move(diagnostics)),
      seen_overflow_(consumer_.overflow_count()),
      fifo_(kLaneFifoSamples),
      last_output_ns_(now_ns),
      notices_(std::move(notices)) {
    chunk_.data.reserve(2 * kCanonicalChunkFrames);
}

Result<std::pair<ChildLane, RawSink>> ChildLane::create(MixLane lane, NativeFormat format,
                                                        std::shared_ptr<Notices> notices, int64_t now_ns) {
    auto normalizer = Normalizer::create(format.sample_rate, format.channels, kCanonicalRate, kCanonicalChannels);
    if (!normalizer.ok()) return fail(std::move(normalizer).error().with_context(lane_context(lane, Operation::Normalize)));
    auto [producer, consumer] = raw_ring(kLaneRawRingSamples);
    RawSink sink(std::move(producer), format.sample_rate, format.channels);
    ChildLane child(lane, format, std::move(normalizer).value(), std::move(consumer), sink.diagnostics(),
                    std::move(notices), now_ns);
    return std::pair<ChildLane, RawSink>(std::move(child), std::move(sink));
}

Status ChildLane::losses() {
    const uint64_t overflow = consumer_.overflow_count();
    if (overflow != seen_overflow_) {
        auto loss = AudioLoss::raw_overflow(lane_, overflow - seen_overflow_, format_.sample_rate, format_.channels);
        seen_overflow_ = overflow;
        if (!loss.ok()) return fail(std::move(loss).error());
        notices_->loss(*loss);
    }
    auto drained = diagnostics_.drain();
    if (!drained.ok()) return fail(std::move(drained).error());
    for (const AudioLoss& loss : *drained) {
        auto attributed = loss.with_capture_lane(lane_);
        if (!attributed.ok()) return fail(std::move(attributed).error());
        notices_->loss(*attributed);
    }
    return {};
}

Status ChildLane::ingest(std::span<float> scratch, int64_t now_ns) {
    if (auto reported = losses(); !reported.ok()) return reported;
    const std::size_t n = consumer_.pop_slice(scratch);
    if (n == 0) return {};
    if (auto pushed = normalizer_.push(scratch.first(n), now_ns); !pushed.ok()) {
        return fail(std::move(pushed).error().with_context(lane_context(lane_, Operation::Normalize)));
    }
    append_output(now_ns);
    return {};
}

void ChildLane::append_output(int64_t now_ns) {
    std::size_t dropped = 0;
    while (normalizer_.pop_chunk_into(chunk_)) dropped += fifo_.append(chunk_.data);
    last_output_ns_ = now_ns;
    if (dropped > 0) {
        auto loss = AudioLoss::make(LossPath::mix_fifo(lane_), LossReason::MixFifoOverflow, dropped, kCanonicalRate,
                                    kCanonicalChannels);
        if (loss.ok()) notices_->loss(*loss);
    }
}

Status ChildLane::finish(std::span<float> scratch, int64_t now_ns) {
    while (consumer_.available() > 0) {
        if (auto ingested = ingest(scratch, now_ns); !ingested.ok()) return ingested;
    }
    if (auto reported = losses(); !reported.ok()) return reported;
    if (auto flushed = normalizer_.flush(); !flushed.ok()) {
        notices_->cleanup(std::move(flushed).error().with_context(lane_context(lane_, Operation::Flush)));
    }
    append_output(now_ns);
    return {};
}

}  // namespace tonvik
