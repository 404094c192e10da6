"""Real capture through a private PipeWire, seen through the public API:
known tones and a spoken sentence are played with pw-play/paplay, and what
tonvik captures is measured (tone frequency and level by DFT, isolation
between players, speech boundaries against the played signal); inventories
and the device watcher against the session's virtual devices; a target that
dies ends capture with DeviceLost instead of a hang.

Every wait has a deadline (wait_for/collect); players are killed after each
test."""
import os
import re
import shutil
import signal
import subprocess

import numpy as np
import pytest

import tonvik
from pipewire_session import (RATE, collect, db, pipewire_session, pw, read_wav, samples,  # noqa: F401
                              tone_amplitude, wait_for, wait_until_playing)

# A tone counts as heard at the played level within this tolerance.
LEVEL_TOLERANCE_DB = 1.0
ISOLATION_DB = 40.0
# Measured on the last half second of a capture, when every link is up.
ANALYSIS_FRAMES = RATE // 2


def tail(chunks, channel=0):
    audio = samples(chunks)
    assert len(audio) >= ANALYSIS_FRAMES
    return audio[-ANALYSIS_FRAMES:, channel]


def assert_heard(signal_, frequency, amplitude):
    level = tone_amplitude(signal_, frequency)
    assert abs(db(level / amplitude)) < LEVEL_TOLERANCE_DB, \
        f"{frequency} Hz at {level:.4f}, expected {amplitude} (±{LEVEL_TOLERANCE_DB} dB)"


def assert_absent(signal_, frequency, reference):
    level = tone_amplitude(signal_, frequency)
    assert db(level / reference) < -ISOLATION_DB, \
        f"{frequency} Hz leaks at {db(level / reference):.1f} dB relative to {reference}"


def assert_clean_timeline(chunks):
    """No drops and no discontinuities: sample positions are stream time."""
    assert all(c.dropped_before == 0 and c.flags & 1 == 0 for c in chunks), \
        [(c.seq, c.flags, c.dropped_before) for c in chunks if c.dropped_before or c.flags & 1]
    assert [c.seq for c in chunks] == list(range(chunks[0].seq, chunks[0].seq + len(chunks)))


# --- inventories ------------------------------------------------------------------------------


def test_devices_lists_the_virtual_microphone_then_the_outputs(pw):
    listed = tonvik.devices()
    by_id = {d.id: d for d in listed}
    expected = {
        # id: (source_kind, is_loopback, is_default)
        "tonvik_mic": ("mic", False, True),
        "tonvik_out": ("system", True, True),
        "tonvik_mic_feed": ("system", True, False),
    }
    for device_id, (kind, loopback, default) in expected.items():
        assert device_id in by_id, [d.id for d in listed]
        d = by_id[device_id]
        assert (d.source_kind, d.is_loopback, d.is_default) == (kind, loopback, default), device_id
        assert (d.sample_rate, d.channels) == (48000, 2), device_id
        assert d.name == device_id
    kinds = [d.source_kind for d in listed]
    assert kinds == sorted(kinds, key=lambda k: k != "mic"), "microphones come before output devices"


@pytest.mark.parametrize("client", ["native", "pulse"])
def test_processes_lists_a_running_player(pw, client):
    player = pw.play(pw.tone(440, 0.1), client=client)
    wait_until_playing(player)
    listed = {p.pid: p for p in tonvik.processes()}
    entry = listed[player.pid]
    assert entry.is_output_active is True
    assert entry.name in ("pw-play", "pw-cat", "paplay"), entry.name
    assert os.getpid() not in listed, "the calling process is never listed"


def test_the_daemon_is_looked_up_in_the_environment_at_each_call(pw, tmp_path):
    # tonvik was imported before the session existed; pointing the
    # environment elsewhere and back must take effect on the next call.
    empty = tmp_path / "runtime"
    empty.mkdir(mode=0o700)
    os.environ["XDG_RUNTIME_DIR"] = str(empty)
    for call in (tonvik.devices, tonvik.processes, lambda: tonvik.open("system")):
        with pytest.raises(tonvik.BackendError, match="could not be reached"):
            call()
    os.environ["XDG_RUNTIME_DIR"] = pw.env["XDG_RUNTIME_DIR"]
    assert "tonvik_out" in [d.id for d in tonvik.devices()]


# --- system capture ---------------------------------------------------------------------------


@pytest.mark.parametrize("excluded, heard, absent", [
    ((), (440, 1000), ()),
    ((440,), (1000,), (440,)),
    ((1000,), (440,), (1000,)),
], ids=["nothing-excluded", "exclude-440-player", "exclude-1000-player"])
def test_system_capture_hears_the_players_minus_the_excluded(pw, excluded, heard, absent):
    amplitude = 0.25
    players = {440: pw.play(pw.tone(440, amplitude)), 1000: pw.play(pw.tone(1000, amplitude), client="pulse")}
    wait_until_playing(*players.values())
    with tonvik.open("system", exclude_pids=[players[f].pid for f in excluded]) as stream:
        chunks = collect(stream, 1.0)
    audio = samples(chunks)
    for channel in (0, 1):
        signal_ = audio[-ANALYSIS_FRAMES:, channel]
        for frequency in heard:
            assert_heard(signal_, frequency, amplitude)
        for frequency in absent:
            assert_absent(signal_, frequency, amplitude)


def test_system_capture_of_a_named_output_device(pw):
    # Played into the microphone's feed sink only: the default output stays silent.
    player = pw.play(pw.tone(660, 0.5), target="tonvik_mic_feed")
    wait_until_playing(player)
    with tonvik.open("system", device_id="tonvik_mic_feed") as named, tonvik.open("system") as default:
        named_chunks = collect(named, 1.0)
        default_chunks = collect(default, 0.6)
    assert_heard(tail(named_chunks), 660, 0.5)
    assert max(c.peak for c in default_chunks) == 0.0


# --- per-process capture ----------------------------------------------------------------------


@pytest.mark.parametrize("mode", ["include", "exclude"])
@pytest.mark.parametrize("target_client", ["native", "pulse"])
def test_process_capture_separates_two_concurrent_players(pw, mode, target_client):
    amplitude = 0.5
    other_client = "pulse" if target_client == "native" else "native"
    target = pw.play(pw.tone(440, amplitude), client=target_client)
    other = pw.play(pw.tone(1000, amplitude), client=other_client)
    wait_until_playing(target, other)
    with tonvik.open("process", process_id=target.pid, mode=mode) as stream:
        chunks = collect(stream, 1.0)
    wanted, unwanted = (440, 1000) if mode == "include" else (1000, 440)
    signal_ = tail(chunks)
    assert_heard(signal_, wanted, amplitude)
    assert_absent(signal_, unwanted, amplitude)


@pytest.mark.parametrize("target, error, text", [
    (os.getpid, tonvik.DeviceNotFoundError, None),  # this process plays nothing
    (lambda: 0, tonvik.InvalidArgumentError, "target_pid must be in 1..=i32::MAX"),
    (lambda: 2**31, tonvik.InvalidArgumentError, "target_pid must be in 1..=i32::MAX"),
], ids=["no-output", "zero", "beyond-i32"])
def test_process_capture_refuses_targets_without_output(pw, target, error, text):
    for mode in ("include", "exclude"):
        with pytest.raises(error, match=text and re.escape(text)):
            tonvik.open("process", process_id=target(), mode=mode)


def test_killing_the_target_ends_process_capture_with_device_lost(pw):
    player = pw.play(pw.tone(440, 0.5, seconds=10))
    wait_until_playing(player)
    stream = tonvik.open("process", process_id=player.pid)
    collect(stream, 0.3)
    player.send_signal(signal.SIGKILL)

    def lost():
        try:
            stream.poll_chunk()
        except tonvik.DeviceLostError as e:
            return e
        return None

    error = wait_for(lost, 3.0, "DeviceLostError from poll_chunk")
    assert error.audio_error.kind == "deviceLost"
    # Terminal: every later poll and stop raise it again.
    with pytest.raises(tonvik.DeviceLostError):
        stream.poll_chunk()
    with pytest.raises(tonvik.DeviceLostError):
        stream.stop()
    with pytest.raises(tonvik.DeviceLostError):
        stream.stop()
    assert stream.shutdown_report().primary.kind == "deviceLost"
    events = []
    while (event := stream.poll_event()) is not None:
        events.append(event)
    assert any(e.type == "terminalError" and e.error.kind == "deviceLost" for e in events), \
        [e.to_dict() for e in events]


# --- microphone and mix -----------------------------------------------------------------------


@pytest.mark.parametrize("device_id", [None, "tonvik_mic"], ids=["default", "by-name"])
def test_the_virtual_microphone_delivers_what_is_fed_into_it(pw, device_id):
    player = pw.play(pw.tone(523, 0.5), target="tonvik_mic_feed")
    wait_until_playing(player)
    with tonvik.open("mic", device_id=device_id) as stream:
        chunks = collect(stream, 1.0)
    assert_heard(tail(chunks), 523, 0.5)


def test_mix_delivers_the_microphone_and_the_system_output(pw):
    amplitude = 0.25
    mic = pw.play(pw.tone(523, amplitude), target="tonvik_mic_feed")
    system = pw.play(pw.tone(1000, amplitude))
    wait_until_playing(mic, system)
    with tonvik.open("mix") as stream:
        chunks = collect(stream, 1.5)
    signal_ = tail(chunks)
    assert_heard(signal_, 523, amplitude)
    assert_heard(signal_, 1000, amplitude)


# --- speech detection on captured audio -------------------------------------------------------


@pytest.fixture(scope="module")
def sentence(tmp_path_factory):
    if shutil.which("espeak-ng") is None:
        pytest.skip("espeak-ng is not installed")
    path = tmp_path_factory.mktemp("speech") / "sentence.wav"
    subprocess.run(["espeak-ng", "-w", str(path), "Hello there, this is a short test sentence from tonvik."],
                   check=True, capture_output=True, timeout=30)
    return path


def speech_bounds(mono, rate):
    """Seconds from the first to just past the last sample above -40 dBFS."""
    loud = np.flatnonzero(np.abs(mono) > 0.01)
    assert len(loud), "no sound"
    return loud[0] / rate, (loud[-1] + 1) / rate


def test_vad_reports_speech_where_the_played_sentence_lies_in_the_stream(pw, sentence):
    """Where the sentence lies in the capture is read off the captured audio
    itself, on the stream's sample clock (the clock of `at_sample`, which
    counts 16 kHz samples from the first chunk): the system output is exact
    silence until the player starts, and so is the WAV file before its first
    sound, so the first sample above -40 dBFS marks the same instant in both
    and gives the file's offset in the stream, whatever pw-play's start-up
    time. Starts are checked against that acoustic onset. An end is placed by
    the detector after the sound has decayed (Silero's probability falls a
    frame or two late, plus the 30 ms padding: about 100 ms after the last
    audible sample), so ends are checked against the same detector run on the
    WAV file directly, shifted by the offset."""
    speech, speech_rate = read_wav(sentence)
    reference = tonvik.Vad()
    expected = reference.process(speech.tolist(), speech_rate, 1) + reference.flush()
    file_onset, file_end = speech_bounds(speech, speech_rate)

    with tonvik.open("system", vad={}) as stream:
        first = collect(stream, 0.3)
        player = pw.play(sentence)
        chunks = first + collect(stream, len(speech) / speech_rate + 1.0)
        wait_for(lambda: player.poll() is not None, 3.0, "the player to finish")
        chunks += collect(stream, 0.3)
    chunks += list(iter(stream.poll_chunk, None))  # the tail, with the closing event if speech ran on
    assert_clean_timeline([c for c in chunks if c.frames])

    assert max(c.peak for c in first) == 0.0, "the output is silent before the sentence"
    played_onset, played_end = speech_bounds(samples(chunks)[:, 0], RATE)
    offset = played_onset - file_onset
    assert played_end - offset == pytest.approx(file_end, abs=0.005), "the whole sentence was captured"

    events = [e for c in chunks for e in c.vad_events]
    kinds = [e.type for e in events]
    assert kinds and kinds == ["speech_start", "speech_end"] * (len(kinds) // 2), kinds
    detected_start, detected_end = events[0].at_sample / 16000, events[-1].at_sample / 16000
    assert abs(detected_start - played_onset) <= 0.1, (detected_start, played_onset)
    assert played_end <= detected_end, "the segment covers the whole sentence"
    expected_end = expected[-1].at_sample / 16000 + offset
    assert abs(detected_end - expected_end) <= 0.1, (detected_end, expected_end)
    # A segment's events are confirmed together once its trailing silence
    # (min_silence_ms 100) has been heard: on the pts timeline the carrying
    # chunk comes right after the segment's end.
    carrier = [c for c in chunks if c.vad_events][-1]
    assert 0 <= carrier.pts_ns / 1e9 - detected_end < 0.35, (carrier.pts_ns, detected_end)


# --- device watcher ---------------------------------------------------------------------------


def drain_until(watcher, predicate, what, timeout=3.0):
    seen = []

    def found():
        while (event := watcher.poll_event()) is not None:
            seen.append(event)
            if predicate(event):
                return event
        return None

    try:
        return wait_for(found, timeout, what)
    except pytest.fail.Exception:
        raise AssertionError(f"{what} not seen; got {[e.to_dict() for e in seen]}") from None


def test_watch_devices_reports_added_default_changed_and_removed(pw):
    name = "tonvik_watch_probe"
    with tonvik.watch_devices() as watcher:
        module = pw.pactl("load-module", "module-null-sink", f"sink_name={name}")
        try:
            added = drain_until(watcher, lambda e: e.type == "added" and e.device.id == name, "an added event")
            assert (added.device.source_kind, added.device.is_loopback, added.device.is_default) == \
                ("system", True, False)

            pw.pactl("set-default-sink", name)
            changed = drain_until(watcher, lambda e: e.type == "defaultChanged" and e.id == name,
                                  "a defaultChanged event")
            assert changed.source_kind == "system"
            pw.pactl("set-default-sink", "tonvik_out")
            drain_until(watcher, lambda e: e.type == "defaultChanged" and e.id == "tonvik_out",
                        "the default changing back")
        finally:
            # The following tests rely on tonvik_out being the default output.
            pw.pactl("set-default-sink", "tonvik_out")
            pw.pactl("unload-module", module)
        removed = drain_until(watcher, lambda e: e.type == "removed" and e.id == name, "a removed event")
        assert removed.device is None
    assert {d.id: d.is_default for d in tonvik.devices() if d.source_kind == "system"}["tonvik_out"]
