#!/usr/bin/env bash
# Compiles every object of src/Makevars on its own, with the flags R CMD INSTALL uses and
# without ccache, and prints the CPU seconds (user + system) each took, slowest first.
# Usage: tools/time-objects.sh [output-file]
set -euo pipefail
cd "$(dirname "$0")/../src"
out=${1:-/dev/stdout}
cxx="g++ -std=gnu++17"
flags="-I$(R RHOME)/include -I/usr/share/R/include -DNDEBUG -I. \
  -I$(Rscript -e 'cat(system.file("include", package = "Rcpp"))') \
  -I$(Rscript -e 'cat(system.file("include", package = "RcppArmadillo"))') \
  -fpic $(R CMD config CXX17FLAGS)"
objects=$(sed -n '/^OBJECTS/,/^[^ ]*$/p' Makevars | tr ' \\' '\n\n' | grep '\.o$')
tmp=$(mktemp -d)
total=0
for o in $objects; do
  src=${o%.o}.cpp
  /usr/bin/time -f "%U %S" -o "$tmp/t" $cxx $flags -c "$src" -o "$tmp/x.o"
  secs=$(awk '{printf "%.2f", $1 + $2}' "$tmp/t")
  echo "$secs $src"
done | sort -rn > "$tmp/times"
awk '{s += $1} END {printf "total CPU seconds: %.1f\n", s}' "$tmp/times" > "$tmp/total"
cat "$tmp/times" "$tmp/total" > "$out"
rm -rf "$tmp"
