"""Where the tests find the repository and the C++ test tools."""
import os
import shutil
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]


def build_dir() -> Path:
    """The CMake build tree that holds the test tools (RESTIVA_BUILD_DIR, else build/test or build/dev)."""
    env = os.environ.get("RESTIVA_BUILD_DIR")
    if env:
        return Path(env)
    for name in ("test", "dev"):
        candidate = ROOT / "build" / name
        if candidate.is_dir():
            return candidate
    return ROOT / "build" / "test"


def tool(name: str) -> Path:
    """Path of a test tool built by CMake (searched anywhere under the build tree)."""
    base = build_dir()
    for path in base.rglob(name):
        if path.is_file() and os.access(path, os.X_OK):
            return path
    found = shutil.which(name)
    if found:
        return Path(found)
    raise FileNotFoundError(f"test tool {name!r} not built under {base}")
