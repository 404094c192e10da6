"""tonvik-record as a user runs it: a separate process, exit codes, one-line
errors, and real recordings from a private headless PipeWire session into
which a generated sentence is played."""
import os
import shutil
import signal
import subprocess
import sys
import time
from pathlib import Path

import pytest

import tonvik

ROOT = Path(__file__).resolve().parents[2]
CLI = ROOT / "python" / "tonvik_record.py"


def cli_env(extra=None):
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([os.path.dirname(tonvik.__file__), env.get("PYTHONPATH", "")])
    env.update(extra or {})
    return env


def run_cli(*args, env=None, timeout=20):
    return subprocess.run([sys.executable, str(CLI), *args], env=env or cli_env(), capture_output=True,
                          text=True, timeout=timeout, stdin=subprocess.DEVNULL)


def assert_one_line_error(result, code):
    assert result.returncode == code, result
    assert "Traceback" not in result.stderr
    lines = result.stderr.strip().splitlines()
    assert len(lines) == 1 and lines[0].startswith("tonvik-record"), result.stderr


@pytest.mark.parametrize("args", [
    [],
    ["bogus"],
    ["record"],
    ["record", "speaker", "out.flac"],
    ["record", "a.flac", "b.flac", "c.flac"],
    ["record", "--rate", "fast", "out.flac"],
    ["record", "--seconds", "0", "out.flac"],
    ["record", "--seconds", "-1", "out.flac"],
    ["record", "--mode", "sideways", "out.flac"],
    ["record", "--no-such-option", "out.flac"],
    ["list", "extra"],
    # Refused before any device is touched, so no server is needed.
    ["record", "process", "out.flac"],
    ["record", "system", "--pid", "1", "out.flac"],
    ["record", "--rate", "1", "out.flac"],
    ["record", "--channels", "7", "out.flac"],
    ["record", "--exclude-pid", "0", "out.flac"],
    ["record", "--vad", "--whisper", "out.flac"],
])
def test_usage_errors_exit_2_with_one_line(args, tmp_path):
    result = run_cli(*[str(tmp_path / a) if a.endswith(".flac") else a for a in args])
    assert_one_line_error(result, 2)
    assert not list(tmp_path.iterdir()), "a refused command must not create files"


def test_list_without_a_server_fails_with_one_line(tmp_path):
    runtime = tmp_path / "runtime"
    runtime.mkdir(mode=0o700)
    env = cli_env({"XDG_RUNTIME_DIR": str(runtime)})
    for name in ("PIPEWIRE_REMOTE", "PULSE_SERVER"):
        env.pop(name, None)
    assert_one_line_error(run_cli("list", env=env), 1)


# --- against a private PipeWire session -------------------------------------------------------


@pytest.fixture(scope="module")
def session():
    for tool in ("pipewire", "wireplumber", "pipewire-pulse", "espeak-ng", "pw-play", "flac"):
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


@pytest.mark.parametrize("detector, prefix", [
    (["--vad", "--denoise"], "segment "),
    (["--whisper"], "whisper-segment "),
])
def test_record_writes_exact_length_flac_and_prints_speech_segments(session, sentence, tmp_path, detector, prefix):
    out = tmp_path / "speech.flac"
    player = subprocess.Popen(["sh", "-c", f"sleep 0.5; exec pw-play '{sentence}'"], env=session,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        result = run_cli("record", "system", *detector, "--seconds", "4", str(out), env=session)
    finally:
        player.wait(timeout=10)
    assert result.returncode == 0, result.stderr
    assert "\r" not in result.stdout, "no live meter when stdout is not a terminal"
    assert len(decoded_pcm(out)) == 4 * 48000 * 2 * 2
    segments = [tuple(float(x) for x in line.split()[1:])
                for line in result.stdout.splitlines() if line.startswith(prefix)]
    assert segments, result.stdout
    # Silence before the sentence starts; about two seconds of speech, all inside the recording.
    assert segments[0][0] > 0.05, result.stdout
    assert all(0 < start < end <= 4.0 for start, end in segments), result.stdout
    assert sum(end - start for start, end in segments) > 1.0, result.stdout


def test_record_converts_format_and_splits_files(session, tmp_path):
    out = tmp_path / "mono.flac"
    result = run_cli("record", "mic", "--rate", "16000", "--channels", "1", "--seconds", "2.5",
                     "--split-seconds", "1", str(out), env=session)
    assert result.returncode == 0, result.stderr
    files = sorted(tmp_path.iterdir())
    assert len(files) == 3, files
    assert sum(len(decoded_pcm(f)) for f in files) == int(2.5 * 16000) * 2


def test_ctrl_c_stops_cleanly_with_a_summary(session, tmp_path):
    out = tmp_path / "interrupted.flac"
    process = subprocess.Popen([sys.executable, str(CLI), "record", "--vad", str(out)], env=session,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    time.sleep(1.5)
    process.send_signal(signal.SIGINT)
    stdout, stderr = process.communicate(timeout=10)
    assert process.returncode == 0, stderr
    assert "Traceback" not in stderr
    assert "stopped:" in stdout
    assert len(decoded_pcm(out)) > 0
