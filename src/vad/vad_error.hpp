// The error value of the Silero speech-detection path (engine, PCM
// converter, streaming VAD): a kind and a text, displayed as a fixed prefix
// followed by the text.
#pragma once

#include <cstdint>
#include <string>

namespace tonvik {

class VadError {
public:
    enum class Kind : uint8_t { ModelLoad, Inference, InvalidConfig, InvalidPcm, Resample, Reset };

    VadError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

    static VadError model_load(std::string text) { return {Kind::ModelLoad, std::move(text)}; }
    static VadError inference(std::string text) { return {Kind::Inference, std::move(text)}; }
    static VadError invalid_config(std::string text) { return {Kind::InvalidConfig, std::move(text)}; }
    static VadError invalid_pcm(std::string text) { return {Kind::InvalidPcm, std::move(text)}; }
    static VadError resample(std::string text) { return {Kind::Resample, std::move(text)}; }
    static VadError reset(std::string text) { return {Kind::Reset, std::move(text)}; }

    Kind kind() const { return kind_; }
    const std::string& text() const { return text_; }
    // "model load error: {text}", "inference error: {text}", ...
    std::string display() const;

    bool operator==(const VadError&) const = default;

private:
    Kind kind_;
    std::string text_;
};

}  // namespace tonvik
