"""The value classes: event and device-event conversion, repr texts,
to_dict views and the chunk's sample and event attributes."""
import array
import struct

import numpy as np
import pytest
from hypothesis import given, settings, strategies as st

import tonvik

MIC_ADVICE = ("Allow access in macOS System Settings > Privacy & Security > Microphone. "
              "Restart the app and retry with a new stream")
SYSTEM_ADVICE = ("Check macOS System Settings > Privacy & Security > Screen & System Audio Recording and "
                 "allow System Audio Recording. Restart the app and retry with a new stream")
LOSS = ("output", "primary", "outputOverflow", 960, 48000, 2)
LOSS_DICT = {"path": {"type": "output", "tap": "primary"}, "reason": "outputOverflow", "samples": 960,
             "sample_rate": 48000, "channels": 2}

# (engine event, expected to_dict, or None where "error" needs its own check)
EVENTS = [
    (("chunkDropped", 7), {"type": "chunkDropped", "count": 7}),
    (("stalled",), {"type": "stalled"}),
    (("recovered",), {"type": "recovered"}),
    (("permissionDenied", "microphone", "ignored detail"),
     {"type": "permissionDenied", "permission": "microphone",
      "message": "microphone recording permission denied or not granted. " + MIC_ADVICE}),
    (("permissionPending", "microphone", "ignored"),
     {"type": "permissionPending", "permission": "microphone",
      "message": "Recording permission is pending. " + MIC_ADVICE}),
    (("permissionPending", "systemAudio", "ignored"),
     {"type": "permissionPending", "permission": "systemAudio",
      "message": "Recording permission is pending. " + SYSTEM_ADVICE}),
    (("silenceWhileSourceActive", "ignored"),
     {"type": "silenceWhileSourceActive",
      "message": "Capture is silent while the source is active; check recording permissions and source access."}),
    (("deviceLost",), {"type": "deviceLost"}),
    (("error", "legacy text"), {"type": "error", "message": "capture failed"}),
    (("terminalError", ("deviceLost",)), {"type": "terminalError", "error": None}),
    (("recoverableError", ("backend", "r")), {"type": "recoverableError", "error": None}),
    (("shutdownError", ("whisperVad", 13)), {"type": "shutdownError", "error": None}),
    (("audioLoss", LOSS), {"type": "audioLoss", "loss": LOSS_DICT}),
    (("clipped",), {"type": "clipped"}),
    (("permissionGranted",), {"type": "permissionGranted", "permission": "microphone"}),
]


@pytest.mark.parametrize("spec, expected", EVENTS, ids=[e[0][0] + str(i) for i, e in enumerate(EVENTS)])
def test_stream_event_conversion(hooks, spec, expected):
    event = hooks.stream_event(spec)
    d = event.to_dict()
    if "error" in expected:
        error = hooks.audio_error(spec[1])
        expected = dict(expected, error=error.to_dict())
        assert event.error.to_dict() == error.to_dict()
        assert isinstance(event.error, tonvik.AudioError)
    else:
        assert event.error is None
    assert d == expected
    assert list(d) == list(expected)
    assert event.type == expected["type"]
    for name in ("count", "permission", "message"):
        assert getattr(event, name) == expected.get(name)
    if "loss" in expected:
        assert event.loss.to_dict() == LOSS_DICT
    else:
        assert event.loss is None
    assert repr(event) == f'StreamEvent(type="{expected["type"]}")'


DEVICE = ("pw:42", 'Built-in "Mic"', "mic", 48000, 2, False, True)
DEVICE_DICT = {"id": "pw:42", "name": 'Built-in "Mic"', "source_kind": "mic", "sample_rate": 48000,
               "channels": 2, "is_loopback": False, "is_default": True}

DEVICE_EVENTS = [
    (("added", DEVICE), {"type": "added", "device": DEVICE_DICT},
     'DeviceEvent(type="added", device=Some, id=None, source_kind=None)'),
    (("removed", "pw:42"), {"type": "removed", "id": "pw:42"},
     'DeviceEvent(type="removed", device=None, id=Some("pw:42"), source_kind=None)'),
    (("defaultChanged", "out", "system"), {"type": "defaultChanged", "id": "out", "source_kind": "system"},
     'DeviceEvent(type="defaultChanged", device=None, id=Some("out"), source_kind=Some("system"))'),
    (("defaultCleared", "mic"), {"type": "defaultCleared", "source_kind": "mic"},
     'DeviceEvent(type="defaultCleared", device=None, id=None, source_kind=Some("mic"))'),
    (("rescanRequired", 12), {"type": "rescanRequired", "dropped_events": 12},
     'DeviceEvent(type="rescanRequired", device=None, id=None, source_kind=None)'),
]


@pytest.mark.parametrize("spec, expected, text", DEVICE_EVENTS)
def test_device_event_conversion(hooks, spec, expected, text):
    event = hooks.device_event(spec)
    d = event.to_dict()
    assert d == expected
    assert list(d) == list(expected)
    if "device" in d:
        assert list(d["device"]) == list(DEVICE_DICT)
    assert repr(event) == text
    assert event.type == expected["type"]
    assert event.id == expected.get("id")
    assert event.source_kind == expected.get("source_kind")
    assert event.dropped_events == expected.get("dropped_events")
    assert event.message is None
    if spec[0] == "added":
        assert event.device is not event.device
        assert event.device.name == 'Built-in "Mic"'
    else:
        assert event.device is None


def test_device_info(hooks):
    info = hooks.device_info(DEVICE)
    assert {name: getattr(info, name) for name in DEVICE_DICT} == DEVICE_DICT
    assert repr(info) == ('DeviceInfo(id="pw:42", name="Built-in \\"Mic\\"", source_kind="mic", '
                          'sample_rate=48000, channels=2, is_loopback=False, is_default=True)')
    loopback = hooks.device_info(("sink", "Speakers", "system", 44100, 2, True, False))
    assert loopback.source_kind == "system" and loopback.is_loopback is True
    assert "is_loopback=True, is_default=False" in repr(loopback)


@pytest.mark.parametrize("spec, text", [
    ((4242, "Music", "/usr/bin/music", "org.music", True),
     'ProcessInfo(pid=4242, name="Music", executable="/usr/bin/music", bundle_id="org.music", '
     'is_output_active=True)'),
    ((7, "tab\there", None, None, None),
     'ProcessInfo(pid=7, name="tab\\there", executable=None, bundle_id=None, is_output_active=None)'),
    ((8, "x", "x", None, False),
     'ProcessInfo(pid=8, name="x", executable="x", bundle_id=None, is_output_active=False)'),
])
def test_process_info(hooks, spec, text):
    info = hooks.process_info(spec)
    assert (info.pid, info.name, info.executable, info.bundle_id, info.is_output_active) == spec
    assert repr(info) == text


def test_vad_event(hooks):
    start = hooks.vad_event(True, 16000)
    end = hooks.vad_event(False, 2**64 - 1)
    assert (start.type, start.at_sample) == ("speech_start", 16000)
    assert (end.type, end.at_sample) == ("speech_end", 2**64 - 1)
    assert repr(start) == 'VadEvent(type="speech_start", at_sample=16000)'
    assert repr(end) == f'VadEvent(type="speech_end", at_sample={2**64 - 1})'


def test_audio_chunk_fields_data_and_repr(hooks):
    samples = [0.5, -0.25, 1.0, -1.0, 0.1, 0.0]
    chunk = hooks.audio_chunk(samples, frames=3, frame_index=2**63, pts_ns=-20_000_000, seq=9, flags=3,
                              dropped_before=2**32 - 1, peak=1.0, rms=0.1, vad_events=[(True, 5), (False, 9)])
    assert (chunk.frames, chunk.frame_index, chunk.pts_ns, chunk.seq, chunk.flags, chunk.dropped_before) == (
        3, 2**63, -20_000_000, 9, 3, 2**32 - 1)
    assert chunk.peak == 1.0
    assert chunk.rms == np.float32(0.1)
    assert chunk.data == struct.pack("<6f", *samples)
    assert len(chunk.data) == chunk.frames * 2 * 4
    assert np.frombuffer(chunk.data, dtype="<f4").tolist() == np.float32(samples).tolist()
    assert chunk.data is not chunk.data
    assert repr(chunk) == ("AudioChunk(frames=3, seq=9, pts_ns=-20000000, flags=3, dropped_before=4294967295, "
                           "peak=1, rms=0.1, vad_events=2)")
    first, second = chunk.vad_events, chunk.vad_events
    assert first is not second and first[0] is not second[0]
    assert [(e.type, e.at_sample) for e in first] == [("speech_start", 5), ("speech_end", 9)]
    assert chunk.whisper_vad_events is None


def test_carrier_chunk(hooks):
    marker = object()
    chunk = hooks.audio_chunk([], vad_events=[], whisper_events=[marker])
    assert chunk.data == b"" and chunk.frames == 0
    assert repr(chunk) == ("AudioChunk(frames=0, seq=0, pts_ns=0, flags=0, dropped_before=0, "
                           "peak=0, rms=0, vad_events=0)")
    events = chunk.whisper_vad_events
    assert events == [marker] and events is not chunk.whisper_vad_events
    assert hooks.audio_chunk([], whisper_events=[]).whisper_vad_events == []


@pytest.mark.parametrize("value, text", [
    (0.0, "0"), (-0.0, "-0"), (1.0, "1"), (0.1, "0.1"), (0.5, "0.5"), (1e-7, "0.0000001"),
    (123456.0, "123456"), (3.4028234663852886e38, "340282350000000000000000000000000000000"),
    (1.401298464324817e-45, "0.000000000000000000000000000000000000000000001"),
    (float("inf"), "inf"), (float("-inf"), "-inf"), (float("nan"), "nan"),
])
def test_float_text_examples(hooks, value, text):
    assert hooks.float_text(value) == text


@settings(max_examples=2000, deadline=None)
@given(st.integers(min_value=0, max_value=2**32 - 1))
def test_float_text_is_the_shortest_round_trip_without_exponent(hooks, bits):
    value = np.frombuffer(struct.pack("<I", bits), dtype="<f4")[0]
    if not np.isfinite(value):
        return
    text = hooks.float_text(float(value))
    assert "e" not in text
    assert np.float32(float(text)) == value
    assert text == np.format_float_positional(value, unique=True, trim="-")


@pytest.mark.parametrize("text, expected", [
    ("plain", '"plain"'),
    ('say "hi"\\now', '"say \\"hi\\"\\\\now"'),
    ("a\nb\rc\td\0e", '"a\\nb\\rc\\td\\0e"'),
    ("\x01\x1f\x7f\x85", '"\\u{1}\\u{1f}\\u{7f}\\u{85}"'),
    ("Mikrofon – Größe 🎤", '"Mikrofon – Größe 🎤"'),
])
def test_quoted_text(hooks, text, expected):
    assert hooks.quoted(text) == expected


def test_quoted_text_replaces_invalid_utf8(hooks):
    assert hooks.quoted_bytes(b"a\xffb\xc3") == '"a\ufffdb\ufffd"'
    assert hooks.quoted_bytes(b"\xed\xa0\x80") == '"\ufffd\ufffd\ufffd"'  # an encoded surrogate
