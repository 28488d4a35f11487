#!/usr/bin/env bash
# The whole test suite from a fresh Debian 12 machine: packages, configure, build, ctest;
# then the same suite built with AddressSanitizer and UndefinedBehaviorSanitizer, and a
# short run of every fuzz target. Exits non-zero on any failure or sanitizer report.
#
# Environment: BUILD_DIR (default build), SANITIZE_BUILD_DIR (default build-sanitize),
# FUZZ_BUILD_DIR (default build-fuzz), FUZZ_SECONDS per target (default 30; 0 skips fuzzing),
# SKIP_SANITIZE=1 skips the sanitizer pass.
set -euo pipefail
cd "$(dirname "$0")/.."
# With ccache present, clones in other folders share compiled objects.
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$PWD}"

bash scripts/deps.sh --fuzz

# The configure, build and test settings are CMakePresets.json's; the folders may differ.
build=${BUILD_DIR:-build}
cmake --preset default -B "$build"
cmake --build "$build" -j2
# Includes the install check: "cmake --install" into a temporary prefix.
ctest --preset default --test-dir "$build"

if [[ "${SKIP_SANITIZE:-0}" != 1 ]]; then
  sanitize=${SANITIZE_BUILD_DIR:-build-sanitize}
  cmake --preset sanitize -B "$sanitize"
  cmake --build "$sanitize" -j2
  # The preset sets the sanitizers' options, the leak suppressions of the toolkit's
  # process-lifetime caches (scripts/lsan.supp), one retry for a test that a report did
  # not fail, and fewer crash moments for the instrumented crash test.
  ctest --preset sanitize --test-dir "$sanitize"
fi

fuzz_seconds=${FUZZ_SECONDS:-30}
if [[ "$fuzz_seconds" != 0 ]]; then
  bash fuzz/run.sh "$fuzz_seconds"
fi
