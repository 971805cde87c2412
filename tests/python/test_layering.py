"""The source folders stand in layers: each includes only folders below it,
so no two folders include each other."""

import pathlib
import re

ROOT = pathlib.Path(__file__).resolve().parents[2]

# Bottom first; a folder may include itself and anything earlier in the list.
LAYERS = ["util", "platform", "common", "zest", "experiments", "process", "simulation"]
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def test_every_folder_uses_only_folders_below_it():
    wrong = []
    for path in sorted((ROOT / "src").rglob("*")):
        if path.suffix not in {".hpp", ".cpp", ".h"}:
            continue
        folder = path.relative_to(ROOT / "src").parts[0]
        assert folder in LAYERS, f"{path}: folder {folder} is not in the layer list"
        allowed = set(LAYERS[: LAYERS.index(folder) + 1])
        for target in INCLUDE.findall(path.read_text()):
            top = target.split("/")[0]
            if "/" in target and top in LAYERS and top not in allowed:
                wrong.append(f"{path.relative_to(ROOT)} includes {target}")
    assert wrong == []


def test_core_never_includes_python():
    hits = [str(p.relative_to(ROOT)) for p in (ROOT / "src").rglob("*.[ch]pp")
            if re.search(r'#\s*include\s*[<"]Python\.h', p.read_text())]
    assert hits == []


def test_locked_parts_of_the_starts_reach_no_python():
    """What runs under the process lock in a start (start_session, start_runs)
    includes nothing that reaches Python.h, directly or through other headers
    of the binding: no Python code can run while the lock is held."""

    def reaches_python(header, seen=()):
        text = (ROOT / header).read_text()
        if re.search(r'#\s*include\s*[<"]Python\.h', text):
            return True
        return any(
            reaches_python(target, seen + (header,))
            for target in INCLUDE.findall(text)
            if target.startswith("binding/") and target not in seen
        )

    for name in ("start_session", "start_runs"):
        for suffix in (".hpp", ".cpp"):
            assert not reaches_python(f"binding/{name}{suffix}"), f"binding/{name}{suffix}"
