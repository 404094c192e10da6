// A processor that rewrites the normalizer's canonical audio in place (the
// engine installs the denoiser here).
#pragma once

#include <span>
#include <vector>

namespace tonvik {

class InnerProcessor {
public:
    virtual ~InnerProcessor() = default;
    // Rewrites canonical interleaved stereo samples in place.
    virtual void process(std::span<float> samples) = 0;
    // Returns the processor's remaining tail (canonical stereo) and resets it.
    virtual std::vector<float> flush() = 0;
};

}  // namespace tonvik
