// The intake thread ("tonvik-intake"): the only place where a stream's
// audio is processed. It takes native samples from the current raw ring,
// normalizes them into 20 ms chunks of every output, applies gain, denoises
// (when on: the primary output and the capture tap), numbers, stamps,
// measures and flags each chunk and moves it into its ring. It also
// reports raw-ring losses and ring evictions, rebuilds the normalizer when
// the source changes, and flushes everything on the final pass.
#pragma once

#include <chrono>
#include <memory>
#include <optional>

#include "core/chunk_ring.hpp"
#include "core/types.hpp"
#include "dsp/normalizer.hpp"
#include "engine/shared_state.hpp"

namespace tonvik {

// What Stream::start hands to the intake thread. The producers go back into
// their slots in SharedState when the thread ends, so that the stream can
// be started again.
struct IntakeSetup {
    std::shared_ptr<SharedState> shared;
    std::optional<ChunkProducer> producer;
    std::optional<SecondaryChunkProducer> secondary_producer;
    OutputFormat output;
    std::optional<OutputFormat> secondary;

    // Puts whatever producers are still held back into their slots.
    void return_producers();
};

// The thread body. Contains its own faults: false when one ended it (the
// stream then fails with "capture worker panicked").
bool run_intake(IntakeSetup& setup);

// A reader's wait for the next delivery (Stream::wait_for_delivery): while
// the intake loop runs and the stream is not ending, the reader runs its
// passes itself as audio arrives, until a pass delivers, the delivery
// signal changes otherwise, or `timeout` passes; true when it changed. A
// fault in a pass fails the stream ("capture worker panicked"), as on the
// intake thread.
bool wait_running_intake(SharedState& shared, uint64_t seen, std::chrono::nanoseconds timeout);

// A normalizer for the native format with the stream's taps: the capture
// tap when enabled, the secondary output when configured.
Result<Normalizer> build_normalizer(SharedState& shared, NativeFormat native, OutputFormat output,
                                    const std::optional<OutputFormat>& secondary);

}  // namespace tonvik
