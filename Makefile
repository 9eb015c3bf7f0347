# Two entry points for a fresh machine: `make demo` and `make test`.
# Both install what is missing (Debian's r-cran-* binaries), build and
# install the package into ./.lib, then run the demo or the test suite.
R_LIB := $(CURDIR)/.lib
# What the package needs to build and run: all that `make demo` installs.
RUN_DEB := r-cran-rcpp r-cran-rcpparmadillo r-cran-ape r-cran-cli
RUN_R := Rcpp RcppArmadillo ape cli
# What the tests, benchmarks, help pages and vignettes need besides: the
# peers of the cross-checks, the optional back ends of tree sets, knitr,
# rmarkdown and pandoc for the vignettes.
TEST_DEB := r-cran-testthat r-cran-bench r-cran-posterior r-cran-phytools r-cran-rmpfr r-cran-roxygen2 \
  r-cran-future r-cran-future.apply r-cran-progressr r-cran-expm r-cran-processx r-cran-knitr \
  r-cran-rmarkdown pandoc
TEST_R := testthat bench posterior phytools Rmpfr roxygen2 future future.apply progressr expm processx \
  knitr rmarkdown
# Peers the cross-checks compare against that Debian does not package; the
# tests and vignettes skip them when absent, CI installs them from CRAN.
CRAN_PEERS := caper geiger phylolm picante castor
COMMA := ,
SUDO := $(shell [ "$$(id -u)" = 0 ] || echo sudo)
export R_LIBS := $(R_LIB)

.PHONY: deps test-deps peers install demo test bench check fuzz sanitize clean docs

# $(call apt_install,R packages,Debian packages,commands): installs the
# Debian packages when an R package or a command is missing.
define apt_install
@missing=$$(Rscript -e 'p <- strsplit("$(1)", " ")[[1]]; cat(p[!vapply(p, requireNamespace, TRUE, quietly = TRUE)])'); \
for c in $(3); do command -v $$c >/dev/null || missing="$$missing $$c"; done; \
if [ -n "$$missing" ]; then \
  echo "installing: $(2)"; \
  $(SUDO) apt-get update -qq && \
  DEBIAN_FRONTEND=noninteractive $(SUDO) apt-get install -y -qq --no-install-recommends $(2) >/dev/null; \
fi
endef

deps:
	$(call apt_install,$(RUN_R),$(RUN_DEB),)

test-deps: deps
	$(call apt_install,$(TEST_R),$(TEST_DEB),pandoc)

# src/Makevars does not track header dependencies: when any header is newer
# than an object, every object is rebuilt rather than linking stale ones.
# The compiler runs on both cores (a fresh MAKEFLAGS, since R's own make is
# not part of this make's job server); its lines go to a log that is shown
# only when the build fails, with a line of progress every few seconds
# meanwhile. The shared object is stripped of its debugging information
# (--strip): the code is the same, the library a fraction of the size.
# ccache keeps the precompiled header (src/core/arma.h.gch) and the objects
# built with it only when told to accept precompiled headers.
PCH_SLOPPINESS := $(if $(CCACHE_SLOPPINESS),$(CCACHE_SLOPPINESS)$(COMMA))pch_defines,time_macros
install: export CCACHE_SLOPPINESS := $(PCH_SLOPPINESS)
install: deps
	@mkdir -p $(R_LIB)
	@newest=$$(ls -t src/*/*.h | head -n 1); \
	if [ -n "$$(find src -name '*.o' ! -newer "$$newest" | head -n 1)" ]; then \
	  echo "headers changed: rebuilding every object"; rm -f src/*.o src/*/*.o src/*/*.gch src/*.so; fi
	@echo "building tarnwick (compiler output in $(R_LIB)/install.log)"
	@MAKEFLAGS=-j2 tools/install-progress.sh $(R_LIB)/install.log --strip --no-test-load --library=$(R_LIB) .

# CRAN-only peers of the cross-checks (CI installs them; locally optional).
peers: test-deps
	@mkdir -p $(R_LIB)
	@Rscript -e 'p <- setdiff(strsplit("$(CRAN_PEERS)", " ")[[1]], rownames(installed.packages())); if (length(p)) install.packages(p, Ncpus = 2, quiet = TRUE)'

# Help pages and NAMESPACE from the roxygen comments in R/.
docs: test-deps
	Rscript -e 'roxygen2::roxygenise(load_code = roxygen2::load_source)'

demo: install
	@Rscript -e 'source(system.file("showcase", "run.R", package = "tarnwick"))'

test: install test-deps
	Rscript tools/run-tests.R tests/testthat

bench: install test-deps
	for f in bench/*.R; do echo "== $$f"; Rscript $$f || exit 1; done

# The object list of src/Makevars is kept by hand; the first line fails
# when a source is missing from it. The check's install keeps the debugging
# information (a stripped library leaves the compiled-code check without
# symbols to read), so it reports the installed size.
check: test-deps
	tools/check-sources.sh
	tools/check-includes.sh
	rm -rf check && mkdir -p check
	cd check && R CMD build .. && _R_CHECK_FORCE_SUGGESTS_=false R CMD check --no-manual $(CHECK_ARGS) tarnwick_*.tar.gz

# Mutation fuzzer over every registered routine and exported function
# (tests/fuzz/README.md);
# FUZZ_ARGS passes options, e.g. FUZZ_ARGS=--stride=3 for a shorter run.
fuzz: install test-deps
	Rscript tests/fuzz/run.R $(FUZZ_ARGS)

# The package built with AddressSanitizer and UndefinedBehaviorSanitizer
# into its own library (objects in .sanitize/, away from the normal build),
# then the test suite and the fuzz run against it, with the sanitizer
# runtimes preloaded into R. Any sanitizer report fails the target, except
# that AddressSanitizer aborts where a normal build throws std::bad_alloc
# (its operator new never throws): tests of refused allocations skip, and
# the fuzz run lists such cases as "oom" without failing.
SAN_LIB := $(CURDIR)/.sanitize/lib
SAN_FLAGS := -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize=vptr -D_GLIBCXX_ASSERTIONS
SAN_PRELOAD = $(shell g++ -print-file-name=libasan.so) $(shell g++ -print-file-name=libubsan.so)
SAN_ENV = LD_PRELOAD="$(SAN_PRELOAD)" TARNWICK_SANITIZE=1 \
  ASAN_OPTIONS=detect_leaks=0:allocator_may_return_null=1:max_allocation_size_mb=4096:handle_abort=1 \
  UBSAN_OPTIONS=print_stacktrace=1
sanitize: SHELL := /bin/bash
sanitize: export CCACHE_SLOPPINESS := $(PCH_SLOPPINESS)
sanitize: test-deps
	mkdir -p .sanitize/pkg $(SAN_LIB)
	tar -c --exclude='*.o' --exclude='*.so' --exclude='*.gch' DESCRIPTION NAMESPACE R inst src tests | tar -x -C .sanitize/pkg
	@newest=$$(ls -t .sanitize/pkg/src/*/*.h | head -n 1); \
	if [ -n "$$(find .sanitize/pkg/src -name '*.o' ! -newer "$$newest" | head -n 1)" ]; then \
	  echo "headers changed: rebuilding every sanitized object"; \
	  rm -f .sanitize/pkg/src/*.o .sanitize/pkg/src/*/*.o .sanitize/pkg/src/*/*.gch .sanitize/pkg/src/*.so; fi
	printf -- '-include $(HOME)/.R/Makevars\nCXX17FLAGS = -g -O1 $(SAN_FLAGS)\nSHLIB_CXX17LDFLAGS = -shared $(SAN_FLAGS)\nSHLIB_CXXLDFLAGS = -shared $(SAN_FLAGS)\n' > .sanitize/Makevars
	+R_MAKEVARS_USER=$(CURDIR)/.sanitize/Makevars R CMD INSTALL --no-test-load --library=$(SAN_LIB) .sanitize/pkg
	$(SAN_ENV) R_LIBS=$(SAN_LIB) Rscript tools/run-tests.R tests/testthat 2>&1 | tee .sanitize/test.log; \
	  status=$${PIPESTATUS[0]}; \
	  if grep -qE '==[0-9]+==ERROR: |runtime error:' .sanitize/test.log; then echo "sanitizer reports in the test suite"; exit 1; fi; \
	  exit $$status
	$(SAN_ENV) R_LIBS=$(SAN_LIB) FUZZ_R_LIBS=$(SAN_LIB) Rscript tests/fuzz/run.R --memory-mb=0 --out=.sanitize/fuzz $(FUZZ_ARGS)

clean:
	rm -rf $(R_LIB) check .sanitize src/*/*.o src/*/*.gch src/*.so
