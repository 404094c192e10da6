// The tap chain against the simulated Core Audio: building and rolling back
// in the right order, validating every buffer list the audio thread
// delivers, and never allocating or waiting inside the IO block.
#include <gtest/gtest.h>

#include "../platform/printers.hpp"

#include <mutex>
#include <optional>

#include "core/raw_ring.hpp"
#include "macos/os_status.hpp"
#include "macos/tap_chain.hpp"
#include "platform/sim/realtime_probe.hpp"
#include "platform/sim/sim_core_audio.hpp"

namespace tonvik::macos {
namespace {

using sim::SimBuffer;
using sim::SimCallback;

// Release order is the reverse of creation: stop the device, then remove its IO proc, the
// aggregate, and last the tap the aggregate refers to. Tests compare the call log with this whole
// list, so a missing, repeated or reordered call fails.
const std::vector<std::string> kFullRelease = {"AudioDeviceStop", "AudioDeviceDestroyIOProcID",
                                               "AudioHardwareDestroyAggregateDevice",
                                               "AudioHardwareDestroyProcessTap"};

// Sample i is from * (i + 1), so the ramp starts at from rather than at zero and no sample counts
// as silence. ramp(480) runs from 0.001 to 0.48, and because values differ by position, a shifted
// or swapped sample shows up in a comparison.
std::vector<float> ramp(size_t n, float from = 0.001f) {
    std::vector<float> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = from * float(i + 1);
    return v;
}

class TapChainTest : public ::testing::Test {
protected:
    // deliver() waits for an exact callback count, so the only callbacks should be the ones a test
    // sends.
    TapChainTest() { audio->set_live_tap_feed(false); }

    // The chain gets the writing end of the ring and the fixture keeps the reading end. Calling
    // this again replaces the consumer, so samples left in an earlier ring can no longer be read.
    RawSink make_sink(uint32_t rate = 48000, uint16_t channels = 2, size_t capacity = 1 << 20) {
        auto [p, c] = raw_ring(capacity);
        consumer.emplace(std::move(c));
        return RawSink(std::move(p), rate, channels);
    }

    // Uses whatever simulator audio points to at the time of the call, so a test that swaps the
    // simulator must do so first. The sink is always 48000 Hz stereo here.
    Result<TapChain> build(TapKind kind = TapKind::global_excluding({})) {
        return build_tap_chain(audio, kind, kind.name(), make_sink());
    }

    // Delivers one callback on the running chain's audio thread and waits
    // until the block has run.
    void deliver(SimCallback cb) {
        // The ASSERT macros need a void function and return only from this helper, not from the
        // calling test. Exactly one running device is required, so a stopped or failed chain is
        // caught here.
        auto devices = audio->running_tap_devices();
        ASSERT_EQ(devices.size(), 1u);
        ASSERT_TRUE(audio->deliver(devices[0], std::move(cb)));
        // The simulator's count is cumulative, so the first call waits for 1, the next for 2.
        // Without this wait a test could read the ring before the block has written to it.
        ASSERT_TRUE(audio->await_delivered(devices[0], ++delivered));
    }

    std::vector<float> drain_ring() {
        // Sized from what is available now, so call it after deliver() has returned. It empties
        // the ring, and gives an empty vector when nothing was pushed.
        std::vector<float> out(consumer->available());
        consumer->pop_slice(out);
        return out;
    }

    // The result includes first itself and runs to the end of the log. If first was not called,
    // the result is empty.
    std::vector<std::string> calls_after(const std::string& first) const {
        auto log = audio->call_log();
        auto it = std::find(log.begin(), log.end(), first);
        return {it, log.end()};
    }

    // Must stay declared before audio, whose initializer uses it: members are initialized in
    // declaration order.
    std::shared_ptr<sim::SimClock> clock = std::make_shared<sim::SimClock>();
    std::shared_ptr<sim::SimCoreAudio> audio = std::make_shared<sim::SimCoreAudio>(clock);
    std::optional<RawConsumer> consumer;
    // Callbacks sent to the current simulator. Reset it to 0 whenever audio is replaced, or
    // deliver() waits for a count the new simulator has not reached.
    uint64_t delivered = 0;
};

TEST_F(TapChainTest, DescribesTheTapAndItsPrivateAggregate) {
    auto chain = build(TapKind::device_excluding({301, 302}, "uid-usb"));
    ASSERT_TRUE(chain.ok()) << chain.error().to_string();
    auto tap = audio->last_tap_description();
    ASSERT_TRUE(tap);
    EXPECT_EQ(tap->initializer, TapInitializer::ExcludingProcessesAndDeviceUid);
    EXPECT_EQ(tap->processes, (std::vector<AudioObjectID>{301, 302}));
    EXPECT_EQ(tap->device_uid, "uid-usb");
    EXPECT_EQ(tap->stream, 0);
    EXPECT_EQ(tap->name, "tonvik-system-device-tap");
    EXPECT_TRUE(tap->is_private);
    EXPECT_FALSE(tap->uuid.empty());

    auto agg = audio->last_aggregate_description();
    ASSERT_TRUE(agg);
    EXPECT_EQ(agg->name, "tonvik-system-device-tap");
    EXPECT_FALSE(agg->uid.empty());
    // The two identifiers must differ, yet the aggregate's tap entry checked below must carry the
    // tap's own uuid, since that is what links the aggregate to the tap.
    EXPECT_NE(agg->uid, tap->uuid);
    EXPECT_TRUE(agg->is_private);
    EXPECT_FALSE(agg->is_stacked);
    EXPECT_TRUE(agg->tap_auto_start);
    ASSERT_EQ(agg->taps.size(), 1u);
    EXPECT_EQ(agg->taps[0].uid, tap->uuid);
    EXPECT_TRUE(agg->taps[0].drift);
    EXPECT_EQ(chain->format(), (NativeFormat{48000, 2}));

    EXPECT_STREQ(TapKind::process_mixdown({}).name(), "tonvik-process-tap");
    EXPECT_STREQ(TapKind::global_excluding({}).name(), "tonvik-system-tap");
}

// The point of failure moves one step further through the build from case to case. Each expected
// log is complete: the creation calls made so far, then the release of only what exists. When the
// aggregate is refused, for example, just the tap is destroyed.
TEST_F(TapChainTest, FailedBuildsReleaseWhatTheyCreatedInOrder) {
    struct Case {
        const char* name;
        std::function<void(sim::SimCoreAudio&)> script;
        Error expected;
        std::vector<std::string> calls;
    };
    // Errors from the plain factories need their operation set to Start to equal what the build
    // returns. map_os_status_at takes the operation as an argument, so those rows do without this.
    auto start = [](Error e) { return with_operation(std::move(e), Operation::Start); };
    // The null rows cover a call that yields no object: that must fail the build too, and the
    // missing object must not be destroyed. The 44100 Hz row fails against the 48000 Hz sink
    // before an aggregate is created. A refused start still expects AudioDeviceStop before the
    // other releases.
    const std::vector<Case> cases = {
        {"tap refused", [](auto& a) { a.fail("AudioHardwareCreateProcessTap", status::kPermissions); },
         map_os_status_at(Operation::Start, "AudioHardwareCreateProcessTap", status::kPermissions),
         {"AudioHardwareCreateProcessTap"}},
        {"no tap id", [](auto& a) { a.return_null("AudioHardwareCreateProcessTap"); },
         start(Error::backend("native tap creation returned no audio object")), {"AudioHardwareCreateProcessTap"}},
        {"format unreadable", [](auto& a) { a.fail_property(selector::kTapFormat, status::kBadObject); },
         map_os_status_at(Operation::Start, "AudioObjectGetPropertyData(TapFormat)", status::kBadObject),
         {"AudioHardwareCreateProcessTap", "AudioHardwareDestroyProcessTap"}},
        {"tap at 44100 Hz", [](auto& a) { a.set_tap_format(float_pcm_format(44100, 2)); },
         start(Error::native_format_changed({48000, 2}, {44100, 2})),
         {"AudioHardwareCreateProcessTap", "AudioHardwareDestroyProcessTap"}},
        {"aggregate refused", [](auto& a) { a.fail("AudioHardwareCreateAggregateDevice", status::kNotRunning); },
         map_os_status_at(Operation::Start, "AudioHardwareCreateAggregateDevice", status::kNotRunning),
         {"AudioHardwareCreateProcessTap", "AudioHardwareCreateAggregateDevice", "AudioHardwareDestroyProcessTap"}},
        {"no aggregate id", [](auto& a) { a.return_null("AudioHardwareCreateAggregateDevice"); },
         start(Error::backend("native aggregate creation returned no device")),
         {"AudioHardwareCreateProcessTap", "AudioHardwareCreateAggregateDevice", "AudioHardwareDestroyProcessTap"}},
        {"IO proc refused", [](auto& a) { a.fail("AudioDeviceCreateIOProcIDWithBlock", -50); },
         map_os_status_at(Operation::Start, "AudioDeviceCreateIOProcIDWithBlock", -50),
         {"AudioHardwareCreateProcessTap", "AudioHardwareCreateAggregateDevice", "AudioDeviceCreateIOProcIDWithBlock",
          "AudioHardwareDestroyAggregateDevice", "AudioHardwareDestroyProcessTap"}},
        {"no IO proc", [](auto& a) { a.return_null("AudioDeviceCreateIOProcIDWithBlock"); },
         start(Error::backend("native callback registration returned no owner")),
         {"AudioHardwareCreateProcessTap", "AudioHardwareCreateAggregateDevice", "AudioDeviceCreateIOProcIDWithBlock",
          "AudioHardwareDestroyAggregateDevice", "AudioHardwareDestroyProcessTap"}},
        {"start refused", [](auto& a) { a.fail("AudioDeviceStart", status::kPermissions); },
         map_os_status_at(Operation::Start, "AudioDeviceStart", status::kPermissions),
         {"AudioHardwareCreateProcessTap", "AudioHardwareCreateAggregateDevice", "AudioDeviceCreateIOProcIDWithBlock",
          "AudioDeviceStart", "AudioDeviceStop", "AudioDeviceDestroyIOProcID", "AudioHardwareDestroyAggregateDevice",
          "AudioHardwareDestroyProcessTap"}},
    };
    for (const Case& c : cases) {
        // A new simulator per case keeps scripted failures and logged calls from leaking into the
        // next one. It has to be in place before script and build() use it.
        audio = std::make_shared<sim::SimCoreAudio>(clock);
        c.script(*audio);
        auto chain = build();
        ASSERT_FALSE(chain.ok()) << c.name;
        EXPECT_EQ(chain.error(), c.expected) << c.name << ": " << chain.error().to_string();
        EXPECT_EQ(audio->call_log(), c.calls) << c.name;
        // Counts cannot be negative, so a zero sum means that no tap, aggregate or IO proc is
        // left.
        EXPECT_EQ(audio->live_taps() + audio->live_aggregates() + audio->live_io_procs(), 0u) << c.name;
    }
}

// Two failures are scripted: the start itself and the last step of the rollback. The start error
// must stay primary, with the cleanup error kept beside it under Operation::Stop.
TEST_F(TapChainTest, NopeAtStartIsASystemAudioDenialAndCleanupFailuresAreKept) {
    audio->fail("AudioDeviceStart", status::kPermissions);
    audio->fail("AudioHardwareDestroyProcessTap", status::kBadObject);
    auto chain = build();
    ASSERT_FALSE(chain.ok());
    // The denial must be readable from the group as a whole, without the caller having to look
    // inside for the primary error.
    EXPECT_EQ(chain.error().permission(), Permission::SystemAudio);
    ASSERT_EQ(chain.error().tag(), ErrorTag::Multiple);
    const ErrorGroup& group = chain.error().group();
    EXPECT_EQ(group.primary(), map_os_status_at(Operation::Start, "AudioDeviceStart", status::kPermissions));
    ASSERT_EQ(group.secondary().size(), 1u);
    EXPECT_EQ(*group.secondary()[0],
              map_os_status_at(Operation::Stop, "AudioHardwareDestroyProcessTap", status::kBadObject));
    EXPECT_EQ(calls_after("AudioDeviceStop"), kFullRelease);
}

TEST_F(TapChainTest, StopReleasesOnceAndRepeatsItsResult) {
    auto chain = build();
    ASSERT_TRUE(chain.ok());
    audio->fail("AudioDeviceStop", status::kBadDevice);
    // Drops the build calls, so the comparisons below see release calls alone.
    audio->clear_call_log();
    auto first = chain->stop_checked();
    ASSERT_FALSE(first.ok());
    EXPECT_EQ(first.error(), map_os_status_at(Operation::Stop, "AudioDeviceStop", status::kBadDevice));
    // The other releases still happened.
    EXPECT_EQ(audio->call_log(), kFullRelease);
    EXPECT_EQ(audio->live_taps() + audio->live_aggregates(), 0u);
    auto second = chain->stop_checked();
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error(), first.error());
    // The log still holds one release sequence, so the second stop returned the stored error
    // without touching the devices again.
    EXPECT_EQ(audio->call_log(), kFullRelease);
}

TEST_F(TapChainTest, DroppingARunningChainReleasesIt) {
    {
        auto chain = build();
        ASSERT_TRUE(chain.ok());
        audio->clear_call_log();
    }
    // The chain has gone out of scope without an explicit stop. The fixture's own reference keeps
    // the simulator alive, so its log can still be read.
    EXPECT_EQ(audio->call_log(), kFullRelease);
    EXPECT_EQ(audio->live_io_procs(), 0u);
}

// One scripted callback sequence and what it must leave behind.
struct BufferCase {
    const char* name;
    std::vector<SimCallback> callbacks;
    // Exact ring contents after all the callbacks, in interleaved order.
    std::vector<float> pushed;
    // Callbacks whose buffer list was accepted, including one whose samples only partly fit in the
    // ring.
    uint64_t callbacks_counted;
    uint64_t samples_counted;
    // Callbacks not shown to be silent. Rejected and partly pushed ones count too, so it is 0 only
    // when a complete buffer of exact zeros got through.
    uint64_t non_silent;
    bool malformed;
    // The channel count that did not match the sink, or 0 if there was no mismatch. A value other
    // than 0 also means the stop flag must be set.
    uint32_t observed_channels;
    // In samples. It comes last and has a default so that only the case with a small ring needs to
    // give it.
    size_t ring_capacity = 1 << 20;
};

// Applies change to the first buffer only, so the callback must have one.
SimCallback with_buffer(uint32_t channels, std::vector<float> samples, std::function<void(SimBuffer&)> change) {
    SimCallback cb = SimCallback::interleaved(channels, std::move(samples));
    change(cb.buffers[0]);
    return cb;
}

// Builds l0, r0, l1, r1 and so on. r must be at least as long as l, because only l's length bounds
// the loop.
std::vector<float> interleave(const std::vector<float>& l, const std::vector<float>& r) {
    std::vector<float> out;
    for (size_t i = 0; i < l.size(); ++i) {
        out.push_back(l[i]);
        out.push_back(r[i]);
    }
    return out;
}

TEST_F(TapChainTest, ValidatesEveryBufferListTheAudioThreadDelivers) {
    const auto stereo = ramp(960);
    const auto left = ramp(480, 0.002f), right = ramp(480, -0.003f);
    auto zeros_with_negative_zero = std::vector<float>(960, 0.0f);
    // -0.0f compares equal to 0.0f, so the ring comparison cannot tell them apart. The non-silent
    // count of 1 expected for this case is what shows that a negative zero is not taken for exact
    // silence.
    zeros_with_negative_zero[517] = -0.0f;
    // Has a buffer list with nothing in it, unlike no_list below. The first is expected to be
    // ignored without a loss, the second reported as malformed.
    SimCallback zero_buffers;
    SimCallback no_list;
    no_list.no_list = true;
    SimCallback uneven = SimCallback::planar({ramp(480), ramp(479)});
    SimCallback empty_frames = SimCallback::interleaved(2, {});
    // The channel counts become 0 and 2, which add up to the 2 the sink wants. A check of the
    // total alone would accept this list, so each buffer has to be checked.
    SimCallback zero_channel_buffer = SimCallback::planar({ramp(4), ramp(4)});
    zero_channel_buffer.buffers[0].channels = 0;
    zero_channel_buffer.buffers[1].channels = 2;
    SimCallback three_mono = SimCallback::planar({ramp(4), ramp(4), ramp(4)});

    // In the four-channel case the second callback is valid stereo, yet nothing is pushed and the
    // non-silent count stays 1, not 2: once stopped, the block does no more counting. In the last
    // case 960 zeros meet a ring of 500. The ring holds 500, the sample count is still 960, and
    // the callback is not counted as silent because part of it was lost.
    const std::vector<BufferCase> cases = {
        {"one stereo buffer", {SimCallback::interleaved(2, stereo)}, stereo, 1, 960, 1, false, 0},
        {"two mono buffers", {SimCallback::planar({left, right})}, interleave(left, right), 1, 960, 1, false, 0},
        {"two buffers above the scratch size", {SimCallback::planar({ramp(6000), ramp(6000)})}, {}, 0, 0, 1, true, 0},
        // 1004 bytes with two channels: not a whole number of 8-byte frames.
        {"bytes not a whole frame", {with_buffer(2, ramp(251), [](SimBuffer&) {})}, {}, 0, 0, 1, true, 0},
        {"all exact zeros", {SimCallback::zeros(2, 480)}, std::vector<float>(960, 0.0f), 1, 960, 0, false, 0},
        {"negative zero", {SimCallback::interleaved(2, zeros_with_negative_zero)}, zeros_with_negative_zero, 1, 960, 1,
         false, 0},
        {"no buffer list", {no_list}, {}, 0, 0, 1, true, 0},
        {"zero buffers", {zero_buffers}, {}, 0, 0, 1, false, 0},
        {"null data", {with_buffer(2, ramp(8), [](SimBuffer& b) { b.null_data = true; })}, {}, 0, 0, 1, true, 0},
        {"misaligned data", {with_buffer(2, ramp(8), [](SimBuffer& b) { b.misaligned = true; })}, {}, 0, 0, 1, true, 0},
        {"buffers of different lengths", {uneven}, {}, 0, 0, 1, true, 0},
        {"no frames", {empty_frames}, {}, 0, 0, 1, false, 0},
        {"a buffer without channels", {zero_channel_buffer}, {}, 0, 0, 1, true, 0},
        {"mono into a stereo sink", {SimCallback::interleaved(1, ramp(480))}, {}, 0, 0, 1, false, 1},
        {"three mono buffers", {three_mono}, {}, 0, 0, 1, false, 3},
        {"four channels stop the block", {SimCallback::interleaved(4, ramp(1920)), SimCallback::interleaved(2, stereo)},
         {}, 0, 0, 1, false, 4},
        {"partly pushed zeros", {SimCallback::zeros(2, 480)}, std::vector<float>(500, 0.0f), 1, 960, 1, false, 0, 500},
    };
    for (const BufferCase& c : cases) {
        auto [p, cons] = raw_ring(c.ring_capacity);
        consumer.emplace(std::move(cons));
        audio = std::make_shared<sim::SimCoreAudio>(clock);
        // The fixture's constructor set this only on the simulator that has just been replaced.
        audio->set_live_tap_feed(false);
        delivered = 0;
        auto chain = build_tap_chain(audio, TapKind::global_excluding({}), "t", RawSink(std::move(p), 48000, 2));
        ASSERT_TRUE(chain.ok()) << c.name;
        for (const SimCallback& cb : c.callbacks) deliver(cb);

        EXPECT_EQ(drain_ring(), c.pushed) << c.name;
        auto snap = chain->mailbox().snapshot();
        ASSERT_TRUE(snap) << c.name;
        EXPECT_EQ(snap->callbacks, c.callbacks_counted) << c.name;
        EXPECT_EQ(snap->samples, c.samples_counted) << c.name;
        EXPECT_EQ(snap->non_silent_callbacks, c.non_silent) << c.name;
        auto losses = chain->buffer_report().diagnostics.drain();
        ASSERT_TRUE(losses.ok());
        if (c.malformed) {
            // One malformed callback must leave exactly one loss entry.
            ASSERT_EQ(losses->size(), 1u) << c.name;
            EXPECT_EQ((*losses)[0].reason, LossReason::MalformedBuffer) << c.name;
            EXPECT_EQ((*losses)[0].samples, 0u) << c.name;  // size not known
        } else {
            EXPECT_TRUE(losses->empty()) << c.name;
        }
        EXPECT_EQ(chain->buffer_report().observed_channels.load(), c.observed_channels) << c.name;
        // Only a channel mismatch stops the block. Malformed lists are dropped while the chain
        // keeps running.
        EXPECT_EQ(chain->stop_flag().load(), c.observed_channels != 0) << c.name;
    }
}

// Setting the in-progress flag by hand gives a repeatable overlap, without depending on thread
// timing.
TEST_F(TapChainTest, ACallbackThatFindsAnotherInProgressIsRejected) {
    auto chain = build();
    ASSERT_TRUE(chain.ok());
    chain->buffer_report().in_callback.store(true);  // another callback is running
    deliver(SimCallback::zeros(2, 480));
    EXPECT_TRUE(drain_ring().empty());
    EXPECT_TRUE(chain->buffer_report().in_callback.load());  // left to its owner
    auto snap = chain->mailbox().snapshot();
    ASSERT_TRUE(snap);
    // The data was all zeros, but a rejected callback is not inspected, so it cannot be counted as
    // silent.
    EXPECT_EQ(snap->non_silent_callbacks, 1u);
    EXPECT_EQ(snap->callbacks, 0u);
    auto losses = chain->buffer_report().diagnostics.drain();
    ASSERT_TRUE(losses.ok());
    ASSERT_EQ(losses->size(), 1u);
    EXPECT_EQ((*losses)[0].reason, LossReason::CallbackRejected);

    // Plays the part of the other callback finishing. The next one must then be accepted in full:
    // 480 frames of 2 channels give 960 samples.
    chain->buffer_report().in_callback.store(false);
    deliver(SimCallback::zeros(2, 480));
    EXPECT_EQ(drain_ring().size(), 960u);
}

TEST_F(TapChainTest, ConcurrentCallbacksNeverCorruptTheCounters) {
    constexpr int kThreads = 4, kRounds = 300;
    // Room for all 4 * 300 callbacks of 960 samples, 1,152,000 in total, even if none is rejected.
    // A full ring would cause partial pushes and break the equalities below.
    auto [p, c] = raw_ring(size_t(kThreads) * kRounds * 960);
    consumer.emplace(std::move(c));
    auto chain = build_tap_chain(audio, TapKind::global_excluding({}), "t", RawSink(std::move(p), 48000, 2));
    ASSERT_TRUE(chain.ok());
    ASSERT_TRUE(audio->deliver_overlapping(audio->running_tap_devices().at(0), SimCallback::zeros(2, 480), kThreads,
                                           kRounds));
    auto snap = chain->mailbox().snapshot();
    ASSERT_TRUE(snap);
    // Every callback either pushed a complete silent buffer or was rejected.
    EXPECT_EQ(snap->callbacks + snap->non_silent_callbacks, uint64_t(kThreads * kRounds));
    // Holds only if the callback and sample counters are updated together. A lost or doubled
    // update of one of them would break the ratio of 960.
    EXPECT_EQ(snap->samples, snap->callbacks * 960);
    EXPECT_EQ(consumer->available(), snap->samples);
}

TEST_F(TapChainTest, IoBlockNeverAllocatesOrLocksWhileStreaming) {
    // The allocation counter of this binary must be live for the check to mean anything.
    const uint64_t before = sim::thread_allocations();
    // The volatile pointer keeps the compiler from dropping the unused allocation, which would
    // leave the counter unchanged.
    void* volatile probe = ::operator new(16);
    ::operator delete(probe);
    ASSERT_GT(sim::thread_allocations(), before);

    auto chain = build();
    ASSERT_TRUE(chain.ok());
    const uint64_t calls_before = audio->block_calls();
    // Each round takes four paths through the block: interleaved, planar, rejected and silent. The
    // accepted ones push 2,880 samples a round, 57,600 in all, so the ring of 1,048,576 does not
    // fill up.
    for (int i = 0; i < 20; ++i) {
        deliver(SimCallback::interleaved(2, ramp(960)));
        deliver(SimCallback::planar({ramp(480), ramp(480)}));
        deliver(SimCallback::planar({ramp(6000), ramp(6000)}));  // rejected as malformed
        deliver(SimCallback::zeros(2, 480));
    }
    // 20 rounds of 4 callbacks. This shows the block really ran; otherwise zero allocations would
    // prove nothing.
    EXPECT_EQ(audio->block_calls() - calls_before, 80u);
    EXPECT_EQ(audio->block_allocations(), 0u);
    if (sim::lock_counter_installed()) {  // not under sanitizers, which own the mutex functions
        std::mutex m;
        // Same kind of check as for the allocation counter: locking a mutex here must raise the
        // count, or a count of zero for the block would say nothing.
        const uint64_t locks = sim::thread_locks();
        m.lock();
        m.unlock();
        ASSERT_GT(sim::thread_locks(), locks);
    }
    EXPECT_EQ(audio->block_locks(), 0u);
}

}  // namespace
}  // namespace tonvik::macos
