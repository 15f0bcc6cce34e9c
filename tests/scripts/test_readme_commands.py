"""The commands that README.md shows: each one is taken from its code blocks and checked, so that
a script that moved or fails to start, or a command nobody checks, fails here.

- a shell script (`bash X`): exists and parses (`bash -n`);
- a Python program: starts (`--help`), unless it is cheap enough to run as written;
- a C++ tool of the build tree (a benchmark): starts (`--help`) when the build tree holds it;
- `run_fake.py -- COMMAND`: the fake starts and COMMAND is checked as above, under it;
- the build tools (pip, cmake, ctest, mkdir): present; the builds themselves are the suite's own.
The Python examples in fenced blocks are parsed."""
import ast
import os
import re
import shlex
import shutil
import subprocess
import sys

import pytest

from support.paths import ROOT, build_dir

README = (ROOT / "README.md").read_text()

# Cheap enough to run as written (a few seconds each).
RUN_AS_WRITTEN = {"examples/demo.py", "examples/typed_host.py"}
PYTHONS = {".venv/bin/python"}
BUILD_TOOLS = {".venv/bin/pip", "cmake", "ctest", "mkdir"}
RUN_FAKE = "tests/fakes/run_fake.py"
TIMEOUT_S = 120


def shell_commands(text: str) -> list[str]:
    """The commands of the indented code blocks, continuations joined, split at '&&', without
    comments."""
    unfenced = re.sub(r"```.*?```", "", text, flags=re.S)
    blocks = re.findall(r"(?:^|\n\n)((?:    .*\n?)+)", unfenced)
    joined = "\n".join(block for block in blocks).replace("\\\n", " ")
    commands = []
    for line in joined.splitlines():
        line = line.strip()
        line = re.sub(r"\s+#.*$", "", line)
        commands += [part.strip() for part in line.split("&&") if part.strip()]
    return commands


def python_blocks(text: str) -> list[str]:
    return re.findall(r"```python\n(.*?)```", text, re.S)


COMMANDS = shell_commands(README)


def words_of(command: str) -> list[str]:
    """The command's words without leading VAR=value settings."""
    words = shlex.split(command)
    while words and re.fullmatch(r"[A-Z_]+=.*", words[0]):
        words.pop(0)
    return words


def program(path: str) -> str:
    """A path named in the README, as run here: the build tree's tools from the tree in use."""
    if path.startswith("build/test/"):
        return str(build_dir() / path.removeprefix("build/test/"))
    return str(ROOT / path)


def check_invocation(words: list[str]) -> list[str]:
    """The command that shows `words` starts (or runs it as written), or skips."""
    head = words[0]
    if head in PYTHONS:
        script = words[1]
        assert (ROOT / script).is_file(), script
        if script == RUN_FAKE:
            rest = words[words.index("--") + 1:]
            options = [program(w) if w.endswith(".json") else w for w in words[2:words.index("--")]]
            return [sys.executable, str(ROOT / RUN_FAKE), *options, "--", *check_invocation(rest)]
        arguments = words[2:] if script in RUN_AS_WRITTEN else ["--help"]
        return [sys.executable, str(ROOT / script), *arguments]
    if head.startswith("build/"):
        tool = program(head)
        if not os.access(tool, os.X_OK):
            pytest.skip(f"{head} is not built in {build_dir()}")
        return [tool, "--help"]
    raise AssertionError(f"no check for {words}")


def test_every_readme_command_is_found():
    assert any(c.startswith("bash scripts/setup.sh") for c in COMMANDS)
    assert "bash scripts/test.sh" in COMMANDS
    assert any("tests/proto/nocturne/bench_upb.py" in c for c in COMMANDS)
    assert any("examples/typed_host.py" in c for c in COMMANDS)
    # The tests that a configure lists start the fake BlueZ with this interpreter (dbus-fast).
    assert any(c.startswith("cmake -S") and "-DPython_EXECUTABLE=$PWD/.venv/bin/python" in c for c in COMMANDS)


@pytest.mark.parametrize("command", COMMANDS)
def test_readme_command(command, tmp_path):
    words = words_of(command)
    head = words[0]
    if head == "bash":
        script = ROOT / words[1]
        assert script.is_file(), command
        subprocess.run(["bash", "-n", str(script)], check=True)
        return
    if head in BUILD_TOOLS:
        assert shutil.which(head) or (ROOT / head).is_file(), command
        return
    done = subprocess.run(check_invocation(words), cwd=tmp_path, capture_output=True, text=True, timeout=TIMEOUT_S,
                          stdin=subprocess.DEVNULL)
    assert done.returncode == 0, f"{command}\n{done.stdout}\n{done.stderr}"


@pytest.mark.parametrize("code", python_blocks(README))
def test_readme_python_examples_parse(code):
    ast.parse(code)
