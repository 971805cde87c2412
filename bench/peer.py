"""What the numpy peers of the experiment benchmarks share: finding the
benchmark program, taking its words (its --dump-words option), macro times,
and the timing of peer_timing."""
import os
import subprocess
import sys
import tempfile

import numpy as np

from peer_timing import best_seconds  # noqa: F401 (the scripts take it from here)


def benchmark_program(name):
    """The program given as the first argument, else build/release/bench/NAME."""
    here = os.path.dirname(os.path.abspath(__file__))
    default = os.path.join(here, "..", "build", "release", "bench", name)
    binary = sys.argv[1] if len(sys.argv) > 1 else default
    if not os.access(binary, os.X_OK):
        sys.exit(f"benchmark program not found: {binary} (build it, or pass its path)")
    return binary


def benchmark_words(binary):
    """The words the benchmark program runs on, as a numpy array."""
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "words.bin")
        subprocess.run([binary, f"--dump-words={path}"], check=True)
        return np.fromfile(path, dtype="<u4")


def macro_times_ns(words, tick_ns):
    """Macro time of each word: the 13-bit counter and its wraps, in ticks of tick_ns."""
    counter = (words & 0x1FFF).astype(np.int64)
    wraps = np.empty_like(counter)
    wraps[0] = 0
    np.cumsum(counter[1:] < counter[:-1], out=wraps[1:])
    return (counter + wraps * 8192) * tick_ns
