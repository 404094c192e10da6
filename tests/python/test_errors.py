"""Engine errors as typed exceptions carrying AudioError objects, and the
error object classes (AudioError, ErrorContext, NativeFormat,
ShutdownReport, AudioLoss). Engine values are built through the test hooks."""
import sys
import threading

import pytest

import tonvik

# (error description, kind string, exception class, built-in base, message)
KINDS = [
    (("invalidArg", "bad"), "invalidArg", "InvalidArgumentError", ValueError, "invalid argument: bad"),
    (("invalidState", "late"), "invalidState", "InvalidStateError", RuntimeError, "invalid state: late"),
    (("deviceNotFound",), "deviceNotFound", "DeviceNotFoundError", RuntimeError, "device not found"),
    (("permissionDenied", "microphone", "d"), "permissionDenied", "RecordingPermissionError", RuntimeError,
     "microphone recording permission denied or not granted. Allow access in macOS System Settings > "
     "Privacy & Security > Microphone. Restart the app and retry with a new stream"),
    (("unsupportedOsVersion",), "unsupportedOsVersion", "UnsupportedOsVersionError", RuntimeError,
     "unsupported OS version"),
    (("deviceLost",), "deviceLost", "DeviceLostError", RuntimeError, "device lost"),
    (("backend", "boom"), "backend", "BackendError", RuntimeError, "backend error: boom"),
    (("whisperVad", 13), "backend", "BackendError", RuntimeError,
     "whisper VAD failed (Stopped): capture intake has already stopped"),
    (("unsupportedFormat", "3 ch"), "unsupportedFormat", "UnsupportedFormatError", ValueError,
     "unsupported output format: 3 ch"),
    (("nativeFormatChanged", (48000, 2), (44100, 1)), "nativeFormatChanged", "NativeFormatChangedError",
     RuntimeError,
     "native input format changed from 48000 Hz/2 channels to 44100 Hz/1 channels; recreate the stream"),
    (("unsupported",), "unsupported", "UnsupportedError", RuntimeError, "unsupported"),
    (("ambiguousDeviceName",), "ambiguousDeviceName", "AmbiguousDeviceNameError", RuntimeError,
     "device selection is ambiguous; select a unique device"),
]


def ctx(error, operation="start", lane=None, status=None):
    return ("context", error, operation, lane, status)


def raised(hooks, spec):
    with pytest.raises(Exception) as info:
        hooks.raise_error(spec)
    return info.value


@pytest.mark.parametrize("spec, kind, class_name, base, message", KINDS)
def test_every_kind_raises_its_class_with_message_and_audio_error(hooks, spec, kind, class_name, base, message):
    exc = raised(hooks, spec)
    assert type(exc) is getattr(tonvik, class_name)
    assert isinstance(exc, base)
    assert exc.args == (message,)
    assert str(exc) == message
    assert exc.audio_error.kind == kind
    assert exc.audio_error.message == message
    # Wrapping in contexts and groups keeps the innermost kind.
    wrapped = ("multiple", ctx(ctx(spec, "stop"), "join"), [("deviceLost",), ("backend", "x")])
    outer = raised(hooks, wrapped)
    assert type(outer) is getattr(tonvik, class_name)
    assert outer.audio_error.kind == kind
    assert str(outer) == hooks.error_text(wrapped)


def test_value_errors_and_runtime_errors_split_as_documented(hooks):
    value_errors = {"InvalidArgumentError", "UnsupportedFormatError"}
    for *_, class_name, base, _ in KINDS:
        cls = getattr(tonvik, class_name)
        assert issubclass(cls, ValueError) == (class_name in value_errors)
        assert issubclass(cls, RuntimeError) == (class_name not in value_errors)


def test_audio_error_property_is_read_only(hooks):
    exc = raised(hooks, ("deviceLost",))
    with pytest.raises(AttributeError):
        exc.audio_error = None


def test_conversion_still_works_when_the_errors_module_left_sys_modules(hooks):
    saved = sys.modules.pop("_tonvik_errors")
    try:
        exc = raised(hooks, ("backend", "x"))
        assert type(exc) is tonvik.BackendError
    finally:
        sys.modules["_tonvik_errors"] = saved


def test_conversion_from_many_threads_uses_the_same_classes(hooks):
    seen = []

    def convert():
        for _ in range(50):
            seen.append(type(raised(hooks, ("deviceLost",))))

    threads = [threading.Thread(target=convert) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert set(seen) == {tonvik.DeviceLostError}


def test_internal_fault_derives_directly_from_base_exception(hooks):
    with pytest.raises(BaseException) as info:
        try:
            hooks.internal_fault()
        except Exception:  # must not catch it
            pytest.fail("internal fault caught as Exception")
    cls = type(info.value)
    assert cls.__bases__ == (BaseException,)
    assert str(info.value) == "internal error: broken invariant (test)"


def test_contexts_run_from_outermost_to_innermost(hooks):
    spec = ctx(ctx(("deviceLost",), "start", "systemAudio", ("osStatus", "AudioDeviceStart", -50)),
               "rollback", None, ("hresult", "CoCreate", 0x80004005))
    err = hooks.audio_error(spec)
    assert err.message == ("device lost during start (system audio) (OSStatus -50) "
                           "during rollback (HRESULT 0x80004005)")
    assert [c.operation for c in err.contexts] == ["rollback", "start"]
    outer, inner = err.contexts
    assert outer.lane is None
    assert outer.native_status == {"type": "hresult", "call": "CoCreate", "bits": 0x80004005}
    assert inner.lane == "systemAudio"
    assert inner.native_status == {"type": "osStatus", "call": "AudioDeviceStart", "value": -50}
    assert inner.to_dict() == {"operation": "start", "lane": "systemAudio",
                               "native_status": {"type": "osStatus", "call": "AudioDeviceStart", "value": -50}}
    bare = hooks.audio_error(ctx(("deviceLost",), "flush")).contexts[0]
    assert bare.to_dict() == {"operation": "flush", "lane": None, "native_status": None}


@pytest.mark.parametrize("operation", ["enumerate", "start", "normalize", "flush", "reopen", "rollback", "stop",
                                       "join", "link"])
def test_operation_names(hooks, operation):
    assert hooks.audio_error(ctx(("deviceLost",), operation)).contexts[0].operation == operation


def test_group_walk_collects_inner_contexts_and_secondaries_first(hooks):
    inner_group = ("multiple", ctx(("backend", "p"), "stop"), [("backend", "s1")])
    spec = ctx(("multiple", ctx(inner_group, "join"), [("backend", "s2"), ("whisperVad", 5)]), "link")
    err = hooks.audio_error(spec)
    assert [c.operation for c in err.contexts] == ["link", "join", "stop"]
    assert [s.message for s in err.secondary] == [
        "backend error: s1", "backend error: s2",
        "whisper VAD failed (Inference): model inference or reset could not complete"]
    assert all(s.secondary == [] for s in err.secondary)
    assert err.kind == "backend"
    # A whisper secondary stays in the group but not in the text.
    assert err.message == ("backend error: p during stop; related failure: backend error: s1 during join; "
                           "related failure: backend error: s2 during link")
    d = err.to_dict()
    assert [c["operation"] for c in d["contexts"]] == ["link", "join", "stop"]
    assert [s["message"] for s in d["secondary"]] == [s.message for s in err.secondary]
    assert d["secondary"][2]["whisper_code"] == "Inference"


def test_attributes_are_new_objects_on_every_access(hooks):
    err = hooks.audio_error(("multiple", ctx(("deviceLost",)), [("backend", "b")]))
    assert err.contexts is not err.contexts
    assert err.secondary[0] is not err.secondary[0]
    assert err.to_dict() == err.to_dict()


@pytest.mark.parametrize("spec, expected", [
    (("backend", "x"), {"kind": "backend", "message": "backend error: x", "contexts": [], "secondary": []}),
    (ctx(("permissionDenied", "systemAudio", "detail")),
     {"kind": "permissionDenied",
      "message": "system audio recording permission denied or not granted. Check macOS System Settings > "
                 "Privacy & Security > Screen & System Audio Recording and allow System Audio Recording. "
                 "Restart the app and retry with a new stream during start",
      "contexts": [{"operation": "start", "lane": None, "native_status": None}],
      "secondary": [], "permission": "systemAudio"}),
    (("whisperVad", 0),
     {"kind": "backend",
      "message": "whisper VAD failed (InvalidParameter): a segmentation parameter is outside the supported domain",
      "contexts": [], "secondary": [], "whisper_code": "InvalidParameter"}),
    (("nativeFormatChanged", (48000, 2), (16000, 1)),
     {"kind": "nativeFormatChanged",
      "message": "native input format changed from 48000 Hz/2 channels to 16000 Hz/1 channels; recreate the stream",
      "contexts": [], "secondary": [],
      "advertised": {"sample_rate": 48000, "channels": 2}, "actual": {"sample_rate": 16000, "channels": 1}}),
])
def test_to_dict_has_optional_keys_only_when_they_apply(hooks, spec, expected):
    d = hooks.audio_error(spec).to_dict()
    assert d == expected
    assert list(d) == list(expected)


def test_optional_attributes_look_through_wrappers(hooks):
    err = hooks.audio_error(("multiple", ctx(("nativeFormatChanged", (48000, 2), (44100, 1))), [("deviceLost",)]))
    assert (err.advertised.sample_rate, err.advertised.channels) == (48000, 2)
    assert err.actual.to_dict() == {"sample_rate": 44100, "channels": 1}
    assert err.permission is None and err.whisper_code is None
    perm = hooks.audio_error(ctx(ctx(("permissionDenied", "microphone", ""))))
    assert perm.permission == "microphone"
    assert perm.advertised is None and perm.actual is None
    codes = [hooks.audio_error(ctx(("whisperVad", code))).whisper_code for code in range(14)]
    assert codes == ["InvalidParameter", "InvalidProbability", "InvalidPcm", "Overflow", "SessionFinished",
                     "Inference", "ModelLoad", "FailedSession", "InvalidStereoLength", "CaptureSampleOverflow",
                     "PtsOutOfRange", "UnsupportedConversionClock", "Conversion", "Stopped"]


def test_shutdown_report(hooks):
    report = hooks.shutdown_report(("deviceLost",), [("backend", "a"), ctx(("whisperVad", 5), "stop")])
    assert report.primary.kind == "deviceLost"
    assert [e.message for e in report.cleanup_errors] == [
        "backend error: a",
        "whisper VAD failed (Inference): model inference or reset could not complete during stop"]
    d = report.to_dict()
    assert d["primary"] == report.primary.to_dict()
    assert d["cleanup_errors"] == [e.to_dict() for e in report.cleanup_errors]
    empty = hooks.shutdown_report(None, [])
    assert empty.primary is None and empty.cleanup_errors == []
    assert empty.to_dict() == {"primary": None, "cleanup_errors": []}


@pytest.mark.parametrize("spec, path", [
    (("capture", None, "rawOverflow", 480, 48000, 2), {"type": "capture", "lane": None}),
    (("capture", "microphone", "corruptBuffer", 1, 44100, 1), {"type": "capture", "lane": "microphone"}),
    (("mixFifo", "systemAudio", "mixFifoOverflow", 9, 48000, 2), {"type": "mixFifo", "lane": "systemAudio"}),
    (("output", "primary", "outputOverflow", 960, 16000, 1), {"type": "output", "tap": "primary"}),
    (("output", "secondary", "callbackRejected", 3, 8000, 2), {"type": "output", "tap": "secondary"}),
])
def test_audio_loss(hooks, spec, path):
    loss = hooks.audio_loss(spec)
    _, _, reason, samples, rate, channels = spec
    assert (loss.path, loss.reason, loss.samples, loss.sample_rate, loss.channels) == (
        path, reason, samples, rate, channels)
    d = loss.to_dict()
    assert list(d) == ["path", "reason", "samples", "sample_rate", "channels"]
    assert d == {"path": path, "reason": reason, "samples": samples, "sample_rate": rate, "channels": channels}


def test_audio_loss_of_unknown_size_reports_none(hooks):
    loss = hooks.audio_loss(("capture", None, "malformedBuffer", 0, 48000, 2))
    assert loss.samples is None
    assert loss.to_dict()["samples"] is None


def test_invalid_loss_raises_typed_error(hooks):
    with pytest.raises(tonvik.InvalidArgumentError, match="loss rate must be positive"):
        hooks.audio_loss(("capture", None, "rawOverflow", 1, 0, 0))
