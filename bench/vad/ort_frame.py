#!/usr/bin/env python3
"""Reference timing for bench/run.d/20-silero: onnxruntime's Python API (CPU,
one intra-op thread, all graph optimisations) running the reduced Silero model
frame by frame, the way a Python program would call it. Prints the median
microseconds per frame over several runs.

Usage: ort_frame.py MODEL.onnx
"""
import statistics
import sys
import time

import numpy as np
import onnxruntime as ort


def main():
    opts = ort.SessionOptions()
    opts.intra_op_num_threads = 1
    opts.inter_op_num_threads = 1
    opts.graph_optimization_level = ort.GraphOptimizationLevel.ORT_ENABLE_ALL
    session = ort.InferenceSession(sys.argv[1], opts, providers=["CPUExecutionProvider"])
    rng = np.random.default_rng(1)
    frames = 256
    t = np.arange(frames * 512) / 16000
    audio = (0.3 * np.sin(2 * np.pi * 200 * t) * ((np.arange(t.size) // 8000) % 2)
             + 0.05 * rng.standard_normal(t.size)).astype(np.float32)
    windows = [np.concatenate([np.zeros(64, np.float32), audio[k * 512:(k + 1) * 512]])[None, :] for k in range(frames)]
    state = np.zeros((2, 1, 128), np.float32)
    for k in range(200):
        _, state = session.run(None, {"input": windows[k % frames], "state": state})
    runs = []
    for _ in range(5):
        n = 2000
        start = time.perf_counter()
        for k in range(n):
            _, state = session.run(None, {"input": windows[k % frames], "state": state})
        runs.append((time.perf_counter() - start) / n * 1e6)
    print(f"{statistics.median(runs):.2f}")


if __name__ == "__main__":
    main()
