#include "python/stream/capture_args.hpp"

#include <string>
#include <string_view>
#include <utility>

#include "denoise/denoiser.hpp"
#include "python/binding/repr_text.hpp"
#include "python/binding/ref.hpp"
#include "python/errors/to_py_err.hpp"
#include "python/processing/processing_errors.hpp"
#include "python/processing/raise_built.hpp"
#include "python/stream/vad_parts_maker.hpp"

namespace tonvik::py {

VadPartsMaker& stream_vad_parts_maker() {
    static VadPartsMaker maker;
    return maker;
}

namespace {

constexpr size_t kMaxExcludePids = 4096;
constexpr const char* kNotASequence = "exclude_pids must be a sequence of integers or None";

std::optional<std::optional<std::string>> optional_text(PyObject* obj, const char* name) {
    if (obj == nullptr || obj == Py_None) return std::optional<std::string>();
    auto text = to_utf8(obj, name);
    if (!text) return std::nullopt;
    return std::optional<std::string>(std::move(*text));
}

// A bool, or a NumPy boolean scalar.
std::optional<bool> to_flag(PyObject* obj, const char* name) {
    if (!PyBool_Check(obj)) {
        Ref module = Ref::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(obj)), "__module__"));
        Ref type_name = Ref::steal(PyType_GetName(Py_TYPE(obj)));
        PyErr_Clear();
        const bool numpy_bool = module && type_name && PyUnicode_Check(module.get()) &&
                                PyUnicode_CompareWithASCIIString(module.get(), "numpy") == 0 &&
                                (PyUnicode_CompareWithASCIIString(type_name.get(), "bool_") == 0 ||
                                 PyUnicode_CompareWithASCIIString(type_name.get(), "bool") == 0);
        if (numpy_bool) {
            const int truth = PyObject_IsTrue(obj);
            if (truth < 0) return std::nullopt;
            return truth == 1;
        }
    }
    return to_bool(obj, name);
}

// Whether `obj` counts as a sequence of ids; a failing instance test is
// reported as unraisable and counts as "no".
bool is_id_sequence(PyObject* obj) {
    if (PyUnicode_Check(obj) || PyBytes_Check(obj) || PyDict_Check(obj)) return false;
    if (PyList_Check(obj) || PyTuple_Check(obj)) return true;
    Ref abc = Ref::steal(PyImport_ImportModule("collections.abc"));
    Ref sequence = abc ? Ref::steal(PyObject_GetAttrString(abc.get(), "Sequence")) : Ref();
    const int is = sequence ? PyObject_IsInstance(obj, sequence.get()) : -1;
    if (is < 0) {
        PyErr_WriteUnraisable(obj);
        return false;
    }
    return is == 1;
}

// repr(obj) as UTF-8, or a placeholder when repr fails.
std::string repr_or_placeholder(PyObject* obj) {
    Ref repr = Ref::steal(PyObject_Repr(obj));
    if (repr) {
        Py_ssize_t size = 0;
        const char* utf8 = PyUnicode_AsUTF8AndSize(repr.get(), &size);
        if (utf8 != nullptr) return std::string(utf8, static_cast<size_t>(size));
    }
    PyErr_Clear();
    return "<unrepresentable value>";
}

std::optional<uint32_t> parse_pid(PyObject* item, Py_ssize_t index) {
    if (PyLong_Check(item) && !PyBool_Check(item)) {
        const unsigned long long value = PyLong_AsUnsignedLongLong(item);
        if (!(value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) && value != 0 &&
            value <= UINT32_MAX) {
            return static_cast<uint32_t>(value);
        }
        PyErr_Clear();
    }
    PyObject* kind = PyLong_Check(item) && !PyBool_Check(item) ? PyExc_ValueError : PyExc_TypeError;
    const std::string shown = repr_or_placeholder(item);
    PyErr_Format(kind, "exclude_pids[%zd] must be a positive integer in 1..=4294967295, got %s", index,
                 shown.c_str());
    return std::nullopt;
}

bool parse_source_kind(const std::string& kind, SourceKind& out) {
    static constexpr std::pair<std::string_view, SourceKind> kKinds[] = {
        {"mic", SourceKind::Mic},
        {"system", SourceKind::System},
        {"process", SourceKind::ProcessLoopback},
        {"mix", SourceKind::Mix},
    };
    for (const auto& [name, value] : kKinds) {
        if (kind == name) {
            out = value;
            return true;
        }
    }
    PyErr_Format(PyExc_ValueError, "unknown kind: %s (expected mic|system|process|mix)", quoted_text(kind).c_str());
    return false;
}

bool parse_process_mode(const std::string& mode, ProcessMode& out) {
    if (mode == "include") {
        out = ProcessMode::Include;
    } else if (mode == "exclude") {
        out = ProcessMode::Exclude;
    } else {
        PyErr_Format(PyExc_ValueError, "unknown mode: %s (expected include|exclude)", quoted_text(mode).c_str());
        return false;
    }
    return true;
}

// d[key], or null with no error set when the key is missing.
std::optional<Ref> lookup(PyObject* dict, const char* key) {
    Ref value = Ref::steal(PyMapping_GetItemString(dict, key));
    if (value) return value;
    if (!PyErr_ExceptionMatches(PyExc_KeyError)) return std::nullopt;
    PyErr_Clear();
    return Ref();
}

constexpr const char* kVadKeys[] = {"threshold",     "neg_threshold", "min_speech_ms", "min_silence_ms",
                                    "speech_pad_ms", "max_speech_ms", "sample_rate"};

// Every key of a vad={...} dict must be a setting: a misspelt key (say
// "treshold") would otherwise leave its setting at the default without a
// word. InvalidArgumentError names the key and the accepted ones.
bool refuse_unknown_vad_keys(PyObject* dict) {
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    Py_ssize_t pos = 0;
    while (PyDict_Next(dict, &pos, &key, &value)) {
        bool known = false;
        if (PyUnicode_Check(key)) {
            for (const char* name : kVadKeys) known = known || PyUnicode_CompareWithASCIIString(key, name) == 0;
        }
        if (known) continue;
        const Ref held = Ref::borrow(key);  // repr may run Python code
        std::string message = "vad: unknown key " + repr_or_placeholder(held.get()) + " (accepted: ";
        for (const char* name : kVadKeys) message += std::string(name == kVadKeys[0] ? "" : ", ") + name;
        raise_error(Error::invalid_arg(message + ")"));
        return false;
    }
    return true;
}

// The VAD settings of a vad={...} dict; keys are read in a fixed order,
// then any key that is not a setting is refused.
std::optional<VadConfig> vad_config_from_dict(PyObject* dict) {
    VadConfig config;
    auto threshold = lookup(dict, "threshold");
    if (!threshold) return std::nullopt;
    if (*threshold) {
        auto value = to_f32(threshold->get(), "threshold");
        if (!value) return std::nullopt;
        config.threshold = *value;
    }
    auto neg = lookup(dict, "neg_threshold");
    if (!neg) return std::nullopt;
    if (*neg && neg->get() != Py_None) {
        auto value = to_f32(neg->get(), "neg_threshold");
        if (!value) return std::nullopt;
        config.neg_threshold = *value;
    }
    const std::pair<const char*, uint32_t*> durations[] = {
        {"min_speech_ms", &config.min_speech_ms}, {"min_silence_ms", &config.min_silence_ms},
        {"speech_pad_ms", &config.speech_pad_ms}, {"max_speech_ms", &config.max_speech_ms},
        {"sample_rate", &config.sample_rate},
    };
    for (const auto& [key, field] : durations) {
        auto item = lookup(dict, key);
        if (!item) return std::nullopt;
        if (!*item) continue;
        auto value = to_u32(item->get(), key);
        if (!value) return std::nullopt;
        *field = *value;
    }
    if (!refuse_unknown_vad_keys(dict)) return std::nullopt;
    return config;
}

}  // namespace

std::optional<CaptureArgs> convert_capture_args(std::span<PyObject* const> a) {
    CaptureArgs out;
    auto kind = to_utf8(a[0], "kind");
    if (!kind) return std::nullopt;
    out.kind = std::move(*kind);
    auto device_id = optional_text(a[1], "device_id");
    if (!device_id) return std::nullopt;
    out.device_id = std::move(*device_id);
    if (a[2] != nullptr && a[2] != Py_None) {
        auto pid = to_u32(a[2], "process_id");
        if (!pid) return std::nullopt;
        out.process_id = *pid;
    }
    if (a[3] != nullptr) {
        auto mode = to_utf8(a[3], "mode");
        if (!mode) return std::nullopt;
        out.mode = std::move(*mode);
    }
    if (a[4] != nullptr) {
        auto flag = to_flag(a[4], "exclude_self");
        if (!flag) return std::nullopt;
        out.exclude_self = *flag;
    }
    out.exclude_pids = a[5];
    if (a[6] != nullptr) {
        auto rate = to_u32(a[6], "output_rate");
        if (!rate) return std::nullopt;
        out.output_rate = *rate;
    }
    if (a[7] != nullptr) {
        auto channels = to_u16(a[7], "output_channels");
        if (!channels) return std::nullopt;
        out.output_channels = *channels;
    }
    if (a[8] != nullptr) {
        auto chunk_ms = to_u32(a[8], "chunk_ms");
        if (!chunk_ms) return std::nullopt;
        out.chunk_ms = *chunk_ms;
    }
    if (a[9] != nullptr) {
        auto gain = to_f32(a[9], "gain");
        if (!gain) return std::nullopt;
        out.gain = *gain;
    }
    auto mic_device_id = optional_text(a[10], "mic_device_id");
    if (!mic_device_id) return std::nullopt;
    out.mic_device_id = std::move(*mic_device_id);
    auto system_device_id = optional_text(a[11], "system_device_id");
    if (!system_device_id) return std::nullopt;
    out.system_device_id = std::move(*system_device_id);
    if (a[12] != nullptr) {
        auto gain = to_f32(a[12], "mic_gain");
        if (!gain) return std::nullopt;
        out.mic_gain = *gain;
    }
    if (a[13] != nullptr) {
        auto gain = to_f32(a[13], "system_gain");
        if (!gain) return std::nullopt;
        out.system_gain = *gain;
    }
    if (a[14] != nullptr && a[14] != Py_None) {
        if (!PyDict_Check(a[14])) {
            Ref got = Ref::steal(PyType_GetName(Py_TYPE(a[14])));
            if (got) PyErr_Format(PyExc_TypeError, "argument 'vad': expected dict, got '%U'", got.get());
            return std::nullopt;
        }
        out.vad = a[14];
    }
    if (a[15] != nullptr) {
        auto flag = to_bool(a[15], "denoise");
        if (!flag) return std::nullopt;
        out.denoise = *flag;
    }
    return out;
}

std::optional<std::vector<uint32_t>> parse_exclude_pids(PyObject* obj) {
    std::vector<uint32_t> pids;
    if (obj == nullptr || obj == Py_None) return pids;
    if (!is_id_sequence(obj)) {
        PyErr_SetString(PyExc_TypeError, kNotASequence);
        return std::nullopt;
    }
    const Py_ssize_t length = PySequence_Size(obj);
    if (length < 0) return std::nullopt;
    if (static_cast<size_t>(length) > kMaxExcludePids) {
        PyErr_SetString(PyExc_ValueError, "exclude_pids: too many entries (max 4096)");
        return std::nullopt;
    }
    pids.reserve(static_cast<size_t>(length));
    for (Py_ssize_t i = 0; i < length; ++i) {
        Ref item = Ref::steal(PySequence_GetItem(obj, i));
        if (!item) return std::nullopt;
        auto pid = parse_pid(item.get(), i);
        if (!pid) return std::nullopt;
        pids.push_back(*pid);
    }
    return pids;
}

std::optional<StreamConfig> build_stream_config(const CaptureArgs& args, std::vector<uint32_t> exclude_pids) {
    if (args.chunk_ms != kChunkMs) {
        raise_error(Error::invalid_arg("chunk_ms must be 20"));
        return std::nullopt;
    }
    StreamConfig config;
    if (!parse_source_kind(args.kind, config.source)) return std::nullopt;
    if (!parse_process_mode(args.mode, config.mode)) return std::nullopt;
    config.device_id = args.device_id;
    config.target_pid = args.process_id;
    config.exclude_self = args.exclude_self;
    config.exclude_pids = std::move(exclude_pids);
    config.output = OutputFormat{args.output_rate, args.output_channels};
    config.secondary.reset();
    config.chunk_ms = kChunkMs;
    config.ring_capacity_chunks = 50;
    config.gain = args.gain;
    config.mic_device_id = args.mic_device_id;
    config.system_device_id = args.system_device_id;
    config.mix_mic_gain = args.mic_gain;
    config.mix_system_gain = args.system_gain;
    return config;
}

std::optional<Addons> build_addons(const CaptureArgs& args, uint32_t output_rate, uint16_t output_channels) {
    Addons addons;
    if (args.denoise) {
        if (output_rate != 48000) {
            PyErr_Format(PyExc_ValueError,
                         "denoise requires 48000 Hz output (output_rate=%u). Set output_rate to 48000 when "
                         "denoise=True.",
                         static_cast<unsigned>(output_rate));
            return std::nullopt;
        }
        if (auto valid = Denoiser::check_channels(output_channels); !valid.ok()) {
            raise_built(denoise_err_to_py(valid.error()));
            return std::nullopt;
        }
    }
    if (args.vad != nullptr) {
        auto config = vad_config_from_dict(args.vad);
        if (!config) return std::nullopt;
        const VadPartsMaker& maker = stream_vad_parts_maker();
        auto vad = Vad::create(*config, maker ? maker() : VadParts{});
        if (!vad.ok()) {
            raise_built(vad_err_to_py(vad.error()));
            return std::nullopt;
        }
        addons.vad.emplace(std::move(vad).value());
    }
    return addons;
}

}  // namespace tonvik::py
