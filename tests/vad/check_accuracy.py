#!/usr/bin/env python3
"""Compares tonvik's Silero engine with onnxruntime on the published model.

Builds a test recording (espeak-ng speech, silences and sox noise, 16 kHz
mono), runs the ORIGINAL published model under onnxruntime with sr = 16000
frame by frame (512-sample frames, 64 samples of context, state carried),
runs tonvik's engine over the same audio through the silero_probe tool, and
requires every per-frame probability to agree within 1e-5.

Usage: check_accuracy.py --probe PATH --model silero_vad.onnx [--keep DIR]
"""
import argparse
import os
import subprocess
import sys
import tempfile

import numpy as np

TOLERANCE = 1e-5
RATE = 16000
FRAME = 512
CONTEXT = 64

PHRASES = [
    "Voice activity detection decides which parts of a recording contain speech.",
    "The quick brown fox jumps over the lazy dog, twice, while the radio plays.",
]


def run(*cmd):
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def make_audio(workdir):
    """Speech with silences in between, mixed with quiet white noise, plus a
    stretch of louder noise alone; returns float32 samples."""
    parts = [os.path.join(workdir, "silence0.wav")]
    run("sox", "-n", "-r", str(RATE), "-c", "1", "-b", "32", "-e", "float", parts[0], "trim", "0", "0.7")
    for k, text in enumerate(PHRASES):
        raw = os.path.join(workdir, f"speech{k}_raw.wav")
        speech = os.path.join(workdir, f"speech{k}.wav")
        run("espeak-ng", "-v", "en", "-s", "160", "-w", raw, text)
        run("sox", raw, "-r", str(RATE), "-c", "1", "-b", "32", "-e", "float", speech)
        gap = os.path.join(workdir, f"gap{k}.wav")
        run("sox", "-n", "-r", str(RATE), "-c", "1", "-b", "32", "-e", "float", gap, "trim", "0", "1.1")
        parts += [speech, gap]
    noise_only = os.path.join(workdir, "noise_only.wav")
    run("sox", "-n", "-r", str(RATE), "-c", "1", "-b", "32", "-e", "float", noise_only,
        "synth", "1.5", "pinknoise", "vol", "0.2")
    parts.append(noise_only)
    speech_track = os.path.join(workdir, "track.wav")
    run("sox", *parts, speech_track)
    length = float(subprocess.run(["soxi", "-D", speech_track], check=True, capture_output=True, text=True).stdout)
    bed = os.path.join(workdir, "bed.wav")
    run("sox", "-n", "-r", str(RATE), "-c", "1", "-b", "32", "-e", "float", bed,
        "synth", f"{length:.4f}", "whitenoise", "vol", "0.01")
    mixed = os.path.join(workdir, "mixed.wav")
    run("sox", "-m", speech_track, bed, mixed)
    raw = os.path.join(workdir, "audio.f32")
    run("sox", mixed, "-t", "raw", "-r", str(RATE), "-c", "1", "-b", "32", "-e", "float", raw)
    return raw, np.fromfile(raw, dtype=np.float32)


def reference_probabilities(model_path, audio):
    import onnxruntime as ort

    opts = ort.SessionOptions()
    opts.intra_op_num_threads = 1
    session = ort.InferenceSession(model_path, opts, providers=["CPUExecutionProvider"])
    state = np.zeros((2, 1, 128), np.float32)
    context = np.zeros(CONTEXT, np.float32)
    sr = np.array(RATE, np.int64)
    out = []
    for k in range(len(audio) // FRAME):
        window = np.concatenate([context, audio[k * FRAME:(k + 1) * FRAME]])[None, :]
        context = window[0, -CONTEXT:]
        prob, state = session.run(None, {"input": window, "state": state, "sr": sr})
        out.append(prob[0, 0])
    return np.array(out, dtype=np.float32)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--probe", required=True)
    parser.add_argument("--model", required=True)
    parser.add_argument("--keep", help="write the audio and both probability tracks here")
    args = parser.parse_args()
    if not os.path.exists(args.model):
        sys.exit(f"check_accuracy: {args.model} is missing; run scripts/setup")

    with tempfile.TemporaryDirectory() as tmp:
        workdir = args.keep or tmp
        os.makedirs(workdir, exist_ok=True)
        raw, audio = make_audio(workdir)
        ours_path = os.path.join(workdir, "ours.f32")
        run(args.probe, raw, ours_path)
        ours = np.fromfile(ours_path, dtype=np.float32)
        ref = reference_probabilities(args.model, audio)
        if args.keep:
            ref.tofile(os.path.join(workdir, "reference.f32"))

    if ours.shape != ref.shape:
        sys.exit(f"check_accuracy: {ours.size} probabilities from the engine, {ref.size} from onnxruntime")
    delta = np.abs(ours.astype(np.float64) - ref.astype(np.float64))
    worst = int(np.argmax(delta))
    print(f"silero accuracy: {ref.size} frames, max |delta| = {delta.max():.3g} "
          f"(frame {worst}: ours {ours[worst]:.7f}, onnxruntime {ref[worst]:.7f}), tolerance {TOLERANCE:g}")
    # The recording must exercise the network: clear speech and clear non-speech.
    if ref.max() < 0.9 or ref.min() > 0.1:
        sys.exit(f"check_accuracy: the test audio does not separate speech (max {ref.max():.3f}, min {ref.min():.3f})")
    if delta.max() > TOLERANCE:
        sys.exit("check_accuracy: the engine differs from onnxruntime beyond the tolerance")
    return 0


if __name__ == "__main__":
    sys.exit(main())
