"""Timing shared by the benchmark scripts that measure a Python peer."""
import time


def best_seconds(fn, repeats):
    """The shortest wall time of `repeats` calls of fn."""
    best = float("inf")
    for _ in range(repeats):
        start = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - start)
    return best
