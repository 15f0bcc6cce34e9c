#!/usr/bin/env bash
# Installs everything, then builds and runs every test: the module with the test tools and
# benchmarks (release build, installed into .venv), the C++ tests and the module under ASan+UBSan,
# bounded libFuzzer runs, the concurrency tests under TSan, the Python tests, and the Python tests
# once more against every other supported CPython found on the machine. Warnings are errors.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

bash scripts/setup.sh
# The project's environment comes first: python3 and pytest come from .venv. The Python
# programs that the C++ tests start (the fake BlueZ) run with the interpreter each build is
# configured with: .venv's, named by its path.
export VIRTUAL_ENV="$root/.venv"
export PATH="$VIRTUAL_ENV/bin:$PATH"

jobs=${RESTIVA_JOBS:-$(nproc)}
fuzz_seconds=${RESTIVA_FUZZ_SECONDS:-12}
step() { printf '\n==== %s (%s)\n' "$*" "$(date +%T)"; }

# The release builds go through ccache: the module's builds for the other Python versions
# compile only the module's own sources again. The libraries' include roots lie inside each
# build tree: with the base folder set, ccache reads paths below it relative to the tree being
# built, and as the trees lie side by side in build/, those paths are the same in every tree.
export CCACHE_DIR="$root/build/ccache" CCACHE_BASEDIR="$root"

# install_module <python> <build dir> <ON|OFF: test tools and benchmarks too>: builds the
# module (release) and installs it with that interpreter's pip. The compilers are named, else
# scikit-build-core takes each interpreter's own (x86_64-linux-gnu-g++ or g++) and ccache
# misses. (Debian's pip 23.0 knows --config-settings, not yet its short form -C.)
install_module() {
  CC=gcc CXX=g++ "$1" -m pip install -q --disable-pip-version-check --no-build-isolation \
    --config-settings=build-dir="$2" --config-settings=build.tool-args=-j"$jobs" \
    --config-settings=cmake.define.CMAKE_C_COMPILER_LAUNCHER=ccache \
    --config-settings=cmake.define.CMAKE_CXX_COMPILER_LAUNCHER=ccache \
    --config-settings=cmake.define.CMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" \
    --config-settings=cmake.define.RESTIVA_WERROR=ON --config-settings=cmake.define.RESTIVA_BUILD_TESTS="$3" \
    --config-settings=cmake.define.RESTIVA_BUILD_GTESTS=OFF .
}

step "Layering: no include cycle between folders, each library links what it includes"
python3 scripts/check_layers.py

step "Python module, test tools and benchmarks (release build), installed into .venv"
install_module python3 build/test ON

step "C++ tests and the module under AddressSanitizer and UndefinedBehaviorSanitizer (clang)"
# A pyenv shim puts its own interpreter's folder first on PATH for everything it starts. This
# tree is configured, built and tested as if through such a `cmake` and `ctest`, with a `python3`
# first on PATH that fails: a Python program that a build step or a test starts by a bare
# `python3` instead of the configured interpreter (Python_EXECUTABLE) fails here.
decoy="$root/build/decoy-python"
mkdir -p "$decoy"
printf '#!/bin/sh\necho "$0: a python3 from PATH, not the configured interpreter, was started: $*" >&2\nexit 97\n' \
  >"$decoy/python3"
chmod +x "$decoy/python3"
ln -sf python3 "$decoy/python"
shimmed() { PATH="$decoy:$PATH" "$@"; }
# One clang build serves the tests, the fuzzers and the module: the code is instrumented for
# libFuzzer too, which the tests and the module do not notice.
CC=clang CXX=clang++ shimmed cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_CXX_FLAGS_DEBUG="-O0 -gline-tables-only" -DRESTIVA_FUZZ=ON -DRESTIVA_WERROR=ON \
  -DRESTIVA_BUILD_BENCHMARKS=OFF -DPython_EXECUTABLE="$VIRTUAL_ENV/bin/python" >/dev/null
shimmed cmake --build build/asan -j "$jobs"
# Without it UBSan reports and carries on, and a test or a fuzzer passes.
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
shimmed ctest --test-dir build/asan --output-on-failure -j "$jobs"

step "Fuzzers, ${fuzz_seconds}s each, from the seeds in the tests' corpus/ folders, $jobs at a time"
shopt -s globstar
# fuzz <fuzzer>: runs it from its seeds and its corpus so far; prints its last line, or its whole
# log when it fails. From a folder of its own: the message handling may write record files where
# it runs.
fuzz() {
  local name corpus run
  name=$(basename "$1")
  corpus="build/asan/corpus/$name"
  run="build/asan/fuzz-run/$name"
  mkdir -p "$corpus" "$run"
  if ! (cd "$run" && "$root/$1" -max_total_time="$fuzz_seconds" -print_final_stats=0 \
          "$root/$corpus" "$root"/tests/**/corpus/"$name" >fuzz.log 2>&1); then
    cat "$run/fuzz.log"
    return 1
  fi
  echo "$name: $(tail -n 1 "$run/fuzz.log")"
}
# A fuzzer keeps one core busy: as many run at once as there are jobs. A failed one ends the
# script at the `wait -n` that collects it.
running=0
for fuzzer in build/asan/fuzzers/*; do
  if ((running == jobs)); then
    wait -n
    running=$((running - 1))
  fi
  fuzz "$fuzzer" &
  running=$((running + 1))
done
while ((running > 0)); do
  wait -n
  running=$((running - 1))
done

step "Concurrency tests under ThreadSanitizer"
cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O1" \
  -DRESTIVA_BUILD_PYTHON=OFF -DRESTIVA_SANITIZE=thread -DRESTIVA_WERROR=ON \
  -DPython_EXECUTABLE="$VIRTUAL_ENV/bin/python" >/dev/null
cmake --build build/tsan -j "$jobs" --target tsan_tests
ctest --test-dir build/tsan --output-on-failure -j "$jobs" -L tsan

step "Python tests"
export RESTIVA_BUILD_DIR="$root/build/test"
python3 -m pytest -q tests

step "Python tests of the module under ASan+UBSan"
# Python itself is not instrumented: the sanitizer runtime is preloaded, and the instrumented
# module, installed into a folder of its own, comes first on the import path. PYTHONMALLOC=malloc
# hands Python's objects to ASan, so a reference-count error in the module shows as a use after
# free. pycryptodome (under oss2) loads its parts with RTLD_DEEPBIND, which ASan refuses.
cmake --install build/asan --prefix build/asan/site >/dev/null
PYTHONPATH="$root/build/asan/site" PYTHONMALLOC=malloc PYCRYPTODOME_DISABLE_DEEPBIND=1 \
  LD_PRELOAD="$(clang -print-file-name=libclang_rt.asan-x86_64.so)" \
  LSAN_OPTIONS="suppressions=$root/tests/python/lsan.supp:print_suppressions=0" \
  python3 -m pytest -q -p no:cacheprovider tests/python

# CPython 3.10 to 3.13 are supported; 3.11 is Debian 12's own. The others are looked for on PATH
# and in pyenv's folder; one that is absent is skipped.
find_python() {
  local p
  for p in "${PYENV_ROOT:-$HOME/.pyenv}"/versions/"$1".*/bin/python"$1" "$(command -v "python$1" || true)"; do
    if [ -x "$p" ] && "$p" -c "" 2>/dev/null; then echo "$p"; return 0; fi
  done
  return 1
}
for version in 3.10 3.12 3.13; do
  if ! python=$(find_python "$version"); then
    step "Python $version: not found, skipped"
    continue
  fi
  step "Python tests of the module on $python"
  venv="build/venv-$version"
  [ -x "$venv/bin/python" ] || "$python" -m venv "$venv"
  "$venv/bin/python" -m pip install -q --disable-pip-version-check -r requirements.txt
  install_module "$venv/bin/python" "build/python-$version" OFF
  "$venv/bin/python" -m pytest -q -p no:cacheprovider tests/python
done
step "done"
