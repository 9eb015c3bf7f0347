# Fixtures for the lambda tests.

# Builds the stand-alone driver of the R-free search helpers (Brent search,
# chi-square tail) from the package sources; NULL when the sources or a C++
# compiler are not at hand (for example in an installed-package check).
lambda_search_driver <- local({
  built <- NULL
  function() {
    if (!is.null(built)) return(built)
    src <- normalizePath(test_path("..", "..", "src"), mustWork = FALSE)
    driver <- test_path("cpp", "lambda_search_driver.cpp")
    cxx <- Sys.which("g++")
    if (!dir.exists(file.path(src, "lambda")) || !nzchar(cxx)) return(NULL)
    exe <- tempfile("lambda_search_driver")
    status <- system2(cxx, c("-std=c++17", "-O2", "-I", shQuote(src), shQuote(driver),
                             shQuote(file.path(src, "lambda", "brent.cpp")),
                             shQuote(file.path(src, "lambda", "chisq.cpp")),
                             "-o", shQuote(exe)))
    if (status != 0) return(NULL)
    built <<- exe
    exe
  }
})

run_search_driver <- function(...) {
  exe <- lambda_search_driver()
  if (is.null(exe)) skip("package sources or C++ compiler not available")
  system2(exe, vapply(list(...), function(a) format(a, digits = 17), ""), stdout = TRUE)
}
