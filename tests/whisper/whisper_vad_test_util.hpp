// Shared helpers of the streaming detector tests.
#pragma once

#include <gtest/gtest.h>

#include "scripted_probability_source.hpp"
#include "whisper/whisper_vad.hpp"

namespace tonvik::test {

using Events = WhisperVad::Events;
using Ev = WhisperVadEvent;

inline WhisperVad make_vad(bool provisional, const WhisperVadParams& params = {},
                           const InferenceBackendFactory& source = scripted_source()) {
    auto vad = WhisperVad::create(params, provisional, source);
    EXPECT_TRUE(vad.ok());
    return std::move(vad).value();
}

// The events of a call that must succeed.
inline Events ok(Result<Events, WhisperVadFailure> r) {
    EXPECT_TRUE(r.ok()) << r.error();
    return r.ok() ? std::move(r).value() : Events{};
}

inline std::vector<Ev::Payload> payloads(const Events& events) {
    std::vector<Ev::Payload> out;
    for (const auto& e : events) out.push_back(e.payload);
    return out;
}

inline void append(Events& to, const Events& from) { to.insert(to.end(), from.begin(), from.end()); }

}  // namespace tonvik::test
