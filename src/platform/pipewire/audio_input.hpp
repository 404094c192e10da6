// The microphone backend's audio-input layer over PipeWire: input devices
// are Audio/Source nodes (named by their node name), the default one comes
// from the "default" metadata, and an input stream is a capture stream on
// the device delivering interleaved f32 on the PipeWire data thread.
#pragma once

#include <memory>
#include <vector>

#include "mic/audio_input.hpp"

namespace tonvik::pipewire {

class PipeWireAudioInput final : public mic::AudioInputLayer {
public:
    std::shared_ptr<mic::InputDevice> default_input_device() override;
    Result<std::vector<std::shared_ptr<mic::InputDevice>>, mic::LayerError> devices() override;
    // F32 only: PipeWire converts whatever the device delivers.
    Result<std::unique_ptr<mic::InputStream>, mic::LayerError> build_input_stream(const mic::InputDevice& device,
                                                                                  const mic::StreamRequest& request,
                                                                                  mic::DataCallback on_data,
                                                                                  mic::ErrorCallback on_error) override;
};

}  // namespace tonvik::pipewire
