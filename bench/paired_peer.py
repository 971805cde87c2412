"""Fair rounds of a numpy peer against a paired C++ benchmark program
(bench/paired_rounds.hpp, run with --json)."""
import json
import statistics
import subprocess
import time
from peer_timing import alternating_rounds


def seconds(fn):
    """The wall time of one call of fn."""
    start = time.perf_counter()
    fn()
    return time.perf_counter() - start


def program_rates(binary, args):
    """Median rates by name of a paired benchmark program run with --json."""
    out = subprocess.run([binary, "--json", *args], check=True, capture_output=True, text=True).stdout
    return {r["name"]: r for r in (json.loads(line) for line in out.splitlines() if line.startswith("{"))}


def alternate_rounds(rounds, peer, program):
    """Rounds of the numpy peer (`peer()` -> its rate) and of the C++ program
    (`program()` -> {name: rate}), each first in half of them, after one
    untimed call of each. Returns the peer's rates and, per name, the ratios
    of the program's rate to the peer's of the same round."""
    peer_rates, ratios = [], {}
    for q, p in alternating_rounds(program, peer, rounds):
        peer_rates.append(p)
        for name, rate in q.items():
            ratios.setdefault(name, []).append(rate / p)
    return peer_rates, ratios


def median_range(values):
    """'median (min - max)' of a list of ratios."""
    return f"{statistics.median(values):8.3f} {min(values):8.3f} - {max(values):.3f}"
