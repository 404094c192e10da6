"""Every program in examples/ runs as documented and produces what it says:
valid FLAC files, speech segments where speech was played, WAV clips, a PNG.
The capture examples record from a private PipeWire session."""
import contextlib
import importlib.util
import re
import shutil
import struct
import subprocess
import threading
from types import SimpleNamespace

import pytest

from support import wait_for
from examples_session import (EXAMPLES, Player, module_env, run_example, session, start_example,  # noqa: F401
                              wait_until_listed)

SPEECH_LINE = re.compile(r"^speech (\d+\.\d+) s - (\d+\.\d+) s")


@pytest.fixture(scope="module")
def audio(tmp_path_factory):
    """Test recordings: a spoken sentence (espeak-ng, 22050 Hz mono), the same
    at 48000 Hz stereo and as 44100 Hz stereo FLAC, a tone at half scale, a
    louder one and silence."""
    for tool in ("espeak-ng", "sox"):
        if shutil.which(tool) is None:
            pytest.skip(f"{tool} is not installed")
    folder = tmp_path_factory.mktemp("audio")
    files = {name: folder / f"{name}.wav" for name in ("sentence", "sentence_48k_stereo", "tone", "loud_tone", "silence")}
    files["sentence_44k_stereo_flac"] = folder / "sentence_44k_stereo.flac"
    subprocess.run(["espeak-ng", "-w", str(files["sentence"]),
                    "Tonvik finds the speech in a recording. Then it stops for a moment."], check=True)
    subprocess.run(["sox", str(files["sentence"]), "-r", "48000", "-c", "2", str(files["sentence_48k_stereo"])],
                   check=True)
    subprocess.run(["sox", str(files["sentence"]), "-r", "44100", "-c", "2", str(files["sentence_44k_stereo_flac"])],
                   check=True)
    subprocess.run(["sox", "-n", "-r", "48000", "-c", "2", "-b", "16", str(files["tone"]),
                    "synth", "30", "sine", "440", "vol", "0.5"], check=True)
    subprocess.run(["sox", "-n", "-r", "48000", "-c", "2", "-b", "16", str(files["loud_tone"]),
                    "synth", "30", "sine", "660", "vol", "0.9"], check=True)
    subprocess.run(["sox", "-n", "-r", "16000", "-c", "1", "-b", "16", str(files["silence"]), "trim", "0", "2"],
                   check=True)
    return files


def speech_spans(stdout):
    return [tuple(float(x) for x in m.groups()) for m in map(SPEECH_LINE.match, stdout.splitlines()) if m]


def flac_frames(flac_cli, path):
    """Frames in a FLAC file, after `flac -t` has checked it (and its MD5)."""
    subprocess.run([flac_cli, "-t", "-s", str(path)], check=True)
    raw = subprocess.run([flac_cli, "-d", "-s", "-c", "--force-raw-format", "--endian=little", "--sign=signed",
                          str(path)], check=True, capture_output=True).stdout
    return len(raw) // (2 * 2)  # 16-bit stereo


def assert_clean_exit(result):
    assert result.returncode == 0, result.stderr
    assert "Traceback" not in result.stderr


# --- examples that read files ----------------------------------------------------------------


@pytest.mark.parametrize("name, rate, channels", [("sentence", 22050, 1), ("sentence_48k_stereo", 48000, 2),
                                                 ("sentence_44k_stereo_flac", 44100, 2)])
def test_whisper_segments_prints_segments_and_cuts_matching_clips(audio, tmp_path, flac_cli, name, rate, channels):
    clips = tmp_path / "clips"
    result = run_example("whisper_segments.py", audio[name], "--out-dir", clips)
    assert_clean_exit(result)
    lines = [line for line in result.stdout.splitlines() if line.startswith("segment ")]
    assert len(lines) >= 1, result.stdout
    spans = [tuple(float(x) for x in re.search(r"(\d+\.\d+) s - (\d+\.\d+) s", line).groups()) for line in lines]
    assert sum(end - start for start, end in spans) > 2.0, result.stdout
    written = sorted(clips.iterdir())
    assert len(written) == len(spans)
    for clip, (start, end) in zip(written, spans):
        subprocess.run([flac_cli, "-t", "-s", str(clip)], check=True)
        info = subprocess.run(["metaflac", "--show-sample-rate", "--show-channels", "--show-total-samples",
                               str(clip)], check=True, capture_output=True, text=True).stdout.split()
        clip_rate, clip_channels, frames = map(int, info)
        assert (clip_rate, clip_channels) == (rate, channels)
        assert frames / rate == pytest.approx(end - start, abs=0.011)


@pytest.mark.parametrize("args, message", [
    (["missing.wav"], "No such file or directory"),
    (["garbage.wav"], "cannot read"),
])
def test_whisper_segments_reports_unreadable_files(tmp_path, args, message):
    (tmp_path / "garbage.wav").write_text("not audio")
    result = run_example("whisper_segments.py", *(tmp_path / a for a in args))
    assert result.returncode != 0
    assert message in result.stderr and "Traceback" not in result.stderr


def test_whisper_segments_finds_nothing_in_silence(audio):
    result = run_example("whisper_segments.py", audio["silence"])
    assert_clean_exit(result)
    assert result.stdout.splitlines() == ["0 segment(s) in 2.00 s of audio"]


def png_size(path):
    data = path.read_bytes()
    assert data[:8] == b"\x89PNG\r\n\x1a\n", "not a PNG file"
    assert data[12:16] == b"IHDR"
    return struct.unpack(">II", data[16:24])


def test_plot_speech_draws_a_png_with_debians_python(audio, tmp_path):
    system_python = "/usr/bin/python3"
    probe = subprocess.run([system_python, "-c", "import matplotlib, numpy"], capture_output=True)
    if probe.returncode != 0:
        pytest.skip("Debian's python3-matplotlib is not installed (scripts/setup installs it)")
    out = tmp_path / "speech.png"
    result = run_example("plot_speech.py", audio["sentence"], out, "--width", "8", python=system_python,
                         timeout=60)
    assert_clean_exit(result)
    spans = speech_spans(result.stdout)
    assert spans and all(0 <= start < end <= 5.0 for start, end in spans), result.stdout
    assert png_size(out) == (800, 300)
    assert out.stat().st_size > 10_000, "a drawn waveform, not an empty canvas"


# --- examples that capture -------------------------------------------------------------------


def test_record_speech_to_flac_writes_the_length_asked_and_prints_speech(session, audio, tmp_path, flac_cli):
    out = tmp_path / "talk.flac"
    example = start_example("record_speech_to_flac.py", out, "--seconds", "6", env=session)
    # The example says so once its stream is open: the sentence plays once capture runs.
    first_line = []
    reader = threading.Thread(target=lambda: first_line.append(example.stdout.readline()), daemon=True)
    reader.start()
    wait_for(lambda: first_line, 60, "the recording starting")
    assert first_line[0].startswith("recording 6 s to "), first_line[0] + example.stderr.read()
    with Player(session, audio["sentence"]):
        stdout, stderr = example.communicate(timeout=120)
    assert_clean_exit(subprocess.CompletedProcess(example.args, example.returncode, stdout, stderr))
    assert flac_frames(flac_cli, out) == 6 * 48000
    spans = speech_spans(stdout)
    assert spans, stdout
    assert all(0 < start < end <= 6.0 for start, end in spans), stdout
    assert sum(end - start for start, end in spans) > 1.5, stdout


def test_record_speech_to_flac_places_speech_after_a_loss_on_the_recording(capsys):
    """After a loss the detector restarts its sample count on the chunk
    flagged DISCONTINUITY (ending its open segment there in the old count):
    printed times stay on the recorded audio's timeline."""
    spec = importlib.util.spec_from_file_location("record_speech_to_flac", EXAMPLES / "record_speech_to_flac.py")
    example = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(example)
    printer = example.SpeechPrinter()
    # (flags, recorded seconds before the chunk, events as (type, at_sample))
    for flags, start_s, events in [(0, 0.98, [("speech_start", 16000)]),
                                   (1, 2.00, [("speech_end", 32000)]),  # old count: 2.0 s
                                   (0, 2.50, [("speech_start", 4000)]),  # new count: 2.0 + 0.25 s
                                   (0, 3.50, [("speech_end", 20000)])]:
        chunk = SimpleNamespace(flags=flags, vad_events=[SimpleNamespace(type=t, at_sample=n) for t, n in events])
        printer.take(chunk, start_s, start_s + 0.02)
    assert capsys.readouterr().out.splitlines() == ["speech 1.00 s - 2.00 s", "speech 2.25 s - 3.25 s"]


@pytest.mark.parametrize("by", ["pid", "name"])
def test_record_one_player_records_the_chosen_process_only(session, audio, tmp_path, flac_cli, by):
    out = tmp_path / "player.flac"
    with contextlib.ExitStack() as players:
        player = players.enter_context(Player(session, audio["tone"]))
        wait_until_listed(session, player.pid)
        if by == "pid":
            choice = ["--pid", player.pid]
            # Plays at the same time and must not be recorded.
            players.enter_context(Player(session, audio["loud_tone"]))
        else:
            choice = ["--name", "pw-play"]  # the only player, so the name is unambiguous
        result = run_example("record_one_player.py", *choice, out, "--seconds", "1.5", env=session)
    assert_clean_exit(result)
    assert flac_frames(flac_cli, out) == int(1.5 * 48000)
    peak = float(result.stdout.rsplit("peak ", 1)[1])
    assert peak == pytest.approx(0.5, abs=0.05), "the chosen player's tone at half scale, nothing louder"


@pytest.mark.parametrize("args, message", [
    (["--pid", "999999"], "is not playing audio"),
    (["--name", "no-such-player"], "no process playing audio matches"),
])
def test_record_one_player_refuses_a_process_that_plays_nothing(session, tmp_path, args, message):
    out = tmp_path / "none.flac"
    result = run_example("record_one_player.py", *args, out, "--seconds", "1", env=session)
    assert result.returncode != 0
    assert message in result.stderr and "Traceback" not in result.stderr
    assert not out.exists()


@pytest.mark.parametrize("source, target", [("system", None), ("mic", "tonvik_mic_feed")])
def test_level_meter_prints_plain_lines_with_the_level_played(session, audio, source, target):
    with Player(session, audio["tone"], target=target) as player:
        wait_until_listed(session, player.pid)
        result = run_example("level_meter.py", source, "--seconds", "3", env=session)
    assert_clean_exit(result)
    assert "\r" not in result.stdout, "no redrawn line when output is not a terminal"
    levels = [tuple(map(float, re.search(r"peak +(-?\d+\.\d) dBFS +rms +(-?\d+\.\d) dBFS", line).groups()))
              for line in result.stdout.splitlines()]
    assert len(levels) >= 10, result.stdout
    # A sine at half scale: peak -6 dBFS, RMS 3 dB below. Gaps in playback
    # on a loaded machine lower some lines, never the loudest ones.
    peaks, rmss = zip(*levels)
    assert max(peaks) == pytest.approx(-6.0, abs=0.6), result.stdout
    assert max(rmss) == pytest.approx(-9.0, abs=0.6), result.stdout
