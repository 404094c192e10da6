"""Record what this machine plays to a FLAC file and print the speech in it.

Captures system audio (everything played on the default output) at 48000 Hz
stereo, runs tonvik's integrated speech detector on every chunk and prints
each speech segment as soon as it ends.

Run:
    python record_speech_to_flac.py talk.flac --seconds 10

Ctrl-C stops early; the file is always finalised.
"""
import argparse
from collections.abc import Iterable

import tonvik

RATE = 48000
CHANNELS = 2
VAD_RATE = 16000  # speech boundaries are counted in samples at this rate
DISCONTINUITY = 1  # AudioChunk.flags bit: audio was lost just before this chunk


class SpeechPrinter:
    """Pairs speech_start/speech_end events into printed segments, in seconds
    of recorded audio.

    The detector counts its samples from its last restart: it restarts on
    every chunk flagged DISCONTINUITY (audio was lost before it), after ending
    the open segment on that chunk in the old count."""

    def __init__(self) -> None:
        self.start: float | None = None
        self.origin_s = 0.0  # where the detector's count began, in recorded seconds

    def take(self, chunk: tonvik.AudioChunk, chunk_start_s: float, recorded_s: float) -> None:
        origin_s = self.origin_s
        if chunk.flags & DISCONTINUITY:
            self.origin_s = chunk_start_s
        for event in chunk.vad_events:
            # Boundaries found on audio past the end of the file are clamped to it.
            at = min(origin_s + event.at_sample / VAD_RATE, recorded_s)
            if event.type == "speech_start":
                self.start = at
            else:
                print(f"speech {self.start or 0.0:.2f} s - {at:.2f} s", flush=True)
                self.start = None


def main() -> None:
    parser = argparse.ArgumentParser(description=(__doc__ or "").splitlines()[0])
    parser.add_argument("output", help="FLAC file to write")
    parser.add_argument("--seconds", type=float, default=10.0, help="how much audio to record (default 10)")
    args = parser.parse_args()

    wanted = int(args.seconds * RATE)
    written = 0
    speech = SpeechPrinter()
    with tonvik.FlacEncoder(args.output, RATE, CHANNELS) as flac, \
            tonvik.open("system", vad={"sample_rate": VAD_RATE}) as stream:
        print(f"recording {args.seconds:g} s to {args.output} (Ctrl-C stops)", flush=True)
        try:
            for chunk in stream:  # waits for each 20 ms chunk
                frames = min(chunk.frames, wanted - written)
                flac.write_chunk(chunk.samples[:frames])  # float32 (frames, channels), no copy
                speech.take(chunk, written / RATE, (written + frames) / RATE)
                written += frames
                if written == wanted:  # exactly the audio asked for, counted in samples
                    break
        except KeyboardInterrupt:
            pass
        # Stopping flushes the detector: a segment still open ends on the
        # last chunks, which are only read for their events here.
        stream.stop()
        for chunk in stream:  # what the stop drained, then the end
            speech.take(chunk, written / RATE, written / RATE)
    if speech.start is not None:
        print(f"speech {speech.start:.2f} s - {written / RATE:.2f} s (still going at the end)")
    print(f"wrote {written / RATE:.2f} s to {args.output}")


if __name__ == "__main__":
    main()
