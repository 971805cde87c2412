"""Timing shared by the benchmark scripts that measure a Python peer."""
import statistics
import time


def best_seconds(fn, repeats):
    """The shortest wall time of `repeats` calls of fn."""
    best = float("inf")
    for _ in range(repeats):
        start = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - start)
    return best


def seconds_of(fn):
    """The wall time of one call of fn."""
    start = time.perf_counter()
    fn()
    return time.perf_counter() - start


def alternating_rounds(subject, peer, rounds):
    """(subject's result, peer's result) of each round, after a warm-up call
    of each: the seconds they took, or their rates. They alternate, the
    subject first in half of the rounds."""
    subject()
    peer()
    times = []
    for r in range(rounds):
        if r % 2 == 0:
            s = subject()
            p = peer()
        else:
            p = peer()
            s = subject()
        times.append((s, p))
    return times


def ratio_summary(times):
    """The median and the range of subject / peer over the rounds, as text."""
    ratios = sorted(s / p for s, p in times)
    median = statistics.median(ratios)
    return median, f"median {median:.3f}, range {ratios[0]:.3f} to {ratios[-1]:.3f} over {len(ratios)} rounds"
