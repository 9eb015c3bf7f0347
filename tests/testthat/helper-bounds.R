# Fixtures for the verified-bounds tests: the stand-alone interval driver,
# exact references in Rmpfr, and small trees.

bounds_src <- function() normalizePath(test_path("..", "..", "src"), mustWork = FALSE)

# The compiler R builds packages with, split into command and arguments
# ("ccache g++" is two words).
r_cxx <- function() {
  cxx <- system2(file.path(R.home("bin"), "R"), c("CMD", "config", "CXX"), stdout = TRUE)
  words <- strsplit(trimws(cxx[length(cxx)]), "[[:space:]]+")[[1]]
  words[nzchar(words)]
}

# Builds tests/testthat/cpp/interval_driver.cpp with the interval sources;
# NULL when the sources or a compiler are not at hand (installed-package
# checks).
interval_driver <- local({
  built <- NULL
  function() {
    if (!is.null(built)) return(built)
    src <- bounds_src()
    if (!file.exists(file.path(src, "bounds", "interval.cpp"))) return(NULL)
    cxx <- r_cxx()
    if (!length(cxx) || !nzchar(Sys.which(cxx[1]))) return(NULL)
    exe <- tempfile("interval_driver")
    status <- system2(cxx[1], c(cxx[-1], "-std=c++17", "-O2", "-I", shQuote(src),
                                shQuote(test_path("cpp", "interval_driver.cpp")),
                                shQuote(file.path(src, "bounds", "interval.cpp")),
                                "-o", shQuote(exe)))
    if (status != 0) return(NULL)
    built <<- exe
    exe
  }
})

hexd <- function(x) ifelse(is.na(x) & !is.nan(x), "NaN", sprintf("%a", x))

# Runs driver lines; each result is a numeric vector of interval ends (lo,
# hi, lo, hi, ...) or the error message as a string.
run_interval <- function(lines) {
  exe <- interval_driver()
  if (is.null(exe)) skip("package sources or C++ compiler not available")
  out <- system2(exe, stdout = TRUE, input = lines)
  lapply(out, function(l) {
    if (startsWith(l, "error ")) return(sub("^error ", "", l))
    as.numeric(strsplit(l, " ", fixed = TRUE)[[1]])
  })
}

# One driver line from an operation name and numbers.
op_line <- function(op, ...) paste(op, paste(hexd(c(...)), collapse = " "))

# Exact references carried at 256 bits.
mp <- function(x) Rmpfr::mpfr(x, 256)

# Width of [lo, hi] in units in the last place of `ref` (a double near the
# enclosed value).
ulps <- function(lo, hi, ref) {
  e <- floor(log2(abs(ref)))
  (hi - lo) / 2^(max(e, -1022) - 52)
}

# lo <= x <= hi for an mpfr x, with the ends converted exactly.
encloses <- function(lo, hi, x) {
  all(mp(lo) <= x) && all(x <= mp(hi))
}

# Seeded random binary tree with positive branches, as a compiled record.
bounds_tree <- function(n, seed) {
  set.seed(seed)
  tree <- ape::rtree(n)
  tree$edge.length <- tree$edge.length + 0.01
  tree
}

bounds_record <- function(tree) tw_compile(tree)
