#include "vad/vad_error.hpp"

namespace tonvik {

std::string VadError::display() const {
    const char* prefix = "";
    switch (kind_) {
        case Kind::ModelLoad: prefix = "model load error: "; break;
        case Kind::Inference: prefix = "inference error: "; break;
        case Kind::InvalidConfig: prefix = "invalid config: "; break;
        case Kind::InvalidPcm: prefix = "invalid PCM format: "; break;
        case Kind::Resample: prefix = "resampling error: "; break;
        case Kind::Reset: prefix = "reset error: "; break;
    }
    return prefix + text_;
}

}  // namespace tonvik
