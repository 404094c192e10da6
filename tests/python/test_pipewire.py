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
# Tones are judged per 100 ms block. On a loaded machine a starved player
# leaves gaps in what it plays, which tonvik cannot help: a tone is heard
# when enough blocks carry it at its level, and leaks are measured in those
# blocks only.
BLOCK_FRAMES = RATE // 10
CLEAN_BLOCKS = 3


def channel_signal(chunks, channel=0):
    return samples(chunks)[:, channel]


def block_levels(signal_, frequency):
    count = len(signal_) // BLOCK_FRAMES
    return [tone_amplitude(signal_[i * BLOCK_FRAMES:(i + 1) * BLOCK_FRAMES], frequency) for i in range(count)]


def clean_blocks(signal_, tones):
    """Blocks in which every (frequency, amplitude) tone is at its level."""
    levels = {frequency: block_levels(signal_, frequency) for frequency, _ in tones}
    count = len(signal_) // BLOCK_FRAMES
    return [i for i in range(count)
            if all(abs(db(levels[f][i] / a)) < LEVEL_TOLERANCE_DB for f, a in tones)]


def assert_heard(signal_, frequency, amplitude):
    clean = clean_blocks(signal_, [(frequency, amplitude)])
    assert len(clean) >= CLEAN_BLOCKS, \
        f"{frequency} Hz at {amplitude} (±{LEVEL_TOLERANCE_DB} dB) in only {len(clean)} blocks; levels " \
        f"{[round(level, 4) for level in block_levels(signal_, frequency)]}"


def assert_absent(signal_, frequency, reference, heard):
    """`frequency` stays below the isolation limit in the blocks where the
    `heard` tones (frequency, amplitude) are at their level."""
    clean = clean_blocks(signal_, heard)
    assert len(clean) >= CLEAN_BLOCKS, f"the tones {heard} are at their level in only {len(clean)} blocks"
    levels = block_levels(signal_, frequency)
    worst = max(levels[i] for i in clean)
    assert db(worst / reference) < -ISOLATION_DB, \
        f"{frequency} Hz leaks at {db(worst / reference):.1f} dB relative to {reference}"


def assert_accounted_timeline(chunks, events):
    """No chunk dropped and no gap in the numbering; every discontinuity comes
    with a reported capture loss (on a loaded machine the graph may skip
    tonvik's cycles, and that must be reported). Returns the reported lost
    time in seconds: how far sample positions may fall behind stream time."""
    assert all(c.dropped_before == 0 for c in chunks), [(c.seq, c.dropped_before) for c in chunks if c.dropped_before]
    assert [c.seq for c in chunks] == list(range(chunks[0].seq, chunks[0].seq + len(chunks)))
    losses = [e.loss for e in events if e.type == "audioLoss" and e.loss.path["type"] == "capture"]
    discontinuities = [c.seq for c in chunks if c.flags & 1]
    assert len(discontinuities) <= len(losses), (discontinuities, [loss.to_dict() for loss in losses])
    return sum((loss.samples or 0) / loss.channels / loss.sample_rate for loss in losses)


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
        chunks = collect(stream, 2.0)
    for channel in (0, 1):
        signal_ = channel_signal(chunks, channel)
        for frequency in heard:
            assert_heard(signal_, frequency, amplitude)
        for frequency in absent:
            assert_absent(signal_, frequency, amplitude, [(f, amplitude) for f in heard])


def test_system_capture_of_a_named_output_device(pw):
    # Played into the microphone's feed sink only: the default output stays silent.
    player = pw.play(pw.tone(660, 0.5), target="tonvik_mic_feed")
    wait_until_playing(player)
    with tonvik.open("system", device_id="tonvik_mic_feed") as named, tonvik.open("system") as default:
        named_chunks = collect(named, 2.0)
        default_chunks = collect(default, 0.6)
    assert_heard(channel_signal(named_chunks), 660, 0.5)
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
        chunks = collect(stream, 2.0)
    wanted, unwanted = (440, 1000) if mode == "include" else (1000, 440)
    signal_ = channel_signal(chunks)
    assert_heard(signal_, wanted, amplitude)
    assert_absent(signal_, unwanted, amplitude, [(wanted, amplitude)])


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

    error = wait_for(lost, 15.0, "DeviceLostError from poll_chunk")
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
        chunks = collect(stream, 2.0)
    assert_heard(channel_signal(chunks), 523, 0.5)


def test_mix_delivers_the_microphone_and_the_system_output(pw):
    amplitude = 0.25
    mic = pw.play(pw.tone(523, amplitude), target="tonvik_mic_feed")
    system = pw.play(pw.tone(1000, amplitude))
    wait_until_playing(mic, system)
    with tonvik.open("mix") as stream:
        chunks = collect(stream, 2.0)
    signal_ = channel_signal(chunks)
    assert_heard(signal_, 523, amplitude)
    assert_heard(signal_, 1000, amplitude)


# --- speech detection on captured audio -------------------------------------------------------


@pytest.fixture(scope="module")
def sentence(tmp_path_factory):
    if shutil.which("espeak-ng") is None:
        pytest.fail("espeak-ng is not installed (scripts/setup installs it)")
    path = tmp_path_factory.mktemp("speech") / "sentence.wav"
    subprocess.run(["espeak-ng", "-w", str(path), "Hello there, this is a short test sentence from tonvik."],
                   check=True, capture_output=True, timeout=30)
    return path


def speech_bounds(mono, rate):
    """Seconds from the first to just past the last sample above -40 dBFS."""
    loud = np.flatnonzero(np.abs(mono) > 0.01)
    assert len(loud), "no sound"
    return loud[0] / rate, (loud[-1] + 1) / rate


def discontinuities(chunks):
    """Seconds of delivered audio before each chunk flagged DISCONTINUITY."""
    out, delivered = [], 0
    for c in chunks:
        if c.flags & 1:
            out.append(delivered / RATE)
        delivered += c.frames
    return out


def vad_positions(chunks):
    """Each VAD event as (type, seconds of delivered audio since the first
    chunk). The VAD restarts its sample count on every chunk flagged
    DISCONTINUITY, after flushing the old count's events onto that chunk (a
    20 ms chunk is shorter than one detector frame, so nothing else of a
    restarted detector can be on it)."""
    positions = []
    base = previous_base = 0.0
    delivered = 0
    for c in chunks:
        if c.flags & 1:
            previous_base, base = base, delivered / RATE
            positions += [(e.type, previous_base + e.at_sample / 16000) for e in c.vad_events]
        else:
            positions += [(e.type, base + e.at_sample / 16000) for e in c.vad_events]
        delivered += c.frames
    return positions


def play_and_capture(pw, sentence, seconds):
    """Captures the system output with VAD while the sentence plays; the
    chunks before the player started, all chunks, and the stream's events."""
    with tonvik.open("system", vad={}) as stream:
        first = collect(stream, 0.3)
        player = pw.play(sentence)
        chunks = first + collect(stream, seconds + 1.0)
        wait_for(lambda: player.poll() is not None, 15.0, "the player to finish")
        chunks += collect(stream, 0.3)
    chunks += list(iter(stream.poll_chunk, None))  # the tail, with the closing event if speech ran on
    return first, chunks, list(iter(stream.poll_event, None))


def test_vad_reports_speech_where_the_played_sentence_lies_in_the_stream(pw, sentence):
    """Where the sentence lies in the capture is read off the captured audio
    itself, on the stream's sample clock (the clock of `at_sample`, which
    counts 16 kHz samples, restarting at a discontinuity: vad_positions
    puts them on one line): the system output is exact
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

    first, chunks, events = play_and_capture(pw, sentence, len(speech) / speech_rate)
    # On a loaded machine the graph may skip tonvik's cycles: reported as
    # losses, they shorten the delivered audio by at most `lost` seconds.
    lost = assert_accounted_timeline([c for c in chunks if c.frames], events)

    assert max(c.peak for c in first) == 0.0, "the output is silent before the sentence"
    played_onset, played_end = speech_bounds(samples(chunks)[:, 0], RATE)
    offset = played_onset - file_onset
    # A player starved on a loaded machine plays the sentence with gaps and
    # so ends late; nothing of it may be missing.
    stretch = (played_end - offset) - file_end
    assert stretch >= -0.005 - lost, ("the whole sentence was captured", stretch, lost)
    stretch = max(stretch, 0.0)

    positions = vad_positions(chunks)
    kinds = [kind for kind, _ in positions]
    assert kinds and kinds == ["speech_start", "speech_end"] * (len(kinds) // 2), kinds
    detected_start, detected_end = positions[0][1], positions[-1][1]
    # A starved player's gaps inside the first word can delay the detector's
    # start by as much as they stretched the sentence, and by no more.
    assert played_onset - 0.1 <= detected_start <= played_onset + 0.1 + stretch, \
        (detected_start, played_onset, stretch)
    expected_end = expected[-1].at_sample / 16000 + offset
    restarts = [at for at in discontinuities(chunks) if played_onset < at < played_end]
    if restarts:
        # The detector restarted inside the sentence. It ends an open segment
        # at each restart, but a stretch between two restarts shorter than
        # min_speech_duration_ms (250, plus a frame) forms no segment at all:
        # the speech is covered up to the last restart that ends a stretch long
        # enough to form one.
        bounds = [played_onset] + restarts
        formed = [at for before, at in zip(bounds, restarts) if at - before >= 0.3]
        if formed:
            assert detected_end >= formed[-1] - 0.1, (detected_end, restarts)
    else:
        assert played_end <= detected_end, "the segment covers the whole sentence"
        assert expected_end - lost - 0.1 <= detected_end <= expected_end + stretch + 0.1, \
            (detected_end, expected_end, stretch, lost)
    # A segment's events are confirmed together once its trailing silence
    # (min_silence_ms 100) has been heard: on the pts timeline the carrying
    # chunk comes right after the segment's end.
    carrier = [c for c in chunks if c.vad_events][-1]
    # The pts timeline keeps the lost time; delivered positions do not.
    assert 0 <= carrier.pts_ns / 1e9 - detected_end < 0.35 + lost, (carrier.pts_ns, detected_end, lost)


# --- device watcher ---------------------------------------------------------------------------


def drain_until(watcher, predicate, what, timeout=15.0):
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
