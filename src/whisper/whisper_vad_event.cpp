/*
 * Turns detector events, their reasons and failed calls into one-line text. The stream operators
 * nest: a failure prints its error and then its events, an event prints its position and hands its
 * payload on, and the payload operator takes reason words from the reason_text overloads.
 */
#include "whisper/whisper_vad_event.hpp"

#include <ostream>

namespace tonvik {

const char* reason_text(ProvisionalEndReason reason) {
    switch (reason) {
        case ProvisionalEndReason::Hysteresis: return "hysteresis";
        case ProvisionalEndReason::Finish: return "finish";
        case ProvisionalEndReason::Reset: return "reset";
        case ProvisionalEndReason::Error: return "error";
    }
    // Reached only by a value outside the enumerators, for instance from a cast; the caller still
    // gets a printable string rather than null.
    return "?";
}

const char* reason_text(ProvisionalCutReason reason) {
    switch (reason) {
        case ProvisionalCutReason::Limit: return "limit";
        case ProvisionalCutReason::Hysteresis: return "hysteresis";
        case ProvisionalCutReason::Finish: return "finish";
        case ProvisionalCutReason::Reset: return "reset";
        case ProvisionalCutReason::Error: return "error";
    }
    return "?";
}

const char* reason_text(EpochEndReason reason) {
    switch (reason) {
        case EpochEndReason::Finish: return "finish";
        case EpochEndReason::Reset: return "reset";
        case EpochEndReason::Error: return "error";
    }
    return "?";
}

std::ostream& operator<<(std::ostream& os, const WhisperVadEvent& e) {
    // Epoch 2, seq 5 with a segment from 100 to 900 prints as "#2.5 Segment [100, 900]".
    return os << "#" << e.epoch << "." << e.seq << " " << e.payload;
}

std::ostream& operator<<(std::ostream& os, const WhisperVadEvent::Payload& payload) {
    using E = WhisperVadEvent;
    // get_if yields null unless that alternative is held, so one branch at most writes. An
    // alternative without a branch here would print nothing.
    if (auto* p = std::get_if<E::Segment>(&payload)) {
        os << "Segment [" << p->start_ms << ", " << p->end_ms << "]";
    } else if (auto* p = std::get_if<E::ProvisionalSpeechStart>(&payload)) {
        os << "ProvisionalSpeechStart " << p->at_ms;
    } else if (auto* p = std::get_if<E::ProvisionalSpeechEnd>(&payload)) {
        os << "ProvisionalSpeechEnd " << reason_text(p->reason) << " " << p->at_ms;
    } else if (auto* p = std::get_if<E::ProvisionalCut>(&payload)) {
        os << "ProvisionalCut " << reason_text(p->reason) << " [" << p->start_ms << ", " << p->end_ms << "]";
    } else if (auto* p = std::get_if<E::EpochEnd>(&payload)) {
        os << "EpochEnd " << reason_text(p->reason);
    }
    return os;
}

std::ostream& operator<<(std::ostream& os, const WhisperVadFailure& f) {
    os << f.error << " with " << f.terminal_events.size() << " terminal events";
    // The separator goes before each event, so an empty list ends the text at "0 terminal events".
    for (const auto& e : f.terminal_events) os << "; " << e;
    return os;
}

}  // namespace tonvik
