#!/usr/bin/env bash
# CPU time of a clean `R CMD INSTALL` of the package, as a new user would run
# it: the sources of a git revision exported to a fresh directory (no
# objects, no precompiled header), ccache off, the compiler on two cores.
# Several revisions are installed in turn, round after round, so that each
# is measured under the same load as the others; prints one line per
# install and the median per revision. CPU time (user + system of every
# process the install ran) is the figure: the machine is shared, and a busy
# neighbour stretches the wall clock, not the CPU.
#
#   tools/install-time.sh main HEAD          # one round: main, then HEAD
#   tools/install-time.sh -r 3 main HEAD     # three rounds, alternating
set -euo pipefail
cd "$(dirname "$0")/.."

rounds=1
while getopts "r:" opt; do
  case $opt in
    r) rounds=$OPTARG ;;
    *) echo "usage: $0 [-r ROUNDS] REV..." >&2; exit 2 ;;
  esac
done
shift $((OPTIND - 1))
[ $# -gt 0 ] || { echo "usage: $0 [-r ROUNDS] REV..." >&2; exit 2; }

out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
results="$out/results"
: > "$results"

for round in $(seq "$rounds"); do
  for rev in "$@"; do
    pkg="$out/pkg" lib="$out/lib"
    rm -rf "$pkg" "$lib"
    mkdir -p "$pkg" "$lib"
    git archive "$rev" | tar -x -C "$pkg"
    load=$(cut -d' ' -f1 /proc/loadavg)
    if ! CCACHE_DISABLE=1 MAKEFLAGS=-j2 /usr/bin/time -f "%U %S %e" -o "$out/time" \
        R CMD INSTALL --library="$lib" "$pkg" > "$out/log" 2>&1; then
      cat "$out/log" >&2
      echo "install of $rev failed" >&2
      exit 1
    fi
    read -r user sys wall < "$out/time"
    printf '%s %s %s %s %s\n' "$rev" "$user" "$sys" "$wall" "$load" >> "$results"
    awk -v r="$round" '{ printf "round %s  %-12s CPU %7.1f s (user %6.1f, sys %5.1f)  wall %6.1f s  load before %s\n",
      r, $1, $2 + $3, $2, $3, $4, $5 }' <(tail -n 1 "$results")
  done
done

echo "median CPU seconds per revision:"
for rev in "$@"; do
  awk -v rev="$rev" '$1 == rev { print $2 + $3 }' "$results" | sort -n |
    awk -v rev="$rev" '{ v[NR] = $1 } END { m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2;
      printf "  %-12s %7.1f  (%d installs)\n", rev, m, NR }'
done
