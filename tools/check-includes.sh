#!/bin/sh
# Checks that includes under src/ only point down the layers:
#   core/ (no R) <- tree/ <- one folder per statistic <- *_routines.cpp,
#   */routines.h and boundary/ (R conversion) <- registry/.
# Kernels never see R: R's headers appear only in the routines layer, with
# core/arma.h the one named exception (Armadillo must be configured as the
# routines see it). Prints each violation and exits 1 if there is any.
cd "$(dirname "$0")/../src" || exit 2
subsystems='k|kmult|lambda|d|ace|delta|heterogeneity|bounds|me'
status=0
report() { echo "include points up: $1"; status=1; }
routines_file() { case "$1" in *_routines.cpp|*_routines.h|*/routines.h|boundary/*|registry/*|init.cpp) return 0;; esac; return 1; }

for f in $(find . -name '*.h' -o -name '*.cpp' | sed 's|^\./||' | sort); do
  includes=$(grep -E '^[[:space:]]*#[[:space:]]*include' "$f")
  [ -n "$includes" ] || continue
  local_inc=$(printf '%s\n' "$includes" | sed -n 's/.*#[[:space:]]*include[[:space:]]*"\([^"]*\)".*/\1/p')
  system_inc=$(printf '%s\n' "$includes" | sed -n 's/.*#[[:space:]]*include[[:space:]]*<\([^>]*\)>.*/\1/p')
  folder=${f%%/*}
  for inc in $local_inc; do
    target=${inc%%/*}
    [ "$target" = "$inc" ] && continue   # same-folder include
    case "$folder" in
      core) [ "$target" = core ] || report "$f -> $inc" ;;
      tree) routines_file "$f" || echo "$target" | grep -qxE 'core|tree' || report "$f -> $inc" ;;
      registry) ;;
      boundary) [ "$target" = registry ] && report "$f -> $inc" ;;
      *) if ! routines_file "$f"; then
           echo "$target" | grep -qxE "core|tree|$subsystems" || report "$f -> $inc"
           case "$inc" in */routines.h|*_routines.*) report "$f -> $inc" ;; esac
         else
           [ "$target" = registry ] && report "$f -> $inc"
         fi ;;
    esac
  done
  if [ "$f" != core/arma.h ] && ! routines_file "$f"; then
    for inc in $system_inc; do
      case "$inc" in
        Rcpp*|R.h|Rinternals.h|Rmath.h|R_ext/*|Rdefines.h) report "$f -> <$inc> (R header below the routines layer)" ;;
      esac
    done
  fi
done
[ $status -eq 0 ] && echo "includes under src/ point down the layers"
exit $status
