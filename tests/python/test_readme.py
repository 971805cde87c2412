"""Every command block of README.md runs, so the README stays true.

Blocks are fenced: ```sh (shell) or ```python (run with python3 of that
shell). The blocks of one "## " section run in order in one bash shell, each
starting in a temporary folder of the section, with a temporary HOME and none
of the module's variables set. A comment right before a block changes that:
"<!-- readme-test: in the repository -->" starts it in the repository's
folder; "..., with --help" adds --help to its command (benchmarks);
"<!-- readme-test: not run (why) -->" leaves it out (the command that runs
this very test)."""

import os
import pathlib
import re
import subprocess

import pytest

REPO = pathlib.Path(__file__).resolve().parents[2]
README = (REPO / "README.md").read_text()
BLOCK = re.compile(
    r"(?:<!-- readme-test: (?P<note>.*?) -->\n)?^```(?P<lang>sh|python)\n(?P<body>.*?)^```$", re.S | re.M
)


def sections():
    """(title, [(note, lang, body)]) for each "## " section with blocks."""
    found = []
    for part in re.split(r"^## ", README, flags=re.M)[1:]:
        title = part.splitlines()[0]
        blocks = [(m["note"] or "", m["lang"], m["body"]) for m in BLOCK.finditer(part)]
        if blocks:
            found.append((title, blocks))
    return found


def shell_script(blocks, work):
    lines = ["set -eo pipefail"]
    for k, (note, lang, body) in enumerate(blocks):
        if note.startswith("not run"):
            continue
        where = REPO if "in the repository" in note else work
        lines.append(f"echo '== README block {k + 1}' >&2")
        lines.append(f'cd "{where}"')
        if lang == "python":
            lines.append(f"python3 - <<'README_PYTHON'\n{body}README_PYTHON")
        elif "with --help" in note:
            lines.append(body.rstrip("\n") + " --help")
        else:
            lines.append(body.rstrip("\n"))
    return "\n".join(lines) + "\n"


def test_command_blocks_are_fenced():
    """An indented block would be left out of the test: every command block is fenced."""
    outside = re.sub(r"^```.*?^```$", "", README, flags=re.S | re.M)
    indented = re.findall(r"\n\n( {4,}\S.*)", outside)
    assert indented == [], "use fenced ```sh or ```python blocks"


@pytest.mark.parametrize("title, blocks", sections(), ids=[title for title, _ in sections()])
def test_section_runs(title, blocks, tmp_path):
    work = tmp_path / "readme-work"
    home = tmp_path / "readme-home"
    work.mkdir()
    home.mkdir()
    env = {k: v for k, v in os.environ.items()
           if not k.startswith("VESK_") and k not in {"FIRMWARES_ROOT", "VIRTUAL_ENV", "PYTHONPATH"}}
    env["HOME"] = str(home)
    proc = subprocess.run(["bash", "-c", shell_script(blocks, work)], env=env, cwd=work,
                          capture_output=True, text=True, timeout=900)
    assert proc.returncode == 0, f"--- stdout\n{proc.stdout[-4000:]}\n--- stderr\n{proc.stderr[-4000:]}"
