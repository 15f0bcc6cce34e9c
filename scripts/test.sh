#!/usr/bin/env bash
# Installs everything, then builds and runs every test: the module with the test tools and
# benchmarks (release build, installed with pip), the C++ tests under ASan+UBSan and the
# concurrency tests under TSan, bounded libFuzzer runs, and the Python tests.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

bash scripts/setup.sh

jobs=$(nproc)
fuzz_seconds=${RESTIVA_FUZZ_SECONDS:-12}
step() { printf '\n==== %s (%s)\n' "$*" "$(date +%T)"; }

step "Python module, test tools and benchmarks (release build), installed with pip"
python3 -m pip install -q --disable-pip-version-check --no-build-isolation \
  -C build-dir=build/test -C cmake.build-type=Release \
  -C cmake.define.CMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" \
  -C cmake.define.RESTIVA_BUILD_TESTS=ON -C cmake.define.RESTIVA_BUILD_GTESTS=OFF .

step "C++ tests under AddressSanitizer and UndefinedBehaviorSanitizer (clang), then fuzzers"
# One clang build serves both: the tests run instrumented for libFuzzer, which costs nothing.
CC=clang CXX=clang++ cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_CXX_FLAGS_DEBUG="-O0 -gline-tables-only" -DRESTIVA_BUILD_PYTHON=OFF -DRESTIVA_FUZZ=ON >/dev/null
cmake --build build/asan -j "$jobs"
ctest --test-dir build/asan --output-on-failure -j "$jobs"
for fuzzer in build/asan/fuzzers/*; do
  [ -x "$fuzzer" ] || continue
  corpus="build/asan/corpus/$(basename "$fuzzer")"
  mkdir -p "$corpus"
  echo "$(basename "$fuzzer"): ${fuzz_seconds}s"
  "$fuzzer" -max_total_time="$fuzz_seconds" -print_final_stats=0 "$corpus" 2>&1 | tail -n 2
done

step "Concurrency tests under ThreadSanitizer"
cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O1" \
  -DRESTIVA_BUILD_PYTHON=OFF -DRESTIVA_SANITIZE=thread >/dev/null
cmake --build build/tsan -j "$jobs" --target tsan_tests
ctest --test-dir build/tsan --output-on-failure -j "$jobs" -L tsan

step "Python tests"
RESTIVA_BUILD_DIR="$root/build/test" python3 -m pytest -q tests
step "done"
