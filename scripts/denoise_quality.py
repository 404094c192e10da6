#!/usr/bin/env python3
"""Noise-suppression quality of the Denoiser next to WebRTC's noise
suppression (level high), on generated material: espeak-ng speech mixed with
white, pink, brown and babble noise at 0 and 10 dB SNR.

Prints one line per measure, ours first, the reference second:
  denoise_clean_speech_snr_db: ours=<dB> ref=<dB>      (clean speech in; higher = more transparent)
  denoise_snr_gain_db_<noise>_<snr>db: ours=<dB> ref=<dB>  (output SNR minus input SNR)
Outputs are aligned to the clean speech (the delay is measured), and only the
part after the first 2 s, which the suppressors need to learn the noise, is
scored. The reference prints as n/a when it is not built in.

  denoise_quality.py [--build-dir build]
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile

try:
    import numpy as np
except ImportError:
    print("denoise_quality: numpy missing (run scripts/setup)", file=sys.stderr)
    sys.exit(1)

RATE = 48000
LEAD_SECONDS = 2.0
MAX_DELAY = 4800  # samples; the search range for an engine's delay

SPEECH = [
    "The birch canoe slid on the smooth planks.",
    "Glue the sheet to the dark blue background.",
    "It is easy to tell the depth of a well.",
    "These days a chicken leg is a rare dish.",
    "Rice is often served in round bowls.",
    "The juice of lemons makes fine punch.",
]
BABBLE = [
    ("en-us+m3", "The box was thrown beside the parked truck. The hogs were fed chopped corn and garbage."),
    ("en+f2", "Four hours of steady work faced us. A large size in stockings is hard to sell."),
    ("en-gb+m1", "The boy was there when the sun rose. A rod is used to catch pink salmon."),
    ("en+f4", "The source of the huge river is the clear spring. Kick the ball straight and follow through."),
    ("en-us+m5", "Help the woman get back to her feet. A pot of tea helps to pass the evening."),
    ("en+f3", "Smoky fires lack flame and heat. The soft cushion broke the man's fall."),
]


def speak(text, voice, workdir, name):
    wav = os.path.join(workdir, name + ".wav")
    raw = os.path.join(workdir, name + ".f32")
    subprocess.run(["espeak-ng", "-v", voice, "-s", "155", "-w", wav, text], check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    subprocess.run(["sox", wav, "-r", str(RATE), "-c", "1", "-e", "floating-point", "-b", "32", "-t", "raw", raw],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return np.fromfile(raw, dtype=np.float32).astype(np.float64)


def make_speech(workdir):
    parts = [np.zeros(int(LEAD_SECONDS * RATE))]
    for i, sentence in enumerate(SPEECH):
        s = speak(sentence, "en-us", workdir, f"speech{i}")
        parts += [s, np.zeros(int(0.4 * RATE))]
    x = np.concatenate(parts)
    return 0.3 * x / np.max(np.abs(x))


def synth_noise(kind, n, workdir):
    """sox's noise generator (white, pink or brown), repeatable with -R."""
    raw = os.path.join(workdir, kind + ".f32")
    subprocess.run(["sox", "-R", "-n", "-r", str(RATE), "-c", "1", "-e", "floating-point", "-b", "32", "-t", "raw",
                    raw, "synth", f"{n / RATE + 0.1:.3f}", kind + "noise"],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return np.fromfile(raw, dtype=np.float32).astype(np.float64)[:n]


def babble_noise(n, rng, workdir):
    total = np.zeros(n)
    for i, (voice, text) in enumerate(BABBLE):
        talker = speak(text, voice, workdir, f"babble{i}")
        talker = talker / (np.sqrt(np.mean(talker ** 2)) + 1e-12)
        reps = np.tile(talker, n // len(talker) + 2)
        start = rng.integers(0, len(talker))
        total += reps[start:start + n]
    return total


def power(x):
    return float(np.mean(x ** 2))


def mix(clean, noise, snr_db):
    scored = slice(int(LEAD_SECONDS * RATE), len(clean))
    gain = np.sqrt(power(clean[scored]) / (power(noise[scored]) * 10 ** (snr_db / 10)))
    return clean + gain * noise


def run_engine(tool, engine, x, workdir):
    src = os.path.join(workdir, "in.f32")
    dst = os.path.join(workdir, "out.f32")
    x.astype(np.float32).tofile(src)
    r = subprocess.run([tool, engine, src, dst], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    if r.returncode == 2:
        return None
    r.check_returncode()
    return np.fromfile(dst, dtype=np.float32).astype(np.float64)


def measure_delay(clean, out):
    """Lag (0..MAX_DELAY samples) at which `out` best matches `clean`."""
    n = 1 << int(np.ceil(np.log2(len(clean) + len(out))))
    corr = np.fft.irfft(np.fft.rfft(out, n) * np.conj(np.fft.rfft(clean, n)), n)
    return int(np.argmax(corr[:MAX_DELAY + 1]))


def snr_db(clean, estimate, delay):
    aligned = np.concatenate([estimate[delay:], np.zeros(delay)])
    scored = slice(int(LEAD_SECONDS * RATE), len(clean) - MAX_DELAY)
    err = aligned[scored] - clean[scored]
    return 10 * np.log10(power(clean[scored]) / max(power(err), 1e-20))


def fmt(v):
    return "n/a" if v is None else f"{v:+.1f}"


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--build-dir", default=os.environ.get("TONVIK_BUILD_DIR", "build"))
    args = ap.parse_args()
    tool = os.path.join(args.build_dir, "bench", "denoise", "denoise_file")
    for needed in ("espeak-ng", "sox"):
        if shutil.which(needed) is None:
            print(f"denoise_quality: {needed} missing", file=sys.stderr)
            return 1
    if not os.access(tool, os.X_OK):
        print(f"denoise_quality: {tool} not built", file=sys.stderr)
        return 1

    rng = np.random.default_rng(7)
    with tempfile.TemporaryDirectory(prefix="tonvik-denoise-") as workdir:
        clean = make_speech(workdir)
        n = len(clean)
        noises = {
            "white": synth_noise("white", n, workdir),
            "pink": synth_noise("pink", n, workdir),
            "brown": synth_noise("brown", n, workdir),
            "babble": babble_noise(n, rng, workdir),
        }
        engines = ("tonvik", "webrtc")
        # Delay of each engine, measured on clean speech.
        delays, clean_snr = {}, {}
        for engine in engines:
            out = run_engine(tool, engine, clean, workdir)
            if out is None:
                delays[engine] = clean_snr[engine] = None
                continue
            delays[engine] = measure_delay(clean, out)
            clean_snr[engine] = snr_db(clean, out, delays[engine])
        print(f"denoise_clean_speech_snr_db: ours={fmt(clean_snr['tonvik'])} ref={fmt(clean_snr['webrtc'])}"
              f"  (end-to-end delay ours={delays['tonvik']} ref={delays['webrtc']} samples)")
        for name, noise in noises.items():
            for input_snr in (0, 10):
                noisy = mix(clean, noise, input_snr)
                base = snr_db(clean, noisy, 0)
                gains = {}
                for engine in engines:
                    out = None if delays[engine] is None else run_engine(tool, engine, noisy, workdir)
                    gains[engine] = None if out is None else snr_db(clean, out, delays[engine]) - base
                print(f"denoise_snr_gain_db_{name}_{input_snr}db: ours={fmt(gains['tonvik'])} ref={fmt(gains['webrtc'])}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
