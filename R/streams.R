# Replicates on independent random streams: each replicate i runs on its
# own L'Ecuyer-CMRG stream, derived from one draw of the caller's generator,
# so that after set.seed() the results do not depend on the future plan, on
# how the replicates are split into chunks, or on whether future.apply is
# installed. The caller's generator advances by that one draw and keeps its
# kind.

# `n` L'Ecuyer-CMRG seeds (.Random.seed vectors) of consecutive streams.
replicate_streams <- function(n) {
  seed <- sample.int(.Machine$integer.max, 1L)
  caller <- get(".Random.seed", envir = globalenv())
  on.exit(assign(".Random.seed", caller, envir = globalenv()), add = TRUE)
  RNGkind("L'Ecuyer-CMRG")
  set.seed(seed)
  stream <- get(".Random.seed", envir = globalenv())
  out <- vector("list", n)
  for (i in seq_len(n)) {
    stream <- parallel::nextRNGStream(stream)
    out[[i]] <- stream
  }
  out
}

# Runs `one(i)` for i in 1..n, each on its stream, through future.apply
# when it is installed (the user's future::plan() decides where), in
# `chunks` rounds with a cli progress bar named `label` when `show`.
# Returns the list of results in order.
run_replicates <- function(n, one, show = FALSE, label = "replicates", chunks = 20L) {
  if (!exists(".Random.seed", envir = globalenv(), inherits = FALSE)) stats::runif(1L)
  streams <- replicate_streams(n)
  caller <- get(".Random.seed", envir = globalenv())
  # future.apply and the loop below leave the generator where the last
  # replicate left it; the caller's state is put back afterwards.
  on.exit(assign(".Random.seed", caller, envir = globalenv()), add = TRUE)
  bounds <- if (show) unique(round(seq(0, n, length.out = min(n, chunks) + 1L))) else c(0, n)
  bar <- if (show) cli::cli_progress_bar(label, total = n)
  out <- vector("list", n)
  for (i in seq_len(length(bounds) - 1L)) {
    idx <- seq.int(bounds[i] + 1L, bounds[i + 1L])
    out[idx] <- if (requireNamespace("future.apply", quietly = TRUE)) {
      future.apply::future_lapply(idx, one, future.seed = streams[idx])
    } else {
      lapply(idx, function(j) {
        assign(".Random.seed", streams[[j]], envir = globalenv())
        one(j)
      })
    }
    if (show) cli::cli_progress_update(id = bar, set = bounds[i + 1L])
  }
  if (show) cli::cli_progress_done(id = bar)
  out
}
