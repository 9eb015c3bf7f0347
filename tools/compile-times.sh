#!/usr/bin/env bash
# CPU time of compiling each translation unit under src/, once, without
# ccache, with the exact command R CMD INSTALL runs (flags from R's Makeconf,
# the user's ~/.R/Makevars and src/Makevars), in a copy of src/ without
# objects. The precompiled header (core/arma.h.gch) is built first, alone,
# and counted as one more line. Prints user+system seconds per file, slowest
# first, and the total. CPU time, not wall time, because the
# machine is shared: a busy neighbour stretches the wall clock, not the CPU.
#
#   tools/compile-times.sh              # every .cpp under src/
#   tools/compile-times.sh -j 2 k/*.cpp # two at a time, only these (paths below src/)
#   tools/compile-times.sh -n 15        # print only the 15 slowest, then the total
set -euo pipefail
cd "$(dirname "$0")/../src"
src=$(pwd)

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
mkdir "$out/src"
(cd "$src" && tar -c --exclude='*.o' --exclude='*.so' --exclude='*.gch' .) | tar -x -C "$out/src"
cd "$out/src"

# make -n prints the commands for one target as R CMD INSTALL would run them
# (the CXX_STD = CXX17 mapping is the one R applies); ccache is dropped from
# them. Once the precompiled header is built, an object's commands are its
# compilation only.
command_for() {
  R CMD make -s -n -f Makevars -f "$r_home/etc/Makeconf" "${user_makevars[@]}" \
    CXX='$(CXX17) $(CXX17STD)' CXXFLAGS='$(CXX17FLAGS)' CXXPICFLAGS='$(CXX17PICFLAGS)' \
    CLINK_CPPFLAGS="$clink" "$1" | sed 's/ccache //g'
}

one() {
  local f=$1 cmd
  cmd=$(command_for "${f%.cpp}.o")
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
pch=""
if grep -q '^core/arma.h.gch:' Makevars; then
  CCACHE_DISABLE=1 /usr/bin/time -f "%U %S" -o "$out/pch.time" bash -c "$(command_for core/arma.h.gch)" > "$out/pch.log" 2>&1 \
    || { cat "$out/pch.log" >&2; echo "failed to precompile core/arma.h" >&2; exit 1; }
  pch=$(awk '{ printf "%8.2f  %s\n", $1 + $2, "core/arma.h.gch (precompiled header)" }' "$out/pch.time")
fi
results=$(printf '%s\n' "${files[@]}" | xargs -P "$jobs" -I{} bash -c 'user_makevars=($user_makevars_flags); one "$1"' _ {})
sorted=$(printf '%s\n' "$results" "$pch" | sed '/^$/d' | sort -rn)
if [ "$top" -gt 0 ]; then printf '%s\n' "$sorted" | head -n "$top"; else printf '%s\n' "$sorted"; fi
printf '%s\n' "$sorted" | awk '{ s += $1; n++ } END { printf "%8.2f  total CPU seconds, %d files\n", s, n }'
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)" >&2
