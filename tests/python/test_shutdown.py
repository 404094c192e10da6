"""How a Stream ends: stop() runs the shutdown once and reports the same
result every time, the remaining engine output and the addons' tails
arrive through poll_chunk, the `with` statement never replaces a body
exception, and no thread outlives its stream. Scripted backends stand in
for the platform."""
import gc
import time
import pathlib

import numpy as np
import pytest

import tonvik
from stream_hooks import backends, drain_chunks, drain_events, poll_chunks, thread_count, wait_for  # noqa: F401

SPEECH = pathlib.Path(__file__).resolve().parents[1] / "whisper" / "data" / "speech_16k_s16le.raw"


def test_stop_on_a_healthy_stream(backends):
    backends.set_backend("mic")
    stream = tonvik.open("mic")
    poll_chunks(stream, 2)
    assert stream.shutdown_report() is None
    assert stream.stop() is None
    report = stream.shutdown_report()
    assert report.primary is None and report.cleanup_errors == []
    drained = drain_chunks(stream)
    assert stream.stop() is None
    assert stream.poll_chunk() is None
    assert drain_chunks(stream) == [] and drained is not None
    assert backends.stats()["live_threads"] == 0


def test_denoised_stream_ends_with_the_denoiser_tail(backends):
    backends.set_backend("mic")
    stream = tonvik.open("mic", denoise=True)
    (first,) = poll_chunks(stream, 1)
    stream.stop()
    chunks = [first] + drain_chunks(stream)
    *audio, tail = chunks
    last = audio[-1]
    assert tail.frames == 480
    assert len(tail.data) == 480 * 2 * 4
    assert tail.seq == last.seq + 1
    assert tail.pts_ns == last.pts_ns + last.frames * 1_000_000_000 // 48000
    assert tail.flags == 0 and tail.vad_events == [] and tail.whisper_vad_events is None
    assert [c.seq for c in audio] == list(range(len(audio)))


def test_vad_stream_stopped_mid_speech_closes_the_segment(backends):
    speech = np.fromfile(SPEECH, "<i2").astype(np.float32) / 32768
    vad = tonvik.Vad()
    start = vad.process(speech, 16000, 1)[0].at_sample
    # The audio ends 600 ms into the first utterance; then the source stalls.
    cut = start + 9600
    backends.set_backend("mic", rate=16000, channels=1, samples=speech[:cut], stall_after_ms=cut // 16)
    stream = tonvik.open("mic", output_rate=16000, output_channels=1, vad={})
    chunks = poll_chunks(stream, cut // 320 - 1)
    time.sleep(0.2)
    stream.stop()
    chunks += drain_chunks(stream)
    *audio, tail = chunks
    events = [(e.type, e.at_sample) for c in chunks for e in c.vad_events]
    assert [t for t, _ in events] == ["speech_start", "speech_end"]
    assert tail.data == b"" and tail.frames == 0
    assert tail.seq == audio[-1].seq
    # The open segment is confirmed only by the tail's flush.
    assert [e.type for e in tail.vad_events] == ["speech_start", "speech_end"]
    assert abs(tail.vad_events[0].at_sample - start) <= 512


def test_terminal_permission_denial_is_raised_by_every_stop(backends):
    backends.set_backend("mic", deny_after_ms=60)
    stream = tonvik.open("mic")
    wait_for(lambda: stream.terminal_error() is not None)
    for _ in range(3):
        with pytest.raises(tonvik.RecordingPermissionError):
            stream.stop()
    primary = stream.shutdown_report().primary
    assert primary.kind == "permissionDenied" and primary.permission == "microphone"
    with pytest.raises(tonvik.RecordingPermissionError):
        stream.poll_chunk()
    assert "permissionDenied" in [e.type for e in drain_events(stream)]


def test_with_raises_a_shutdown_failure_when_the_body_succeeded(backends):
    backends.set_backend("mic", deny_after_ms=60)
    with pytest.raises(tonvik.RecordingPermissionError):
        with tonvik.open("mic") as stream:
            wait_for(lambda: stream.terminal_error() is not None)


def test_with_keeps_the_body_exception_and_attaches_the_shutdown_failure(backends):
    backends.set_backend("mic", deny_after_ms=60)
    with pytest.raises(KeyError) as info:
        with tonvik.open("mic") as stream:
            wait_for(lambda: stream.terminal_error() is not None)
            raise KeyError("body")
    assert isinstance(info.value.__context__, tonvik.RecordingPermissionError)
    with pytest.raises(tonvik.RecordingPermissionError):
        stream.stop()


def test_with_on_a_healthy_stream(backends):
    backends.set_backend("mic")
    with tonvik.open("mic") as stream:
        assert stream.__enter__() is stream
    assert stream.shutdown_report() is not None
    with pytest.raises(KeyError) as info:
        with tonvik.open("mic"):
            raise KeyError("body")
    assert info.value.__context__ is None
    assert stream.__exit__(None, None, None) is False


def test_dropping_a_stream_shuts_it_down(backends):
    backends.set_backend("mic")
    stream = tonvik.open("mic", vad={}, denoise=True)
    poll_chunks(stream, 1)
    del stream
    gc.collect()
    assert backends.stats()["live_threads"] == 0


def test_no_thread_outlives_open_stop_cycles(backends):
    backends.set_backend("mic")
    backends.set_backend("system")
    poll_chunks_ok = tonvik.open("mic")
    poll_chunks_ok.stop()  # warm up process-wide threads, if any
    before = thread_count()
    for i in range(5):
        stream = tonvik.open("mic" if i % 2 else "system", vad={} if i % 2 else None, denoise=bool(i % 2))
        poll_chunks(stream, 1)
        if i == 2:
            stream.switch_source("mic")
        stream.stop()
        del stream
    assert thread_count() == before
    assert backends.stats()["live_threads"] == 0
