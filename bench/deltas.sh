#!/usr/bin/env bash
# Binary patch size and apply time of the release tool's patches (bench/corvane-delta)
# beside bsdiff/bspatch and xdelta3 -9 on the same pairs, in the same run:
#   - libcrypto.so.3 and libssl.so.3 from the two newest libssl3 packages apt knows,
#   - every zone file that differs between the two newest tzdata packages,
#   - a generated data file with 1 % of its 4 KiB blocks changed and 64 KiB inserted.
# Every output is compared with the new file. xdelta3 runs with -A so that no file
# names go into its patches. Apply times are the best of two runs; bspatch and xdelta3 run
# one process per file, ours applies each set of files in one process, as the updater does.
# Then the whole update from the old to the new data file through the updater's pipeline
# (bench_pipeline) from a local nginx, once with the release's patches and once without.
#
# usage: bench/deltas.sh [build-dir] [data-MiB]   (defaults: build, 256)
# Environment: BENCH_LINES_KBPS ("125000 12500", 1 Gbit/s and 100 Mbit/s) are the players'
# lines of the whole updates after the one at the loopback's full speed.
# BENCH_BSDIFF_LARGE=1 also runs bsdiff on the data file (it needs about
# nine times the file in memory and takes minutes).
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build}
data_mib=${2:-256}

scripts/deps.sh bsdiff xdelta3 >&2
cmake --build "$build" --target corvane-delta corvane-release bench_pipeline >/dev/null
tool=$(realpath "$build/bench/corvane-delta")

# Generated files and three sets of outputs: a memory file system when there is one.
base=${TMPDIR:-/tmp}
if [[ -d /dev/shm && -w /dev/shm ]]; then base=/dev/shm; fi
work=$(mktemp -d "$base/bench-deltas-XXXXXX")
trap 'rm -rf "$work"' EXIT

source bench/timing.sh

newest_two() { # <package>: its two newest versions that apt lists, newest first
    local versions=() v i j t
    mapfile -t versions < <(apt-cache madison "$1" | awk -F'|' '{gsub(/ /, "", $2); print $2}' | sort -u)
    for (( i = 0; i < ${#versions[@]}; i++ )); do
        for (( j = i + 1; j < ${#versions[@]}; j++ )); do
            if dpkg --compare-versions "${versions[j]}" gt "${versions[i]}"; then
                t=${versions[i]}; versions[i]=${versions[j]}; versions[j]=$t
            fi
        done
    done
    printf '%s\n' "${versions[@]:0:2}"
}

fetch() { # <package> <version> <dir>: the package unpacked into dir
    local deb
    mkdir -p "$work/debs" "$3"
    (cd "$work/debs" && apt-get download -q "$1=$2" >/dev/null 2>&1) || {
        echo "error: could not download $1=$2" >&2; exit 1; }
    deb=$(ls "$work/debs/${1}_"*.deb | while read -r f; do
        [[ "$(dpkg-deb -f "$f" Version)" == "$2" ]] && echo "$f"; done | head -1)
    dpkg-deb -x "$deb" "$3"
}

# Pairs: one line per changed file, "label<TAB>old<TAB>new".
pairs=$work/pairs
: >"$pairs"
declare -A have_pair
add_package() { # <package> <label> <find expression...>
    local package=$1 label=$2; shift 2
    local versions
    mapfile -t versions < <(newest_two "$package")
    if [[ ${#versions[@]} -lt 2 ]]; then
        echo "$package: apt lists only ${versions[*]:-no version}; no pair to compare" >&2
        return
    fi
    echo "$package: ${versions[1]} -> ${versions[0]}" >&2
    fetch "$package" "${versions[1]}" "$work/$package-old"
    fetch "$package" "${versions[0]}" "$work/$package-new"
    local rel
    while IFS= read -r rel; do
        [[ -f "$work/$package-old/$rel" && ! -L "$work/$package-old/$rel" ]] || continue
        cmp -s "$work/$package-old/$rel" "$work/$package-new/$rel" && continue
        local l=$label
        [[ "$label" == "*" ]] && l=$(basename "$rel")
        printf '%s\t%s\t%s\n' "$l" "$work/$package-old/$rel" "$work/$package-new/$rel" >>"$pairs"
        have_pair[$l]=1
    done < <(cd "$work/$package-new" && find . "$@" -type f ! -type l | sort)
}
add_package libssl3 "*" \( -name libcrypto.so.3 -o -name libssl.so.3 \)
add_package tzdata tzdata -path './usr/share/zoneinfo/*'

echo "generating the ${data_mib} MiB data file ..." >&2
python3 - "$data_mib" "$work/data-old" "$work/data-new" <<'EOF'
import random, sys
mib, block = int(sys.argv[1]), 4096
rng = random.Random(17)
old = bytearray(b''.join(rng.randbytes(1 << 20) for _ in range(mib)))
new = bytearray(old)
blocks = len(old) // block
for b in rng.sample(range(blocks), blocks // 100):
    n = rng.randrange(1, block + 1)
    at = b * block + rng.randrange(block - n + 1)
    new[at:at + n] = rng.randbytes(n)
at = (blocks // 2) * block
new[at:at] = rng.randbytes(16 * block)
open(sys.argv[2], 'wb').write(old)
open(sys.argv[3], 'wb').write(new)
EOF
data_label="data ${data_mib} MiB"
printf '%s\t%s\t%s\n' "$data_label" "$work/data-old" "$work/data-new" >>"$pairs"

# Patches, one directory per tool; the i-th pair's patch is named i.
mkdir -p "$work/ours" "$work/bsdiff" "$work/xdelta3" "$work/out"
mapfile -t lines <"$pairs"
labels=()
for line in "${lines[@]}"; do
    label=${line%%$'\t'*}
    [[ " ${labels[*]-} " == *" $label "* ]] || labels+=("$label")
done
skip_bsdiff() { [[ "$1" == "$data_label" && "${BENCH_BSDIFF_LARGE:-0}" != 1 ]]; }

declare -A make_s
for tool_name in ours bsdiff xdelta3; do
    for label in "${labels[@]}"; do
        skip_bsdiff "$label" && [[ $tool_name == bsdiff ]] && continue
        start=$(date +%s.%N)
        for i in "${!lines[@]}"; do
            IFS=$'\t' read -r l old new <<<"${lines[i]}"
            [[ "$l" == "$label" ]] || continue
            case $tool_name in
            ours) "$tool" diff "$old" "$new" "$work/ours/$i" ;;
            bsdiff) bsdiff "$old" "$new" "$work/bsdiff/$i" ;;
            xdelta3) xdelta3 -9 -A -e -f -s "$old" "$new" "$work/xdelta3/$i" ;;
            esac
        done
        make_s[$tool_name,$label]=$(echo "$(date +%s.%N) - $start" | bc -l)
    done
done

apply_all() { # <tool> <label>: applies every patch of the label's pairs
    local i l old new
    if [[ $1 == ours ]]; then
        : >"$work/apply.list"
        for i in "${!lines[@]}"; do
            IFS=$'\t' read -r l old new <<<"${lines[i]}"
            [[ "$l" == "$2" ]] || continue
            rm -f "$work/out/$i"
            printf '%s\t%s\t%s\n' "$old" "$work/ours/$i" "$work/out/$i" >>"$work/apply.list"
        done
        "$tool" apply-list "$work/apply.list"
        return
    fi
    for i in "${!lines[@]}"; do
        IFS=$'\t' read -r l old new <<<"${lines[i]}"
        [[ "$l" == "$2" ]] || continue
        rm -f "$work/out/$i"
        case $1 in
        ours) "$tool" apply "$old" "$work/ours/$i" "$work/out/$i" ;;
        bsdiff) bspatch "$old" "$work/out/$i" "$work/bsdiff/$i" ;;
        xdelta3) xdelta3 -d -f -s "$old" "$work/xdelta3/$i" "$work/out/$i" ;;
        esac
    done
}
check_all() { # <tool> <label>: every output equals its new file
    local i l old new
    for i in "${!lines[@]}"; do
        IFS=$'\t' read -r l old new <<<"${lines[i]}"
        [[ "$l" == "$2" ]] || continue
        cmp -s "$new" "$work/out/$i" || { echo "error: $1 output differs for $new" >&2; exit 1; }
    done
    rm -f "$work/out/"*
}
bytes_of() { # <tool> <label>
    local i l total=0
    for i in "${!lines[@]}"; do
        l=${lines[i]%%$'\t'*}
        [[ "$l" == "$2" ]] && total=$(( total + $(stat -c %s "$work/$1/$i") ))
    done
    echo "$total"
}

declare -A bytes apply_s
for label in "${labels[@]}"; do
    for tool_name in ours bsdiff xdelta3; do
        skip_bsdiff "$label" && [[ $tool_name == bsdiff ]] && continue
        times=()
        for run in 1 2; do
            times+=("$(seconds apply_all "$tool_name" "$label")")
        done
        check_all "$tool_name" "$label"
        apply_s[$tool_name,$label]=$(printf '%s\n' "${times[@]}" | best)
        bytes[$tool_name,$label]=$(bytes_of "$tool_name" "$label")
    done
done

count() { grep -c "^$1"$'\t' "$pairs"; }
echo
printf '%-18s %5s | %10s %10s %10s | %8s %8s %8s | %8s %8s %8s\n' pair files \
    "ours B" "bsdiff B" "xdelta3 B" "ours s" "bspatch" "xdelta3" "diff s" "bsdiff" "xdelta3"
declare -A total_bytes total_apply
total_bytes_common_ours=0; total_bytes_common_bsdiff=0
for label in "${labels[@]}"; do
    row=()
    for tool_name in ours bsdiff xdelta3; do
        b=${bytes[$tool_name,$label]:-}
        row+=("${b:--}")
        [[ -n "$b" ]] && total_bytes[$tool_name]=$(( ${total_bytes[$tool_name]:-0} + b ))
    done
    if [[ -n "${bytes[bsdiff,$label]:-}" ]]; then
        total_bytes_common_ours=$(( total_bytes_common_ours + ${bytes[ours,$label]} ))
        total_bytes_common_bsdiff=$(( total_bytes_common_bsdiff + ${bytes[bsdiff,$label]} ))
    fi
    for tool_name in ours bsdiff xdelta3; do
        t=${apply_s[$tool_name,$label]:-}
        row+=("$( [[ -n "$t" ]] && printf '%.3f' "$t" || echo -)")
        [[ -n "$t" ]] && total_apply[$tool_name]=$(echo "${total_apply[$tool_name]:-0} + $t" | bc -l)
    done
    for tool_name in ours bsdiff xdelta3; do
        t=${make_s[$tool_name,$label]:-}
        row+=("$( [[ -n "$t" ]] && printf '%.1f' "$t" || echo -)")
    done
    printf '%-18s %5s | %10s %10s %10s | %8s %8s %8s | %8s %8s %8s\n' "$label" "$(count "$label")" "${row[@]}"
done
printf '%-18s %5s | %10s %10s %10s | %8.3f %8s %8.3f |\n' total "$(wc -l <"$pairs")" \
    "${total_bytes[ours]}" "${total_bytes[bsdiff]:-0}" "${total_bytes[xdelta3]}" \
    "${total_apply[ours]}" "$(printf '%.3f' "${total_apply[bsdiff]:-0}")" "${total_apply[xdelta3]}"
if [[ "${BENCH_BSDIFF_LARGE:-0}" != 1 ]]; then
    echo "bsdiff skipped on the data file (about nine times its size in memory, minutes of time);"
    echo "  its total and the comparison with it cover the other pairs only"
fi

verdict() { if [[ "$1" == 1 ]]; then echo met; else echo "NOT met"; fi; }
smaller_xdelta=$(( total_bytes[ours] <= total_bytes[xdelta3] ? 1 : 0 ))
smaller_bsdiff=$(( total_bytes_common_ours <= total_bytes_common_bsdiff ? 1 : 0 ))
faster=$(echo "${total_apply[ours]} <= ${total_apply[xdelta3]}" | bc -l)
printf 'patch bytes: ours %d vs xdelta3 %d (ratio %.3f): %s\n' "${total_bytes[ours]}" "${total_bytes[xdelta3]}" \
    "$(echo "${total_bytes[ours]} / ${total_bytes[xdelta3]}" | bc -l)" "$(verdict "$smaller_xdelta")"
printf 'patch bytes: ours %d vs bsdiff %d on the pairs bsdiff ran (ratio %.3f): %s\n' \
    "$total_bytes_common_ours" "$total_bytes_common_bsdiff" \
    "$(echo "$total_bytes_common_ours / $total_bytes_common_bsdiff" | bc -l)" "$(verdict "$smaller_bsdiff")"
printf 'apply time: ours %.3f s vs xdelta3 %.3f s (ratio %.2f): %s\n' "${total_apply[ours]}" \
    "${total_apply[xdelta3]}" "$(echo "${total_apply[ours]} / ${total_apply[xdelta3]}" | bc -l)" "$(verdict "$faster")"
data_index=$(( ${#lines[@]} - 1 ))
rss=$("$tool" -v apply "$work/data-old" "$work/ours/$data_index" "$work/out/data" 2>&1 | sed -n 's/^peak_rss_KiB=//p')
echo "peak resident memory of our apply on the data file: ${rss} KiB"

# ---------------------------------------------------------------- whole update, data file
# Release 12 holds the old data file, release 13 the new one: built once with a patch from 12
# and once without (--no-patches), each in its own mirror tree; the product inis are equal.
nginx=$(command -v nginx || echo /usr/sbin/nginx)
[[ -x "$nginx" ]] || { echo "nginx not found; whole-update comparison skipped"; exit 0; }
release=$(realpath "$build/tools/release/corvane-release")
pipeline=$(realpath "$build/bench/bench_pipeline")
key=$(realpath keys/development-private.key)
up=$work/update
mkdir -p "$up/stage12" "$up/stage13" "$up/www/with" "$up/www/without" "$up/nginx-tmp"
mv "$work/data-old" "$up/stage12/data.bin"
mv "$work/data-new" "$up/stage13/data.bin"
rm -rf "$work/ours" "$work/bsdiff" "$work/xdelta3" "$work/out"
for tree in with without; do
    "$release" build --stage "$up/stage12" --version 12 --section client --key "$key" --out "$up/www/$tree" >/dev/null
done
"$release" build --stage "$up/stage13" --version 13 --section client --key "$key" --out "$up/www/with" \
    --previous "$up/www/with/12" >/dev/null
"$release" build --stage "$up/stage13" --version 13 --section client --key "$key" --out "$up/www/without" \
    --previous "$up/www/without/12" --no-patches >/dev/null
cmp -s "$up/www/with/13/client_linux_x86.ini" "$up/www/without/13/client_linux_x86.ini" \
    || { echo "error: the product inis differ with and without patches" >&2; exit 1; }
# nginx's workers run as an unprivileged user: the mirror trees must be readable to them.
chmod 755 "$work" "$up"
chmod -R a+rX "$up/www"
cat >"$up/nginx.conf" <<CONF
daemon off;
pid $up/nginx.pid;
error_log $up/nginx-error.log;
events { worker_connections 64; }
http {
    access_log off;
    client_body_temp_path $up/nginx-tmp/body;
    proxy_temp_path $up/nginx-tmp/proxy;
    fastcgi_temp_path $up/nginx-tmp/fastcgi;
    uwsgi_temp_path $up/nginx-tmp/uwsgi;
    scgi_temp_path $up/nginx-tmp/scgi;
    sendfile on;
    server { listen 127.0.0.1:0; root $up/www; }
}
CONF
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
sed -i "s/127.0.0.1:0/127.0.0.1:$port/" "$up/nginx.conf"
"$nginx" -c "$up/nginx.conf" -p "$up" -e "$up/nginx-error.log" &
nginx_pid=$!
trap 'kill "$nginx_pid" 2>/dev/null; wait "$nginx_pid" 2>/dev/null; rm -rf "$work"' EXIT
for _ in $(seq 50); do [[ -s "$up/nginx.pid" ]] && break; sleep 0.1; done

# At the loopback's full speed, then over each player's line of BENCH_LINES_KBPS, made with
# the updater's own speed limit. Patches save time on a line; without one there is nothing to
# save: both updates hash the installed file (to find it outdated) and the new one (the product
# ini's MD5), and those two passes bound both. That run is shown, without a target.
read -r -a lines_kbps <<<"${BENCH_LINES_KBPS:-125000 12500}"
for speed in 0 "${lines_kbps[@]}"; do
    declare -A up_s=() up_kb=()
    for tree in without with; do
        printf '[mirrors]\nsize=1\n1\\mirror=m\n[m]\nurl=http://127.0.0.1:%s/%s\n' "$port" "$tree" >"$up/mirrors-$tree.ini"
        times=()
        for run in 1 2; do
            rm -rf "$up/install" "$up/tmp"
            mkdir -p "$up/install" "$up/tmp"
            cp "$up/stage12/data.bin" "$up/install/data.bin"
            sync
            start=$(date +%s.%N)
            out=$(BENCH_MAXSPEED=$speed TMPDIR=$up/tmp "$pipeline" run "$up/install" "$up/mirrors-$tree.ini" 13 6 2>&1) \
                || { echo "error: the update ($tree patches) failed: $out" >&2; exit 1; }
            end=$(date +%s.%N)
            times+=("$(echo "$end - $start" | bc -l)")
            cmp -s "$up/install/data.bin" "$up/stage13/data.bin" \
                || { echo "error: the update ($tree patches) did not install the new file" >&2; exit 1; }
            # One run is enough over the slow line: it is bound by the line, not by noise.
            [[ $speed == 0 ]] || break
        done
        up_s[$tree]=$(printf '%s\n' "${times[@]}" | best)
        # Bytes fetched: the updater's own count when it used patches, else the whole file.
        kb=$(sed -n 's/^Fetched \([0-9]*\) KB instead of.*/\1/p' <<<"$out")
        [[ $tree == with && -z "$kb" ]] && { echo "error: the update with patches used none: $out" >&2; exit 1; }
        up_kb[$tree]=${kb:-$(( ($(stat -c %s "$up/stage13/data.bin") + 999) / 1000 ))}
    done
    if [[ $speed == 0 ]]; then
        where="over the loopback at full speed"
    else
        where="over a line of $speed KB/s ($(( speed * 8 / 1000 )) Mbit/s)"
    fi
    echo
    printf 'whole update %s %s: without patches %d KB in %.2f s, with patches %d KB in %.2f s\n' "$data_label" \
        "$where" "${up_kb[without]}" "${up_s[without]}" "${up_kb[with]}" "${up_s[with]}"
    fetched_ok=$(( up_kb[with] * 100 <= up_kb[without] * 15 ? 1 : 0 ))
    faster_ok=$(echo "${up_s[with]} < ${up_s[without]}" | bc -l)
    printf 'update bytes: with patches %.1f %% of without (target <= 15 %%): %s\n' \
        "$(echo "100 * ${up_kb[with]} / ${up_kb[without]}" | bc -l)" "$(verdict "$fetched_ok")"
    if [[ $speed == 0 ]]; then
        printf 'update time %s: with patches %.2f x of without (no target: no line to save on)\n' "$where" \
            "$(echo "${up_s[with]} / ${up_s[without]}" | bc -l)"
    else
        printf 'update time %s: with patches %.2f x of without (target < 1): %s\n' "$where" \
            "$(echo "${up_s[with]} / ${up_s[without]}" | bc -l)" "$(verdict "$faster_ok")"
    fi
done
