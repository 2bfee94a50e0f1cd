# Quorvane: build, test and demo.
#   make test   installs what is missing, builds the package into ./.lib, runs testthat and ctest
#   make demo   installs what is missing, builds, fits two examples and writes demo-output/
#   make check  R CMD check --as-cran on the built tarball (CHECK_TESTS=1 runs testthat too)

LIB       := $(CURDIR)/.lib
BUILD     := $(CURDIR)/build
R_ENV     := R_LIBS=$(LIB)$${R_LIBS:+:$$R_LIBS}
JOBS      ?= 2

.PHONY: all deps install test test-r test-cpp core-suite demo sanitize bench check clean

all: install

deps:
	@bash tools/install-deps.sh

install: deps
	@mkdir -p $(LIB)
	@# Objects are reused between builds; a changed header makes every object stale.
	@if [ -f src/Quorvane.so ] && [ -n "$$(find src -name '*.h' -newer src/Quorvane.so)" ]; then \
	  find src -name '*.o' -delete; rm -f src/Quorvane.so; fi
	MAKEFLAGS=-j$(JOBS) $(R_ENV) R CMD INSTALL --no-multiarch -l $(LIB) . > install.log 2>&1 || \
	  { cat install.log; exit 1; }
	@echo "Quorvane installed into $(LIB)"

test: install
	@status=0; \
	$(MAKE) --no-print-directory test-r || status=1; \
	$(MAKE) --no-print-directory core-suite || status=1; \
	exit $$status

test-r:
	$(R_ENV) Rscript -e 'res <- testthat::test_dir("tests/testthat", package = "Quorvane", load_package = "installed", reporter = testthat::ProgressReporter$$new(show_praise = FALSE), stop_on_failure = FALSE); df <- as.data.frame(res); if (any(df$$failed > 0) || any(df$$error)) quit(status = 1)'

# The C++ suite links the core objects that the package build left in src/, so it needs
# an up-to-date install; `make test` has just done one.
test-cpp: install
	@$(MAKE) --no-print-directory core-suite

core-suite:
	@mkdir -p $(BUILD)
	cd $(BUILD) && cmake $(CURDIR)/tests/cpp -DCMAKE_BUILD_TYPE=Quick \
	  -DQUORVANE_PACKAGE_OBJECTS=ON > cmake.log
	$(MAKE) --no-print-directory -C $(BUILD) -j$(JOBS)
	cd $(BUILD) && GTEST_COLOR=no ctest --output-on-failure -V

sanitize: deps
	@mkdir -p $(BUILD)-asan
	cd $(BUILD)-asan && cmake $(CURDIR)/tests/cpp -DQUORVANE_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug > cmake.log
	$(MAKE) --no-print-directory -C $(BUILD)-asan -j$(JOBS)
	cd $(BUILD)-asan && ASAN_OPTIONS=detect_leaks=0 ctest --output-on-failure -j$(JOBS)

demo: install
	$(R_ENV) Rscript demo/run.R

bench: install
	@for f in bench/*.R; do echo "== $$f"; $(R_ENV) Rscript $$f || exit 1; done

# R CMD check --as-cran on the built tarball (vignettes built and checked). The testthat
# suite is `make test`'s job and takes several minutes more, so it is skipped here unless
# CHECK_TESTS=1 (make check CHECK_TESTS=1). No PDF manual: it needs a TeX installation.
CHECK_TESTS ?= 0
check: deps
	rm -rf Quorvane.Rcheck Quorvane_*.tar.gz
	$(R_ENV) R CMD build .
	$(R_ENV) _R_CHECK_FORCE_SUGGESTS_=false _R_CHECK_CRAN_INCOMING_REMOTE_=false \
	  R CMD check --as-cran --no-manual $(if $(filter 1,$(CHECK_TESTS)),,--no-tests) \
	  Quorvane_*.tar.gz

clean:
	rm -rf $(LIB) $(BUILD) $(BUILD)-asan install.log Quorvane.Rcheck Quorvane_*.tar.gz
	find src -name '*.o' -delete; rm -f src/*.so
