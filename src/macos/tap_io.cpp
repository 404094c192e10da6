#include "macos/tap_io.hpp"

#include <algorithm>
#include <cstring>

namespace tonvik::macos {

namespace {

void count_non_silent(SampleMailbox& mailbox) { mailbox.non_silent_callbacks.fetch_add(1); }

void malformed(SampleMailbox& mailbox, BufferReport& report) {
    report.diagnostics.record_malformed_buffer(0);
    count_non_silent(mailbox);
}

bool all_bits_zero(const float* samples, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        uint32_t bits;
        std::memcpy(&bits, samples + i, sizeof bits);
        if (bits != 0) return false;
    }
    return true;
}

}  // namespace

void push_buffer_list(RawSink& sink, std::vector<float>& scratch, const AudioBufferList* list,
                      SampleMailbox& mailbox, BufferReport& report) noexcept {
    if (!list) return malformed(mailbox, report);
    if (list->number_buffers == 0) return count_non_silent(mailbox);
    if (!list->buffers) return malformed(mailbox, report);
    const AudioBuffer* buffers = list->buffers;
    const uint32_t count = list->number_buffers;

    uint32_t total = 0;
    for (uint32_t i = 0; i < count; ++i) {
        if (__builtin_add_overflow(total, buffers[i].number_channels, &total)) return malformed(mailbox, report);
    }
    if (total > 2 || total != report.channels) {
        if (total == 0) return malformed(mailbox, report);
        uint32_t expected = 0;
        report.observed_channels.compare_exchange_strong(expected, total);
        return count_non_silent(mailbox);
    }

    size_t frames = 0;
    for (uint32_t i = 0; i < count; ++i) {
        const AudioBuffer& b = buffers[i];
        if (b.number_channels == 0) return malformed(mailbox, report);
        const size_t frame_bytes = size_t(4) * b.number_channels;
        if (b.data_byte_size % frame_bytes != 0) return malformed(mailbox, report);
        if (b.data_byte_size != 0 &&
            (!b.data || reinterpret_cast<uintptr_t>(b.data) % alignof(float) != 0)) {
            return malformed(mailbox, report);
        }
        const size_t buffer_frames = b.data_byte_size / frame_bytes;
        if (i == 0) frames = buffer_frames;
        else if (buffer_frames != frames) return malformed(mailbox, report);
    }
    if (frames == 0) return count_non_silent(mailbox);

    const size_t len = frames * total;
    const float* samples;
    if (count == 1) {
        samples = static_cast<const float*>(buffers[0].data);
    } else {
        if (count != 2 || buffers[0].number_channels != 1 || buffers[1].number_channels != 1) {
            return malformed(mailbox, report);
        }
        if (len > scratch.size()) return malformed(mailbox, report);
        const float* left = static_cast<const float*>(buffers[0].data);
        const float* right = static_cast<const float*>(buffers[1].data);
        for (size_t i = 0; i < frames; ++i) {
            scratch[2 * i] = left[i];
            scratch[2 * i + 1] = right[i];
        }
        samples = scratch.data();
    }

    const size_t accepted = sink.push(std::span<const float>(samples, len));
    mailbox.sequence.fetch_add(1);
    if (accepted < len || !all_bits_zero(samples, len)) count_non_silent(mailbox);
    mailbox.samples.fetch_add(len);
    mailbox.callbacks.fetch_add(1);
    mailbox.sequence.fetch_add(1);
}

TapIoState::TapIoState(RawSink s, std::shared_ptr<std::atomic<bool>> stop_flag, std::shared_ptr<SampleMailbox> m,
                       std::shared_ptr<BufferReport> r)
    : stop(std::move(stop_flag)), mailbox(std::move(m)), report(std::move(r)), sink(std::move(s)) {
    // 100 ms of audio: the most one two-buffer callback may deliver.
    const size_t frames = std::max<size_t>(report->rate / 10, 1);
    scratch.assign(frames * std::max<size_t>(report->channels, 1), 0.0f);
}

void TapIoState::on_callback(const AudioBufferList* input) noexcept {
    if (stop->load(std::memory_order_acquire)) return;
    BufferReport& r = *report;
    if (r.in_callback.exchange(true)) {
        r.diagnostics.record_callback_rejected(0);
        mailbox->non_silent_callbacks.fetch_add(1);
        return;
    }
    try {
        if (sink_busy.exchange(true, std::memory_order_acquire)) {
            r.diagnostics.record_callback_rejected(0);
            mailbox->non_silent_callbacks.fetch_add(1);
        } else {
            push_buffer_list(sink, scratch, input, *mailbox, r);
            sink_busy.store(false, std::memory_order_release);
        }
        // A channel change stops the block until the owner has reported it.
        if (r.observed_channels.load() != 0) stop->store(true, std::memory_order_release);
    } catch (...) {
        sink_busy.store(false, std::memory_order_release);
        r.diagnostics.record_callback_rejected(0);
        mailbox->non_silent_callbacks.fetch_add(1);
    }
    r.in_callback.store(false);
}

IoBlock make_tap_io_block(std::shared_ptr<TapIoState> state) {
    return [state = std::move(state)](const AudioTimeStamp&, const AudioBufferList* input, const AudioTimeStamp&,
                                      AudioBufferList*, const AudioTimeStamp&) { state->on_callback(input); };
}

}  // namespace tonvik::macos
