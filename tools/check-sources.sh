#!/usr/bin/env bash
# src/Makevars lists its objects by hand (portable make, no $(wildcard)).
# Fails, naming the files, when a .cpp under src/ has no object in the list,
# an object has no source, or an object is listed twice.
set -euo pipefail
cd "$(dirname "$0")/../src"

listed=$(sed -e ':a' -e '/\\$/N; s/\\\n//; ta' Makevars | sed -n 's/^OBJECTS *= *//p' | tr -s ' \t' '\n' | sed '/^$/d' | sort)
sources=$(find . -name '*.cpp' | sed -e 's|^\./||' -e 's|\.cpp$|.o|' | sort)

status=0
twice=$(printf '%s\n' "$listed" | uniq -d)
missing=$(comm -13 <(printf '%s\n' "$listed" | uniq) <(printf '%s\n' "$sources"))
orphans=$(comm -23 <(printf '%s\n' "$listed" | uniq) <(printf '%s\n' "$sources"))
if [ -n "$missing" ]; then
  echo "src/Makevars: OBJECTS lacks these sources (add their .o):"; printf '  %s\n' $missing; status=1
fi
if [ -n "$orphans" ]; then
  echo "src/Makevars: OBJECTS lists objects with no .cpp:"; printf '  %s\n' $orphans; status=1
fi
if [ -n "$twice" ]; then
  echo "src/Makevars: OBJECTS lists these twice:"; printf '  %s\n' $twice; status=1
fi
[ "$status" -eq 0 ] && echo "src/Makevars lists all $(printf '%s\n' "$sources" | wc -l) sources under src/"
exit "$status"
