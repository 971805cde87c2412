"""Every command block of README.md and of the pages in docs/ runs, so they stay true.

Blocks are fenced: ```sh (shell) or ```python (run with python3 of that
shell). The blocks of one "## " section run in order in one bash shell, each
starting in a temporary folder of the section, with a temporary HOME, none
of the module's variables set and Python's default output buffering. The README's "Installing" section installs the
module into a virtual environment; the README's first run ("Fake mode step by
step") and every "## " section of docs/user-guide.md then run on their own, as
a reader may take them up: each in a new shell, with its own folder and HOME
and that environment active. The guide's FCS section also runs twice in one
HOME (the second run must report its own capture's curves). A comment right
before a block changes that:
"<!-- readme-test: in the repository -->" starts it in the repository's
folder; "in a fresh clone" starts it in a new git clone of the repository's
committed HEAD (no build folder: what a new user has); "..., with --help" adds
--help to its command (benchmarks); "<!-- readme-test: not run (why) -->"
leaves it out (the command that runs this very test).

A comment right after a block names lines the block must print, each matching
a whole line of its output (in any order):

    <!-- readme-test prints:
    G of (0, 0): [1.36±0.1, 0.55±0.1]
    data file: ...
    -->

where "X±T" is any number within T of X and "..." any text."""

import os
import pathlib
import re
import subprocess

import pytest

REPO = pathlib.Path(__file__).resolve().parents[2]
PAGES = {path.relative_to(REPO).as_posix(): path.read_text()
         for path in [REPO / "README.md", *sorted((REPO / "docs").glob("*.md"))]}
BLOCK = re.compile(
    r"(?:<!-- readme-test: (?P<note>.*?) -->\n)?^```(?P<lang>sh|python)\n(?P<body>.*?)^```$"
    r"(?:\n\n?<!-- readme-test prints:\n(?P<prints>.*?)^-->$)?",
    re.S | re.M,
)
MARK = "@@ README block {} @@"
NUMBER = r"[-+]?(?:\d+\.?\d*|\.\d+)(?:[eE][-+]?\d+)?"
APPROX = re.compile(rf"({NUMBER})±({NUMBER})")


GUIDE = "docs/user-guide.md"
INSTALLING = ("README.md", "Installing")
FIRST_RUN = ("README.md", "Fake mode step by step")
FCS = (GUIDE, "FCS step by step")


def blocks_of(text):
    return [(m["note"] or "", m["lang"], m["body"], (m["prints"] or "").splitlines()) for m in BLOCK.finditer(text)]


def sections(text, level="## "):
    """(title, [(note, lang, body, prints)]) for each section of this level with blocks."""
    found = []
    for part in re.split(rf"^{level}", text, flags=re.M)[1:]:
        title = part.splitlines()[0]
        blocks = blocks_of(part)
        if blocks:
            found.append((title, blocks))
    return found


def all_sections():
    """((page, title), blocks) for every "## " section with blocks, page by page."""
    return [((page, title), blocks) for page, text in PAGES.items() for title, blocks in sections(text)]


def uses_environment(key):
    """Whether a section runs with the installed environment active."""
    return key[0] == GUIDE or key == FIRST_RUN


PLAIN = [(key, blocks) for key, blocks in all_sections() if key != INSTALLING and not uses_environment(key)]
USAGE = [(key, blocks) for key, blocks in all_sections() if uses_environment(key)]


def name(key):
    return f"{key[0]}: {key[1]}"


def line_pattern(expected):
    """A regex for one expected line, and the (value, tolerance) of each of its numbers."""
    pattern, approx, pos = "", [], 0
    for m in APPROX.finditer(expected):
        pattern += re.escape(expected[pos:m.start()]).replace(r"\.\.\.", ".*") + f"({NUMBER})"
        approx.append((float(m[1]), float(m[2])))
        pos = m.end()
    pattern += re.escape(expected[pos:]).replace(r"\.\.\.", ".*")
    return re.compile(pattern), approx


def unmet(expected_lines, output):
    """The expected lines that no line of the output matches ([] when all are printed)."""
    lines = [line.rstrip() for line in output.splitlines()]

    def printed(expected):
        pattern, approx = line_pattern(expected)
        for line in lines:
            m = pattern.fullmatch(line)
            if m and all(abs(float(v) - x) <= t for v, (x, t) in zip(m.groups(), approx)):
                return True
        return False

    return [expected for expected in expected_lines if not printed(expected)]


def fresh_clone_commands(work):
    """Shell lines that clone the committed HEAD of the repository into work/clone."""
    head = subprocess.run(["git", "-C", str(REPO), "rev-parse", "HEAD"], capture_output=True, text=True)
    if head.returncode != 0:
        pytest.skip("the repository is not a git checkout: no fresh clone to make")
    clone = work / "clone"
    return [f'git clone -q "{REPO}" "{clone}"', f'git -C "{clone}" checkout -q {head.stdout.strip()}'], clone


def shell_script(blocks, work):
    lines = ["set -eo pipefail"]
    clone = None
    for k, (note, lang, body, _) in enumerate(blocks):
        if note.startswith("not run"):
            continue
        if "in a fresh clone" in note and clone is None:
            cloning, clone = fresh_clone_commands(work)
            lines += cloning
        where = clone if "in a fresh clone" in note else REPO if "in the repository" in note else work
        lines.append(f"echo '== README block {k + 1}' >&2")
        # On a line of its own even after output without a line end (`cat fake.txt`).
        lines.append(f"printf '\\n%s\\n' '{MARK.format(k + 1)}'")
        lines.append(f'cd "{where}"')
        if lang == "python":
            lines.append(f"python3 - <<'README_PYTHON'\n{body}README_PYTHON")
        elif "with --help" in note:
            lines.append(body.rstrip("\n") + " --help")
        else:
            lines.append(body.rstrip("\n"))
    return "\n".join(lines) + "\n"


@pytest.mark.parametrize("page", PAGES)
def test_command_blocks_are_fenced(page):
    """An indented block would be left out of the test: every command block is fenced."""
    outside = re.sub(r"^```.*?^```$", "", PAGES[page], flags=re.S | re.M)
    indented = re.findall(r"\n\n( {4,}\S.*)", outside)
    assert indented == [], "use fenced ```sh or ```python blocks"


@pytest.mark.parametrize("page", PAGES)
def test_every_test_comment_belongs_to_a_block(page):
    """A misplaced or misspelt comment would be silently ignored."""
    comments = len(re.findall(r"<!-- readme-test", PAGES[page]))
    attached = sum(bool(note) + bool(prints) for _, blocks in sections(PAGES[page])
                   for note, _, _, prints in blocks)
    assert comments == attached


def test_the_sections_the_test_names_are_there():
    """Renaming a section must not silently drop the install, the first run or the FCS rerun."""
    keys = [key for key, _ in all_sections()]
    assert INSTALLING in keys and FIRST_RUN in keys and FCS in keys
    assert [key for key, _ in USAGE if key[0] == GUIDE], "the user guide runs its sections"


def test_expected_lines_are_matched_within_tolerance():
    out = "G: [1.3, 0.57, 0.2]\nother\nlifetime 1.02 ns\n"
    assert unmet(["G: [1.36±0.1, 0.55±0.1, 0.20±0.1]", "lifetime 1±0.05 ns"], out) == []
    assert unmet(["G: [1.36±0.05, 0.55±0.1, 0.20±0.1]"], out) != []  # 1.3 is 0.06 away
    assert unmet(["G: [1.36±0.1, 0.55±0.1]"], out) != []  # a number too few
    assert unmet(["oth"], out) != []  # whole lines only
    assert unmet(["G: ...", "other"], out) == []


def clean_env(home):
    # Python's output buffered as a reader's is by default: under PYTHONUNBUFFERED (as some CI
    # machines set it) print writes its arguments and its line end one by one, and a line the
    # module's run threads write whole meanwhile lands inside the printed line.
    env = {k: v for k, v in os.environ.items()
           if not k.startswith("VESK_")
           and k not in {"FIRMWARES_ROOT", "VIRTUAL_ENV", "PYTHONPATH", "PYTHONUNBUFFERED"}}
    env["HOME"] = str(home)
    return env


def run_blocks(blocks, work, home, before=""):
    """Runs the blocks in one new bash shell; checks what they print; returns the output of each."""
    work.mkdir()
    home.mkdir(exist_ok=True)
    proc = subprocess.run(["bash", "-c", before + shell_script(blocks, work)], env=clean_env(home), cwd=work,
                          capture_output=True, text=True, timeout=1800)
    assert proc.returncode == 0, f"--- stdout\n{proc.stdout[-4000:]}\n--- stderr\n{proc.stderr[-4000:]}"
    pieces = re.split(r"^@@ README block (\d+) @@\n", proc.stdout, flags=re.M)
    outputs = {int(pieces[i]): pieces[i + 1] for i in range(1, len(pieces) - 1, 2)}
    for k, (note, _, body, prints) in enumerate(blocks):
        if prints:
            missing = unmet(prints, outputs.get(k + 1, ""))
            assert missing == [], f"block {k + 1} did not print {missing}:\n{outputs.get(k + 1, '')[-3000:]}"
    return outputs


@pytest.mark.parametrize("key, blocks", PLAIN, ids=[name(key) for key, _ in PLAIN])
def test_section_runs(key, blocks, tmp_path):
    run_blocks(blocks, tmp_path / "readme-work", tmp_path / "readme-home")


@pytest.fixture(scope="module")
def installed(tmp_path_factory):
    """Runs the installing section; the activate script of the environment it made."""
    (blocks,) = [blocks for key, blocks in all_sections() if key == INSTALLING]
    tmp = tmp_path_factory.mktemp("readme-install")
    blocks = blocks + [("", "sh", 'echo "venv: $VIRTUAL_ENV"\n', [])]
    outputs = run_blocks(blocks, tmp / "work", tmp / "home")
    (venv,) = re.findall(r"^venv: (/.+)$", outputs[len(blocks)], flags=re.M)
    return f"{venv}/bin/activate"


def activate(script):
    return f'. "{script}"\n'


@pytest.mark.parametrize("key, blocks", USAGE, ids=[name(key) for key, _ in USAGE])
def test_usage_section_runs_on_its_own(key, blocks, installed, tmp_path):
    """In a new shell, folder and HOME, with only the installed environment active."""
    run_blocks(blocks, tmp_path / "readme-work", tmp_path / "readme-home", activate(installed))


def test_fcs_section_reports_its_own_capture_when_run_again(installed, tmp_path):
    """A second run in the same HOME finds the first run's calculation in place: the averaging must
    take the new one. The first run records another capture, whose curves differ."""
    (blocks,) = [blocks for key, blocks in all_sections() if key == FCS]
    readme_blink, other_blink = "--blink 0=400:600", "--blink 0=2000:3000"  # correlation times 1 and 0.2 ms
    assert sum(body.count(readme_blink) for _, _, body, _ in blocks) == 1
    first = [(note, lang, body.replace(readme_blink, other_blink), []) for note, lang, body, _ in blocks]
    home = tmp_path / "readme-home"
    run_blocks(first, tmp_path / "readme-first", home, activate(installed))
    run_blocks(blocks, tmp_path / "readme-second", home, activate(installed))
