"""scripts/check_layers.py on small source trees: a clean layering passes; an include cycle and a
library that links other than what it includes fail, each with its own line."""
import subprocess
import sys

import pytest

from support.paths import ROOT

SCRIPT = ROOT / "scripts" / "check_layers.py"


def write_tree(root, files):
    for path, text in files.items():
        target = root / path
        target.parent.mkdir(parents=True, exist_ok=True)
        target.write_text(text)


def check(root):
    done = subprocess.run([sys.executable, str(SCRIPT), str(root)], capture_output=True, text=True, timeout=60)
    return done.returncode, done.stdout.splitlines()


LAYERED = {
    "foundation/log.hpp": "#pragma once\n",
    "foundation/CMakeLists.txt": "restiva_library(restiva_foundation SOURCES log.cpp)\n",
    "sdk/src/low/low.hpp": '#include "foundation/log.hpp"\n',
    "sdk/src/low/CMakeLists.txt": "restiva_library(low SOURCES low.cpp DEPS restiva_foundation)\n",
    "sdk/src/high/high.cpp": '#include "low/low.hpp"\n#include "high/high.hpp"\n',
    "sdk/src/high/high.hpp": "#pragma once\n",
    "sdk/src/high/CMakeLists.txt": "restiva_library(high\n  SOURCES high.cpp\n  PRIVATE_DEPS low SQLite3::SQLite3\n)\n",
}


@pytest.mark.parametrize("name, change, expected", [
    ("clean", {}, []),
    ("cycle", {"sdk/src/low/low.cpp": '#include "high/high.hpp"\n'},
     ["include cycle between folders: sdk/src/high, sdk/src/low", "  sdk/src/high -> sdk/src/low",
      "  sdk/src/low -> sdk/src/high", "low (sdk/src/low) includes high's headers but does not link it"]),
    ("include without the link", {"sdk/src/high/CMakeLists.txt": "restiva_library(high SOURCES high.cpp)\n"},
     ["high (sdk/src/high) includes low's headers but does not link it"]),
    ("link without an include", {"sdk/src/high/CMakeLists.txt":
                                 "restiva_library(high SOURCES high.cpp DEPS low restiva_foundation)\n"},
     ["high (sdk/src/high) links restiva_foundation but includes none of its headers"]),
])
def test_layering(tmp_path, name, change, expected):
    write_tree(tmp_path, {**LAYERED, **change})
    status, lines = check(tmp_path)
    if expected:
        assert (status, lines) == (1, expected)
    else:
        assert status == 0, lines


def test_the_repository_is_layered():
    status, lines = check(ROOT)
    assert status == 0, lines
