#!/bin/bash
# Resumed transfers and the download speed limit, through the download stage against the
# test suite's fake mirror (on its own thread, 127.0.0.1):
#   - a file of MIB MiB (1024) whose first transfer the mirror cuts at half: bytes served
#     in total over the file (target <= 1.05);
#   - a run killed (SIGKILL) once half the file is on disk, then started again: bytes the
#     second run fetched over the file (target <= 0.55);
#   - LIMIT_MB MB (50) at maxspeed=LIMIT_KBPS (5000): time over the time the limit gives
#     (target 0.9-1.1), with the same transfer unlimited alongside.
# Exits non-zero when a target is missed.
#
#   bench/resume.sh [build dir]          (default: build)
#   MIB=256 bench/resume.sh build
set -euo pipefail

BUILD_DIR=${1:-build}
MIB=${MIB:-1024}
LIMIT_MB=${LIMIT_MB:-50}
LIMIT_KBPS=${LIMIT_KBPS:-5000}
BENCH="$BUILD_DIR/bench/bench_resume"
if [ ! -x "$BENCH" ]; then
    cmake --build "$BUILD_DIR" --target bench_resume -j2
fi
DIR=$(mktemp -d /tmp/corvane-bench-resume.XXXXXX)
trap 'rm -rf "$DIR"' EXIT

status=0
"$BENCH" cut "$DIR/cut" "$MIB" 2>"$DIR/cut.log" || { status=1; tail -20 "$DIR/cut.log" >&2; }
rm -rf "$DIR/cut"
"$BENCH" kill "$DIR/kill" "$MIB" 2>"$DIR/kill.log" || { status=1; tail -20 "$DIR/kill.log" >&2; }
rm -rf "$DIR/kill"
"$BENCH" limit "$DIR/limit" "$LIMIT_MB" "$LIMIT_KBPS" 2>"$DIR/limit.log" || { status=1; tail -20 "$DIR/limit.log" >&2; }
exit $status
