# Classification of one call's outcome.
#
#   ok          the routine returned
#   error       an R error with a message of the package's own
#   long        the requested work outlasted the interrupt the child sends
#               at half the time limit, and the call unwound cleanly
#   raw         an error or warning showing runtime or library text, or a
#               conversion error that does not name the mutated argument;
#               for an exported function, also any error or warning that
#               carries a call (R's own text, or another package's, rather
#               than one of the package's messages)
#   evaluated   the call ran R code taken from an argument
#   crash       the process died on a signal (set by the parent)
#   hang        the call overran its time limit (set by the parent)
#   stderr      the call wrote to the process's standard error (parent)
#   sanitizer   AddressSanitizer / UndefinedBehaviorSanitizer report (parent)
#   oom         under AddressSanitizer only: an allocation too large to be
#               met aborted the process, where a normal build raises the
#               named R error (ASan's operator new never throws); not a fault

fuzz_raw_patterns <- c(
  "std::", "bad_alloc", "vector::", "basic_string", "c\\+\\+ exception", "Mat::", "Cube::",
  "arma::", "[Aa]rmadillo", "chol\\(\\)", "libgomp", "terminate called", "what\\(\\)",
  "^Not a matrix\\.", "subscript out of bounds", "bad_array_new_length", "length_error",
  "out_of_range", "long vectors not supported", "Rinlinedfuns", "\\.h:[0-9]+"
)

# R's own texts that an exported function must never let through, whatever
# the call they carry.
fuzz_exported_raw_patterns <- c("cannot allocate vector of size", "NAs produced by integer overflow",
                                "NAs introduced by coercion")

# Conversion texts of the argument layer; acceptable only when they say which
# argument they are about.
fuzz_conversion_patterns <- c("Expecting a single", "Not compatible with requested type",
                              "Expecting an external pointer", "Not a matrix", "not a matrix",
                              "ndex out of bounds", "Object was created without names")

# `exported`: the call was to an exported function; `foreign`: one of its
# conditions carried a call.
fuzz_classify <- function(outcome, messages, arg, evaluated, exported = FALSE, foreign = FALSE) {
  if (isTRUE(evaluated)) return("evaluated")
  text <- paste(messages, collapse = "\n")
  if (exported && (foreign || any(vapply(fuzz_exported_raw_patterns, grepl, TRUE, x = text, fixed = TRUE)))) {
    return("raw")
  }
  if (any(vapply(fuzz_raw_patterns, grepl, TRUE, x = text))) return("raw")
  for (m in messages) {
    conversion <- any(vapply(fuzz_conversion_patterns, grepl, TRUE, x = m, fixed = TRUE))
    if (conversion && !is.na(arg) && !grepl(arg, m, fixed = TRUE)) return("raw")
  }
  outcome
}

fuzz_asan_oom <- function(text) {
  grepl("AddressSanitizer: (out-of-memory|allocation-size-too-big|requested allocation size)", text) ||
    grepl("AddressSanitizer: allocator is out of memory", text)
}

fuzz_stderr_outcome <- function(text) {
  if (grepl("==[0-9]+==ERROR: |runtime error:", text)) "sanitizer"
  else "stderr"
}
