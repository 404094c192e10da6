"""tonvik-record as a user runs it: a separate process, exit codes, one-line
errors that name what failed, and real recordings from a private headless
PipeWire session into which a generated sentence or tone is played. Players
start only once the recording runs, and every wait is for a condition with
a generous limit, so a loaded machine slows the tests down without failing
them."""
import math
import os
import queue
import shutil
import signal
import subprocess
import sys
import threading
import time
import wave
from pathlib import Path

import pytest

import tonvik
from examples_session import Player
from support import wait_for

ROOT = Path(__file__).resolve().parents[2]
CLI = ROOT / "python" / "tonvik_record.py"


def cli_env(extra=None):
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([os.path.dirname(tonvik.__file__), env.get("PYTHONPATH", "")])
    env.update(extra or {})
    return env


def run_cli(*args, env=None, timeout=120):
    return subprocess.run([sys.executable, str(CLI), *map(str, args)], env=env or cli_env(), capture_output=True,
                          text=True, timeout=timeout, stdin=subprocess.DEVNULL)


class CliRun:
    """tonvik-record running in the background, its output lines collected as they come."""

    def __init__(self, *args, env):
        self.process = subprocess.Popen([sys.executable, str(CLI), *map(str, args)], env=env, text=True,
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL)
        self.lines = queue.Queue()
        self.stdout = []
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.process.stdout:
            self.lines.put(line)
        self.lines.put(None)

    def wait_for_line(self, prefix, timeout=60):
        deadline = time.monotonic() + timeout
        while True:
            try:
                line = self.lines.get(timeout=max(0.0, deadline - time.monotonic()))
            except queue.Empty:
                self.process.kill()
                pytest.fail(f"no line {prefix!r} from tonvik-record within {timeout} s: {self.stdout}")
            if line is None:
                pytest.fail(f"tonvik-record ended before {prefix!r}: {self.stdout} {self.process.stderr.read()}")
            self.stdout.append(line)
            if line.startswith(prefix):
                return line

    def finish(self, timeout=120):
        self.process.wait(timeout=timeout)
        while (line := self.lines.get(timeout=timeout)) is not None:
            self.stdout.append(line)
        return subprocess.CompletedProcess(self.process.args, self.process.returncode, "".join(self.stdout),
                                           self.process.stderr.read())


def assert_one_line_error(result, code):
    assert result.returncode == code, result
    assert "Traceback" not in result.stderr
    lines = result.stderr.strip().splitlines()
    assert len(lines) == 1 and lines[0].startswith("tonvik-record"), result.stderr
    return lines[0]


@pytest.mark.parametrize("args, text", [
    ([], None),
    (["bogus"], None),
    (["record"], None),
    (["record", "speaker", "out.flac"], None),
    (["record", "a.flac", "b.flac", "c.flac"], None),
    (["record", "--rate", "fast", "out.flac"], None),
    (["record", "--seconds", "0", "out.flac"], None),
    (["record", "--seconds", "-1", "out.flac"], None),
    (["record", "--mode", "sideways", "out.flac"], None),
    (["record", "--no-such-option", "out.flac"], None),
    (["list", "extra"], None),
    # Refused before any device is touched, so no server is needed; the
    # advice names the command line's options, not tonvik.open()'s keywords.
    (["record", "process", "out.flac"], "--pid is required"),
    (["record", "system", "--pid", "1", "out.flac"], "--pid applies to process capture only"),
    (["record", "--rate", "1", "out.flac"], "--rate 1 Hz out of supported range"),
    (["record", "--channels", "7", "out.flac"], "--channels must be 1 or 2, got 7"),
    (["record", "--exclude-pid", "0", "out.flac"], "--exclude-pid must be a positive integer"),
    (["record", "--denoise", "--rate", "16000", "out.flac"], "(--rate 16000). Set --rate to 48000 with --denoise"),
    (["record", "--gain", "-1", "out.flac"], "--gain must be finite"),
    (["record", "mix", "--mic-gain", "-1", "out.flac"], "--mic-gain must be finite"),
    (["record", "mix", "--system-gain", "nan", "out.flac"], "--system-gain must be finite"),
    (["record", "system", "--system-gain", "0.5", "out.flac"], "--system-gain applies to mix capture only"),
    (["record", "--vad", "--whisper", "out.flac"], None),
])
def test_usage_errors_exit_2_with_one_line(args, text, tmp_path):
    result = run_cli(*[str(tmp_path / a) if a.endswith(".flac") else a for a in args])
    line = assert_one_line_error(result, 2)
    if text is not None:
        assert text in line
        assert "_" not in line.replace(str(tmp_path), ""), "keyword names of tonvik.open() in the advice"
    assert not list(tmp_path.iterdir()), "a refused command must not create files"


@pytest.fixture
def no_server(tmp_path):
    runtime = tmp_path / "runtime"
    runtime.mkdir(mode=0o700)
    env = cli_env({"XDG_RUNTIME_DIR": str(runtime)})
    for name in ("PIPEWIRE_REMOTE", "PULSE_SERVER"):
        env.pop(name, None)
    return env


@pytest.mark.parametrize("args", [["list"], ["record", "mic"], ["record", "system"], ["record", "mix"],
                                  ["record", "process", "--pid", "1"]])
def test_without_a_server_says_no_audio_server(no_server, tmp_path, args):
    out = tmp_path / "out.flac"
    result = run_cli(*args, *([out] if args[0] == "record" else []), env=no_server)
    line = assert_one_line_error(result, 1)
    assert line.startswith("tonvik-record: no audio server: "), line
    assert line.count("error:") <= 1, "no repeated error prefixes"
    assert not out.exists()
    assert "recording" not in result.stdout


@pytest.mark.parametrize("output, split, named", [
    ("missing/out.flac", [], "missing/out.flac: No such file or directory"),
    (".", [], ": Is a directory"),
    ("missing/out.flac", ["--split-seconds", "5"], "missing/out-001.flac: No such file or directory"),
])
def test_an_unwritable_output_is_named_before_recording_starts(no_server, tmp_path, output, split, named):
    result = run_cli("record", *split, tmp_path / output, env=no_server)
    line = assert_one_line_error(result, 1)
    assert line.startswith(f"tonvik-record: cannot write {tmp_path}"), line
    assert line.endswith(named), line
    assert result.stdout == ""


# --- against a private PipeWire session -------------------------------------------------------


@pytest.fixture(scope="module")
def session():
    for tool in ("pipewire", "wireplumber", "pipewire-pulse", "espeak-ng", "pw-play", "paplay", "flac"):
        if shutil.which(tool) is None:
            pytest.skip(f"{tool} is not installed")
    started = subprocess.run([str(ROOT / "scripts" / "pipewire-session"), "start", "--owner", str(os.getpid())],
                             capture_output=True, text=True, timeout=30)
    if started.returncode != 0:
        pytest.fail(f"private PipeWire session did not start: {started.stderr.strip()}")
    extra = {}
    for line in started.stdout.splitlines():
        assignment = line.split(";")[0]
        name, _, value = assignment.partition("=")
        extra[name.strip()] = value.strip()
    env = cli_env(extra)
    for name in ("PIPEWIRE_REMOTE", "PULSE_SERVER"):
        env.pop(name, None)
    try:
        yield env
    finally:
        subprocess.run([str(ROOT / "scripts" / "pipewire-session"), "stop", extra["TONVIK_PW_SESSION"]],
                       capture_output=True, timeout=30)


@pytest.fixture(scope="module")
def sentence(tmp_path_factory):
    path = tmp_path_factory.mktemp("speech") / "sentence.wav"
    subprocess.run(["espeak-ng", "-w", str(path), "Hello, this is a short test sentence."], check=True)
    return path


@pytest.fixture(scope="module")
def tone(tmp_path_factory):
    """30 s of a 440 Hz sine at half scale, 48000 Hz stereo 16-bit."""
    path = tmp_path_factory.mktemp("tone") / "tone.wav"
    t = [math.sin(2 * math.pi * 440 * n / 48000) for n in range(48000)]
    frame = b"".join(int(16384 * v).to_bytes(2, "little", signed=True) * 2 for v in t)
    with wave.open(str(path), "wb") as w:
        w.setnchannels(2)
        w.setsampwidth(2)
        w.setframerate(48000)
        w.writeframes(frame * 30)
    return path


def listed_players(env):
    """{pid: line} of the processes `tonvik-record list` shows."""
    result = run_cli("list", env=env)
    assert result.returncode == 0, result.stderr
    section = result.stdout.split("Processes with audio output", 1)[1].splitlines()[2:]
    return {int(line.split()[0]): line for line in section if line.split()[:1] and line.split()[0].isdigit()}


def decoded_pcm(path):
    """The 16-bit PCM bytes of a FLAC file, decoded by the flac tool (which also checks the MD5)."""
    raw = subprocess.run(["flac", "-d", "-s", "-c", "--force-raw-format", "--endian=little", "--sign=signed",
                          str(path)], check=True, capture_output=True).stdout
    return raw


def test_list_shows_the_session_devices_in_aligned_columns(session):
    result = run_cli("list", env=session)
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    header = next(line for line in lines if line.startswith("DEF"))
    rows = [line for line in lines if "tonvik_" in line]
    assert any("tonvik_out" in row and "system" in row for row in rows)
    assert any("tonvik_mic" in row and "mic" in row for row in rows)
    column = header.index("ID")
    assert all(row[column:].startswith("tonvik_") for row in rows), result.stdout


def test_list_tells_players_of_one_program_apart_by_their_stream_titles(session, tone):
    titles = ["Podcast episode 12", "Ringtone", "Meeting (Room 4)"]
    with Player(session, tone, command=["paplay", f"--stream-name={titles[0]}"]) as a, \
            Player(session, tone, command=["paplay", f"--stream-name={titles[1]}"]) as b, \
            Player(session, tone, command=["paplay", f"--stream-name={titles[2]}"]) as c:
        pids = [p.process.pid for p in (a, b, c)]
        wait_for(lambda: set(pids) <= set(listed_players(session)), 60, "all three players showing in the list")
        listed = listed_players(session)
    for pid, title in zip(pids, titles):
        assert listed[pid].endswith(title), listed[pid]
        assert "paplay" in listed[pid]


@pytest.mark.parametrize("detector, prefix", [
    (["--vad", "--denoise"], "segment "),
    (["--whisper"], "whisper-segment "),
])
def test_record_writes_exact_length_flac_and_prints_speech_segments(session, sentence, tmp_path, detector, prefix):
    out = tmp_path / "speech.flac"
    run = CliRun("record", "system", *detector, "--seconds", "6", out, env=session)
    run.wait_for_line("recording system at 48000 Hz, 2 ch to ")
    with Player(session, sentence):  # starts once capture runs
        result = run.finish()
    assert result.returncode == 0, result.stderr
    assert "\r" not in result.stdout, "no live meter when stdout is not a terminal"
    assert len(decoded_pcm(out)) == 6 * 48000 * 2 * 2
    summary = next(line for line in result.stdout.splitlines() if line.startswith("done:"))
    assert ("speech segment(s)" in summary) == ("--vad" in detector), summary
    segments = [tuple(float(x) for x in line.split()[1:])
                for line in result.stdout.splitlines() if line.startswith(prefix)]
    assert segments, result.stdout
    # Speech inside the recording, about two seconds of it (a loaded machine
    # may cut the player short, never tonvik's timeline).
    assert all(0 <= start < end <= 6.0 for start, end in segments), result.stdout
    assert sum(end - start for start, end in segments) > 1.0, result.stdout


def test_record_converts_format_and_splits_files(session, tmp_path):
    out = tmp_path / "mono.flac"
    result = run_cli("record", "mic", "--rate", "16000", "--channels", "1", "--seconds", "2.5",
                     "--split-seconds", "1", str(out), env=session)
    assert result.returncode == 0, result.stderr
    files = sorted(tmp_path.iterdir())
    assert [f.name for f in files] == ["mono-001.flac", "mono-002.flac", "mono-003.flac"]
    assert sum(len(decoded_pcm(f)) for f in files) == int(2.5 * 16000) * 2
    first = result.stdout.splitlines()[0]
    assert first == (f"recording mic at 16000 Hz, 1 ch to {tmp_path / 'mono-001.flac'}, "
                     f"{tmp_path / 'mono-002.flac'}, ... (a new file every 1 s) for 2.5 s"), first
    summary = next(line for line in result.stdout.splitlines() if line.startswith("done:"))
    assert "speech" not in summary, "no detector ran"


@pytest.mark.parametrize("gains, peak_db", [(["--system-gain", "0.5", "--mic-gain", "0"], -12.04),
                                            (["--system-gain", "0", "--mic-gain", "0"], None)])
def test_mix_applies_the_gain_of_each_source(session, tone, tmp_path, gains, peak_db):
    with Player(session, tone) as player:
        wait_for(lambda: player.process.pid in listed_players(session), 60, "the player showing in the list")
        result = run_cli("record", "mix", *gains, "--seconds", "2", tmp_path / "mix.flac", env=session)
    assert result.returncode == 0, result.stderr
    summary = next(line for line in result.stdout.splitlines() if line.startswith("done:"))
    peak = summary.split("max peak ")[1].split(" dBFS")[0]
    if peak_db is None:
        assert peak == "-inf", summary
    else:
        # The tone's peak (half scale) at the system gain; gaps in playback
        # lower the level of some chunks but never the maximum.
        assert float(peak) == pytest.approx(peak_db, abs=1.0), summary


def started_as_from_a_terminal(*args, env):
    """tonvik-record with SIGINT handled as at a terminal. A test run started
    in the background of a non-interactive shell has SIGINT ignored, and an
    ignored signal stays ignored across exec: the child would never see the
    Ctrl-C. A handler here is reset to the default in the child instead."""
    previous = signal.getsignal(signal.SIGINT)
    if previous == signal.SIG_IGN:
        signal.signal(signal.SIGINT, signal.default_int_handler)
    try:
        return CliRun(*args, env=env)
    finally:
        if previous == signal.SIG_IGN:
            signal.signal(signal.SIGINT, previous)


def test_ctrl_c_stops_cleanly_with_a_summary(session, tmp_path):
    out = tmp_path / "interrupted.flac"
    run = started_as_from_a_terminal("record", "--vad", out, env=session)
    run.wait_for_line("recording ")
    wait_for(out.exists, 60, "the first chunk written")
    run.process.send_signal(signal.SIGINT)
    result = run.finish()
    assert result.returncode == 0, result.stderr
    assert "Traceback" not in result.stderr
    assert "stopped:" in result.stdout
    assert len(decoded_pcm(out)) > 0
