#!/usr/bin/env bash
# CPU time of compiling each translation unit under src/, once, without
# ccache, with the exact command R CMD INSTALL runs (flags from R's Makeconf,
# the user's ~/.R/Makevars and src/Makevars). Prints user+system seconds per
# file, slowest first, and the total. CPU time, not wall time, because the
# machine is shared: a busy neighbour stretches the wall clock, not the CPU.
#
#   tools/compile-times.sh              # every .cpp under src/
#   tools/compile-times.sh -j 2 k/*.cpp # two at a time, only these (paths below src/)
#   tools/compile-times.sh -n 15        # print only the 15 slowest, then the total
set -euo pipefail
cd "$(dirname "$0")/../src"

jobs=1
top=0
while getopts "j:n:" opt; do
  case $opt in
    j) jobs=$OPTARG ;;
    n) top=$OPTARG ;;
    *) echo "usage: $0 [-j JOBS] [-n TOP] [FILE.cpp ...]" >&2; exit 2 ;;
  esac
done
shift $((OPTIND - 1))
if [ $# -gt 0 ]; then files=("$@"); else mapfile -t files < <(find . -name '*.cpp' | sed 's|^\./||' | sort); fi

r_home=$(R RHOME)
clink=$(Rscript -e 'for (p in c("Rcpp", "RcppArmadillo")) cat(sprintf("-I\"%s\" ", system.file("include", package = p)))')
user_makevars=()
[ -f "$HOME/.R/Makevars" ] && user_makevars=(-f "$HOME/.R/Makevars")
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

# make -n prints the command for one object as R CMD INSTALL would run it
# (the CXX_STD = CXX17 mapping is the one R applies); ccache is dropped from it.
command_for() {
  R CMD make -s -n -B -f Makevars -f "$r_home/etc/Makeconf" "${user_makevars[@]}" \
    CXX='$(CXX17) $(CXX17STD)' CXXFLAGS='$(CXX17FLAGS)' CXXPICFLAGS='$(CXX17PICFLAGS)' \
    CLINK_CPPFLAGS="$clink" "${1%.cpp}.o" | sed 's/^ccache //'
}

one() {
  local f=$1 cmd
  cmd=$(command_for "$f")
  cmd=${cmd/ -o ${f%.cpp}.o/ -o $out/$(echo "${f%.cpp}" | tr / _).o}
  if ! CCACHE_DISABLE=1 /usr/bin/time -f "%U %S" -o "$out/$(echo "$f" | tr / _).time" \
      bash -c "$cmd" > "$out/$(echo "$f" | tr / _).log" 2>&1; then
    cat "$out/$(echo "$f" | tr / _).log" >&2
    echo "failed to compile $f" >&2
    return 1
  fi
  awk -v f="$f" '{ printf "%8.2f  %s\n", $1 + $2, f }' "$out/$(echo "$f" | tr / _).time"
}
export -f one command_for
export out r_home clink
export user_makevars_flags="${user_makevars[*]}"

echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)" >&2
results=$(printf '%s\n' "${files[@]}" | xargs -P "$jobs" -I{} bash -c 'user_makevars=($user_makevars_flags); one "$1"' _ {})
sorted=$(printf '%s\n' "$results" | sort -rn)
if [ "$top" -gt 0 ]; then printf '%s\n' "$sorted" | head -n "$top"; else printf '%s\n' "$sorted"; fi
printf '%s\n' "$sorted" | awk '{ s += $1; n++ } END { printf "%8.2f  total CPU seconds, %d files\n", s, n }'
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)" >&2
