// The IO block of a tap chain and the validation of every buffer list it
// receives. Runs on the device's audio thread: no allocation, no lock, no
// waiting; an overlapping callback is rejected and counted.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/backend.hpp"
#include "macos/core_audio.hpp"
#include "macos/sample_mailbox.hpp"

namespace tonvik::macos {

// What the block reports to the owner thread besides the mailbox.
struct BufferReport {
    BufferReport(CaptureDiagnostics d, uint32_t r, uint16_t c) : diagnostics(std::move(d)), rate(r), channels(c) {}

    CaptureDiagnostics diagnostics;
    const uint32_t rate;
    const uint16_t channels;
    // The first channel count that did not match the sink (0: none seen).
    std::atomic<uint32_t> observed_channels{0};
    std::atomic<bool> in_callback{false};
};

// Validates one input buffer list and pushes its samples (interleaving two
// mono buffers through `scratch`). `scratch` is never grown: its size is
// the most a two-buffer callback may hold.
void push_buffer_list(RawSink& sink, std::vector<float>& scratch, const AudioBufferList* list,
                      SampleMailbox& mailbox, BufferReport& report) noexcept;

// Everything the IO block owns or shares with the owner thread.
struct TapIoState {
    TapIoState(RawSink s, std::shared_ptr<std::atomic<bool>> stop_flag, std::shared_ptr<SampleMailbox> m,
               std::shared_ptr<BufferReport> r);

    std::shared_ptr<std::atomic<bool>> stop;
    std::shared_ptr<SampleMailbox> mailbox;
    std::shared_ptr<BufferReport> report;
    // Held while the sink and the scratch buffer are in use.
    std::atomic<bool> sink_busy{false};
    RawSink sink;
    std::vector<float> scratch;

    // One callback of the block.
    void on_callback(const AudioBufferList* input) noexcept;
};

// Wraps the state in the block handed to Core Audio.
IoBlock make_tap_io_block(std::shared_ptr<TapIoState> state);

}  // namespace tonvik::macos
