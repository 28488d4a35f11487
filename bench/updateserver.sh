#!/bin/bash
# The update server under load on loopback, beside the previous build's server,
# built from git in the same run:
#  1. throughput: versions requests from many sources of 127.0.0.0/8, each in its
#     own /24, as fast as the servers answer (the new one with limits too high to
#     bite, so the limiter's cost is in the figure). Target: >= 2 x the previous.
#  2. flood: one source floods news requests while other sources, each in its own
#     /24, start like updaters do (retrying after 1 s); the flood lasts until they
#     are through or twice the time is up. Target: the flooder gets no more than
#     the limit (burst 20, then 5 per second); every updater gets all its answers.
# Everything stays on 127.0.0.0/8, runs a bounded time and stops by itself.
#
#   bench/updateserver.sh [build-dir]
#
# Environment: BENCH_BASE (da8e1dc: the commit whose server is the baseline),
# BENCH_SECONDS (5 per measurement), BENCH_REPEAT (3: best of, alternating),
# BENCH_SOURCES (32), BENCH_WINDOW (4 requests in flight per source),
# BENCH_UPDATERS (200), BENCH_FLOOD_RATE (20000 requests per second).
set -euo pipefail

src=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$src/build}" && pwd)
base=${BENCH_BASE:-da8e1dc}
seconds=${BENCH_SECONDS:-5}
repeat=${BENCH_REPEAT:-3}
sources=${BENCH_SOURCES:-32}
window=${BENCH_WINDOW:-4}
updaters=${BENCH_UPDATERS:-200}
flood_rate=${BENCH_FLOOD_RATE:-20000}

export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$src}
cmake --build "$build" --target corvane-update-server updateserver_load -j2 >&2
load=$build/bench/updateserver_load
current=$build/tools/update-server/corvane-update-server

# The previous server, built from its commit once and kept in the build tree.
base_commit=$(git -C "$src" rev-parse --verify "$base^{commit}")
base_dir=$build/bench/updateserver-baseline-${base_commit:0:12}
previous=$base_dir/build/tools/update-server/corvane-update-server
if [ ! -x "$previous" ]; then
    echo "building the previous server from $base" >&2
    rm -rf "$base_dir"
    mkdir -p "$base_dir/src"
    git -C "$src" archive "$base_commit" | tar -x -C "$base_dir/src"
    cmake -S "$base_dir/src" -B "$base_dir/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DCORVANE_BUILD_TESTS=OFF >&2
    cmake --build "$base_dir/build" --target corvane-update-server -j2 >&2
fi

dir=$(mktemp -d /tmp/corvane-bench-updateserver.XXXXXX)
server_pid=
cleanup() {
    if [ -n "$server_pid" ] && kill -0 "$server_pid" 2>/dev/null; then
        kill "$server_pid" 2>/dev/null || true
        wait "$server_pid" 2>/dev/null || true
    fi
    rm -rf "$dir"
}
trap cleanup EXIT

cat >"$dir/settings.ini" <<'INI'
[versions]
stable = 12
stable_label = 3.0.5
beta = 13
beta_label = 3.1 beta
[news]
text = Corvane 3.0.5 is out! <a href="https://www.example.org/news">Read the notes</a><!--URL=https://www.example.org/-->
[banner]
picture = http://127.0.0.1:8080/banner.png
click = https://www.example.org/
INI

# start_server <program> [options...]: sets server_pid, version_port, banner_port.
start_server() {
    local program=$1
    shift
    : >"$dir/server.log"
    "$program" --bind 127.0.0.1 --version-port 0 --banner-port 0 "$@" "$dir/settings.ini" 2>"$dir/server.log" &
    server_pid=$!
    local i
    for i in $(seq 100); do
        if grep -q 'banner on port' "$dir/server.log"; then
            version_port=$(sed -n 's/.*port \([0-9]*\), banner on port \([0-9]*\).*/\1/p' "$dir/server.log")
            banner_port=$(sed -n 's/.*port \([0-9]*\), banner on port \([0-9]*\).*/\2/p' "$dir/server.log")
            return 0
        fi
        sleep 0.1
    done
    echo "server did not start:" >&2
    cat "$dir/server.log" >&2
    exit 1
}
stop_server() {
    kill "$server_pid"
    wait "$server_pid" 2>/dev/null || true
    server_pid=
}
value() { sed -n "s/^$1 //p" "$2"; }

echo "throughput: $sources sources, $window requests in flight each, ${seconds}s, best of $repeat"
best_previous=0
best_current=0
for round in $(seq "$repeat"); do
    for which in previous current; do
        if [ "$which" = previous ]; then
            start_server "$previous"
        else
            start_server "$current" --rate 1000000000 --burst 1000000000
        fi
        "$load" throughput "$version_port" "$seconds" "$sources" "$window" >"$dir/$which.out"
        stop_server
        rate=$(value replies_per_second "$dir/$which.out")
        echo "  round $round $which: $rate replies/s"
        if [ "$which" = previous ] && [ "$rate" -gt "$best_previous" ]; then best_previous=$rate; fi
        if [ "$which" = current ] && [ "$rate" -gt "$best_current" ]; then best_current=$rate; fi
    done
done
ratio=$(echo "scale=2; $best_current / $best_previous" | bc -l)
throughput_met=no
[ "$(echo "$ratio >= 2" | bc -l)" = 1 ] && throughput_met=yes
echo "previous: $best_previous replies/s; this build: $best_current replies/s; ratio $ratio (target >= 2: $throughput_met)"

echo "flood: one source at $flood_rate news requests/s, $updaters updaters starting within $(echo "$seconds / 2" | bc -l | cut -c1-4)s"
for which in previous current; do
    if [ "$which" = previous ]; then start_server "$previous"; else start_server "$current"; fi
    "$load" flood "$version_port" "$banner_port" "$seconds" "$updaters" "$flood_rate" >"$dir/flood-$which.out"
    if [ "$which" = current ]; then
        kill -USR1 "$server_pid"
        sleep 0.2
    fi
    stop_server
    echo "  $which: flood of $(value flood_seconds "$dir/flood-$which.out")s: flooder sent $(value flood_sent "$dir/flood-$which.out"), answered" \
         "$(value flood_answered "$dir/flood-$which.out") ($(value flood_answered_per_second "$dir/flood-$which.out")/s);" \
         "updaters complete $(value updaters_complete "$dir/flood-$which.out")/$updaters" \
         "with $(value updater_retries "$dir/flood-$which.out") retries"
    [ "$which" = current ] && grep 'requests since start' "$dir/server.log" | tail -1 | sed 's/^/  server log: /'
done
answered=$(value flood_answered "$dir/flood-current.out")
complete=$(value updaters_complete "$dir/flood-current.out")
# Burst 20, then 5 per second for as long as the flood lasted, and the 0.2 s in
# which the last requests may still be answered.
flood_seconds=$(value flood_seconds "$dir/flood-current.out")
allowed=$(echo "20 + 5 * ($flood_seconds + 0.2)" | bc -l | cut -d. -f1)
flood_met=no
[ "$answered" -le "$allowed" ] && flood_met=yes
updaters_met=no
[ "$complete" = "$updaters" ] && updaters_met=yes
echo "flooding source answered $answered times, at most $allowed allowed (burst 20 + 5/s): $flood_met"
echo "every other source answered: $complete of $updaters updaters complete: $updaters_met"
if [ "$throughput_met$flood_met$updaters_met" = yesyesyes ]; then
    echo "targets met"
else
    echo "targets NOT met"
    exit 1
fi
