"""Split a WAV file into speech clips ready for a transcriber.

Reads a 16-bit PCM WAV file (any rate, mono or stereo) with the `wave`
module, finds its speech with tonvik's whisper-style segmentation (the Silero
speech detector on 16 kHz mono, with whisper's rules for minimum speech and
silence, maximum length and padding), prints the segments and, with
--out-dir, writes each one as its own WAV clip cut from the original audio.

Run:
    python whisper_segments.py interview.wav
    python whisper_segments.py interview.wav --out-dir clips --max-speech-s 30
"""
import argparse
import array
import pathlib
import sys
import wave

import tonvik

DETECTOR_RATE = 16000


def read_wav(path):
    """(samples as int16 array, rate, channels) of a 16-bit PCM WAV file."""
    with wave.open(str(path), "rb") as wav:
        if wav.getsampwidth() != 2:
            sys.exit(f"{path}: only 16-bit PCM WAV files are supported")
        rate, channels = wav.getframerate(), wav.getnchannels()
        samples = array.array("h", wav.readframes(wav.getnframes()))
    if sys.byteorder == "big":
        samples.byteswap()  # WAV data is little-endian
    return samples, rate, channels


def to_detector_input(samples, rate, channels):
    """16 kHz mono float32 in [-1, 1]: channels averaged, then resampled by
    linear interpolation (enough for speech detection)."""
    frames = len(samples) // channels
    mono = [sum(samples[i * channels:(i + 1) * channels]) / (channels * 32768.0) for i in range(frames)]
    if rate == DETECTOR_RATE or frames == 0:
        return array.array("f", mono)
    step = rate / DETECTOR_RATE
    out = array.array("f")
    position = 0.0
    while position < frames - 1:
        i = int(position)
        fraction = position - i
        out.append(mono[i] + (mono[i + 1] - mono[i]) * fraction)
        position += step
    return out


def write_clip(path, samples, rate, channels, start_ms, end_ms):
    first = min(len(samples) // channels, start_ms * rate // 1000)
    last = min(len(samples) // channels, end_ms * rate // 1000)
    clip = samples[first * channels:last * channels]
    if sys.byteorder == "big":
        clip.byteswap()
    with wave.open(str(path), "wb") as wav:
        wav.setnchannels(channels)
        wav.setsampwidth(2)
        wav.setframerate(rate)
        wav.writeframes(clip.tobytes())


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("wav", type=pathlib.Path, help="16-bit PCM WAV file")
    parser.add_argument("--out-dir", type=pathlib.Path, help="write each segment as a WAV clip here")
    parser.add_argument("--threshold", type=float, default=0.5, help="speech probability threshold (default 0.5)")
    parser.add_argument("--min-silence-ms", type=int, default=100, help="silence that ends speech (default 100)")
    parser.add_argument("--max-speech-s", type=float, default=30.0,
                        help="longest segment, split beyond it (default 30, whisper's window)")
    parser.add_argument("--pad-ms", type=int, default=30, help="padding around each segment (default 30)")
    args = parser.parse_args()

    samples, rate, channels = read_wav(args.wav)
    params = tonvik.WhisperVadParams(threshold=args.threshold, min_silence_duration_ms=args.min_silence_ms,
                                     max_speech_duration_s=args.max_speech_s, speech_pad_ms=args.pad_ms)
    try:
        segments = tonvik.whisper_speech_segments(memoryview(to_detector_input(samples, rate, channels)), params)
    except tonvik.WhisperVadValidationError as error:
        sys.exit(f"invalid settings: {error}")
    if args.out_dir:
        args.out_dir.mkdir(parents=True, exist_ok=True)
    for number, segment in enumerate(segments, 1):
        line = f"segment {number}: {segment.start_ms / 1000:.2f} s - {segment.end_ms / 1000:.2f} s"
        if args.out_dir:
            clip = args.out_dir / f"segment_{number:03d}.wav"
            write_clip(clip, samples, rate, channels, segment.start_ms, segment.end_ms)
            line += f" -> {clip}"
        print(line)
    print(f"{len(segments)} segment(s) in {len(samples) / channels / rate:.2f} s of audio")


if __name__ == "__main__":
    main()
