#!/usr/bin/env bash
# Runs R CMD INSTALL with its output in a log and prints a line of progress
# at least every 15 seconds while it runs ("compiling k/permutation.cpp
# (12/99)"); the whole log is shown when the build fails.
#
#   tools/install-progress.sh LOG R-CMD-INSTALL-ARGUMENTS...
set -uo pipefail
log=$1; shift
total=$(sed -e ':a' -e '/\\$/N; s/\\\n//; ta' src/Makevars | sed -n 's/^OBJECTS *= *//p' | wc -w)
start=$(date +%s)

R CMD INSTALL "$@" > "$log" 2>&1 &
pid=$!
trap 'kill "$pid" 2>/dev/null' INT TERM
last=""
shown=$start
while kill -0 "$pid" 2>/dev/null; do
  sleep 2
  compiled=$(grep -cE -- ' -c [^ ]+\.cpp -o ' "$log")
  current=$(grep -oE -- ' -c [^ ]+\.cpp -o ' "$log" | tail -n 1 | sed -e 's/^ -c //' -e 's/ -o $//')
  if [ "$compiled" -eq 0 ]; then line="preparing"
  elif grep -q -- '-shared' "$log"; then line="linking and installing"
  else line="compiling $current ($compiled/$total)"; fi
  now=$(date +%s)
  if [ "$line" != "$last" ] || [ $((now - shown)) -ge 15 ]; then
    echo "  $line, $((now - start)) s"
    last=$line; shown=$now
  fi
done
wait "$pid"
status=$?
if [ "$status" -ne 0 ]; then
  cat "$log"
  echo "tarnwick failed to build; the log above is $log"
fi
exit "$status"
