#!/usr/bin/env bash
# src/Makevars lists its objects by hand (portable make, no $(wildcard)).
# Fails, naming the files, when a .cpp under src/ has no object in the list,
# an object has no source, or an object is listed twice; and when the list
# of objects built with the precompiled Armadillo header (ARMA_OBJECTS)
# differs from the sources whose first include is core/arma.h, or a source
# sees Armadillo (through any header) without including core/arma.h first,
# which would make it read Armadillo and Rcpp from scratch.
set -euo pipefail
cd "$(dirname "$0")/../src"

object_list() {
  sed -e ':a' -e '/\\$/N; s/\\\n//; ta' Makevars | sed -n "s/^$1 *= *//p" | tr -s ' \t' '\n' | sed '/^$/d' | sort
}
listed=$(object_list OBJECTS)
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

# Headers that bring Armadillo in, directly or through other headers.
includes_of() { sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*[<"]\([^>"]*\)[>"].*/\1/p' "$1"; }
arma_headers=" core/arma.h RcppArmadillo.h "
changed=1
while [ "$changed" -eq 1 ]; do
  changed=0
  for h in $(find . -name '*.h' | sed 's|^\./||'); do
    case "$arma_headers" in *" $h "*) continue ;; esac
    for inc in $(includes_of "$h"); do
      case "$arma_headers" in *" $inc "*) arma_headers="$arma_headers$h "; changed=1; break ;; esac
    done
  done
done
first_arma=""
for f in $(find . -name '*.cpp' | sed 's|^\./||' | sort); do
  first=$(includes_of "$f" | head -n 1)
  if [ "$first" = core/arma.h ]; then first_arma="$first_arma ${f%.cpp}.o"; continue; fi
  for inc in $(includes_of "$f"); do
    case "$arma_headers" in
      *" $inc "*) echo "src/$f sees Armadillo (through $inc) but does not include core/arma.h first"; status=1; break ;;
    esac
  done
done
arma_listed=$(object_list ARMA_OBJECTS)
arma_first=$(printf '%s\n' $first_arma | sort)
if [ "$arma_listed" != "$arma_first" ]; then
  echo "src/Makevars: ARMA_OBJECTS differs from the sources whose first include is core/arma.h:"
  diff <(printf '%s\n' "$arma_listed") <(printf '%s\n' "$arma_first") | sed -n 's/^</  listed only:/p; s/^>/  not listed:/p'
  status=1
fi

[ "$status" -eq 0 ] && echo "src/Makevars lists all $(printf '%s\n' "$sources" | wc -l) sources under src/"
exit "$status"
