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
from stream_hooks import backends, drain_chunks, drain_events, poll_chunks, thread_count  # noqa: F401
from support import wait_for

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
    assert tail.frames == 480  # the denoiser's delay: everything it still held
    assert len(tail.data) == 480 * 2 * 4
    assert tail.seq == last.seq + 1
    assert tail.pts_ns == last.pts_ns + last.frames * 1_000_000_000 // 48000
    assert tail.flags == 0 and tail.vad_events == [] and tail.whisper_vad_events is None
    assert [c.seq for c in audio] == list(range(len(audio)))


@pytest.mark.parametrize("attachment", [{}, {"whisper_vad": tonvik.WhisperVadStreamOptions()}], ids=["alone", "whisper"])
def test_denoised_chunks_are_the_denoiser_over_the_plain_chunks_then_its_tail(backends, attachment):
    # One denoise path, whether or not a whisper attachment reads the
    # capture: the same chunks, numbers and samples.
    def capture(**kwargs):
        exactly_captured_tone(backends, 5)
        stream = tonvik.open("mic", **kwargs)
        audio = []
        wait_for(lambda: audio.extend(c for c in drain_chunks(stream) if c.frames) or len(audio) >= 5)
        stream.stop()
        audio += [c for c in drain_chunks(stream) if c.frames]
        return audio

    plain = capture()
    denoised = capture(denoise=True, **attachment)
    assert len(denoised) == len(plain) + 1
    numbers = [(c.seq, c.frame_index, c.frames, c.flags) for c in plain]
    assert [(c.seq, c.frame_index, c.frames, c.flags) for c in denoised[:-1]] == numbers
    reference = tonvik.Denoiser(2)
    expected = reference.process(np.frombuffer(b"".join(c.data for c in plain), np.float32)) + reference.flush()
    got = np.frombuffer(b"".join(c.data for c in denoised), np.float32)
    np.testing.assert_array_equal(got, np.array(expected, np.float32))
    assert got[-480 * 2:].any(), "the tail holds the end of the tone"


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


DRAIN = "backend error: binding output drain failed during flush"
TAIL = "backend error: binding VAD tail processing failed during flush"
FLUSH = "backend error: binding VAD flush failed during flush"


def exactly_captured_tone(backends, chunks):
    """A source that pushes exactly `chunks` 20 ms chunks of a tone, then
    nothing (so that the stream's whole output is known)."""
    t = np.arange(chunks * 960) / 48000
    tone = np.repeat((0.3 * np.sin(2 * np.pi * 220 * t)).astype(np.float32), 2)
    backends.set_backend("mic", samples=tone, speed=8.0, stall_after_ms=chunks * 20)


@pytest.mark.parametrize(
    "when_vad_fails, cleanup",
    [
        # The drain stops at the first chunk the detector refuses; the tail
        # and the flush then meet the stopped detector.
        ("before the drain", [DRAIN, TAIL, FLUSH]),
        # Every chunk was already polled (and refused) before stop: nothing
        # is left to drain, but the tail and the flush still fail.
        ("while polling", [TAIL, FLUSH]),
    ],
)
def test_vad_failures_at_shutdown_become_cleanup_errors_and_events(backends, when_vad_fails, cleanup):
    exactly_captured_tone(backends, 25)
    backends.set_vad_failing(False)
    stream = tonvik.open("mic", vad={})
    if when_vad_fails == "before the drain":
        wait_for(lambda: backends.stats()["started"] == 1)
        time.sleep(0.2)  # audio queues up unpolled
        backends.set_vad_failing(True)
    else:
        poll_chunks(stream, 5)
        backends.set_vad_failing(True)
        consumed = 5
        deadline = time.monotonic() + 10
        while consumed < 25:  # each refused chunk is consumed by the poll that reports it
            assert time.monotonic() < deadline
            try:
                if stream.poll_chunk() is None:
                    time.sleep(0.005)
                    continue
            except RuntimeError as failure:
                assert "scripted failure" in str(failure)
            consumed += 1
    for _ in range(2):  # the same result on every stop
        with pytest.raises(tonvik.BackendError) as raised:
            stream.stop()
        assert str(raised.value).startswith(cleanup[0])
    report = stream.shutdown_report()
    assert report.primary is None
    assert [e.message for e in report.cleanup_errors] == cleanup
    shutdown_events = [e for e in drain_events(stream) if e.type == "shutdownError"]
    assert [e.error.message for e in shutdown_events] == cleanup
    backends.set_vad_failing(None)


def test_whisper_events_still_arrive_after_a_terminal_failure(backends):
    # Audio queued at the failure is dropped, but the chunks that carry the
    # segmenter's closing events are not: they come first, then the failure.
    backends.set_backend("mic", deny_after_ms=400)
    backends.set_whisper_source(probability=0.9)
    stream = tonvik.open("mic", whisper_vad=tonvik.WhisperVadStreamOptions())
    polled = poll_chunks(stream, 3)
    assert [type(e).__name__ for e in polled[0].whisper_vad_events] == ["EpochStartEvent"]
    wait_for(lambda: stream.terminal_error() is not None)
    with pytest.raises(tonvik.RecordingPermissionError):
        stream.stop()
    delivered = []
    with pytest.raises(tonvik.RecordingPermissionError):
        while True:
            delivered.append(stream.poll_chunk())
    assert delivered and all(c is not None and c.frames == 0 and c.data == b"" for c in delivered)
    kinds = [type(e).__name__ for c in delivered for e in c.whisper_vad_events]
    assert kinds[-1] == "EpochEndEvent"
    assert delivered[-1].pts_ns >= polled[-1].pts_ns
    with pytest.raises(tonvik.RecordingPermissionError):
        stream.poll_chunk()
