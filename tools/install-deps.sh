#!/usr/bin/env bash
# Installs what building and testing Quorvane needs, skipping what is present.
# On Debian as root: Debian's prebuilt packages. Elsewhere: the R packages from CRAN into
# the user library, and a message naming what must come from the system.
set -euo pipefail

# The package imports future, future.apply, parallelly, posterior, digest, rstantools and generics;
# progress bars (progressr, cli), loo, bayesplot and future.batchtools are suggested; the tests
# and the demo use MASS, loo, bayesplot and future.batchtools (chains as scheduler jobs); the
# vignettes are built with knitr and rmarkdown (through pandoc) and compare with mgcv;
# R CMD check --as-cran (make check) needs qpdf.
# A chain's threads are oneTBB's (libtbb-dev).
DEB_PACKAGES="r-base-dev r-cran-rcpp r-cran-rcpparmadillo r-cran-testthat r-cran-rinside libgtest-dev cmake libtbb-dev r-cran-future.apply r-cran-future r-cran-parallelly r-cran-posterior r-cran-digest r-cran-mass r-cran-progressr r-cran-cli r-cran-loo r-cran-bayesplot r-cran-rstantools r-cran-generics r-cran-future.batchtools r-cran-knitr r-cran-rmarkdown r-cran-mgcv pandoc qpdf ${QUORVANE_EXTRA_DEBS:-}"
R_PACKAGES="Rcpp RcppArmadillo testthat RInside future.apply future parallelly posterior digest MASS progressr cli loo bayesplot rstantools generics future.batchtools knitr rmarkdown mgcv ${QUORVANE_EXTRA_R:-}"

if command -v dpkg-query >/dev/null 2>&1 && command -v apt-get >/dev/null 2>&1 && [ "$(id -u)" = 0 ]; then
  missing=""
  for pkg in $DEB_PACKAGES; do
    if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
      missing="$missing $pkg"
    fi
  done
  if [ -n "$missing" ]; then
    echo "Installing Debian packages:$missing"
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends $missing
  fi
  exit 0
fi

for tool in R Rscript cmake pandoc; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "error: '$tool' is not installed; install it with your system's package manager" >&2
    exit 1
  fi
done
if ! [ -e /usr/include/gtest/gtest.h ] && ! [ -e /usr/local/include/gtest/gtest.h ]; then
  echo "error: GoogleTest headers are missing; install libgtest-dev (Debian) or googletest" >&2
  exit 1
fi
if ! [ -e /usr/include/tbb/parallel_for.h ] && ! [ -e /usr/local/include/tbb/parallel_for.h ]; then
  echo "error: oneTBB headers are missing; install libtbb-dev (Debian) or oneTBB" >&2
  exit 1
fi
Rscript -e '
pkgs <- strsplit(Sys.getenv("PKGS"), " +")[[1]]
pkgs <- pkgs[nzchar(pkgs)]
need <- pkgs[!vapply(pkgs, requireNamespace, logical(1), quietly = TRUE)]
if (length(need)) {
  lib <- Sys.getenv("R_LIBS_USER")
  dir.create(lib, recursive = TRUE, showWarnings = FALSE)
  install.packages(need, lib = lib, repos = "https://cloud.r-project.org")
}' PKGS="$R_PACKAGES"
