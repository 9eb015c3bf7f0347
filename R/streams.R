# Replicates on independent random streams: each replicate i runs on its
# own L'Ecuyer-CMRG stream, derived from one draw of the caller's generator,
# so that after set.seed() the results do not depend on the future plan, on
# how the replicates are split into chunks, or on whether future.apply is
# installed. The caller's generator advances by that one draw and keeps its
# kind.

# Whether to hand work to future.apply: only when it is installed and the
# user's plan is not sequential. In this process the loops below give the
# same results (each item still starts on its own stream) without the
# dispatch cost of a future per round, which dominates small scans.
use_future <- function() {
  requireNamespace("future.apply", quietly = TRUE) &&
    !inherits(future::plan(), "sequential")
}

# L'Ecuyer-CMRG seed (.Random.seed vector) from which the streams of
# run_replicates follow one another.
replicate_stream_origin <- function() {
  seed <- sample.int(.Machine$integer.max, 1L)
  caller <- get(".Random.seed", envir = globalenv())
  on.exit(assign(".Random.seed", caller, envir = globalenv()), add = TRUE)
  RNGkind("L'Ecuyer-CMRG")
  set.seed(seed)
  get(".Random.seed", envir = globalenv())
}

# The `n` streams that follow `stream`, as a list of seeds.
next_streams <- function(stream, n) {
  out <- vector("list", n)
  for (i in seq_len(n)) {
    stream <- parallel::nextRNGStream(stream)
    out[[i]] <- stream
  }
  out
}

# `n` seeds of consecutive streams, the ones run_replicates gives its
# replicates after one draw of the caller's generator.
replicate_streams <- function(n) next_streams(replicate_stream_origin(), n)

# Runs `one(i)`, a number, for i in 1..n, each on its stream, through
# future.apply when it is installed (the user's future::plan() decides
# where), in rounds of at most `chunk` replicates, so that the streams are
# made as they are needed. With `show`, a cli progress bar named `label`
# moves on after each round, and rounds are sized to last about `seconds`
# (each round costs a dispatch to the workers). Returns the numeric vector
# of results in order.
run_replicates <- function(n, one, show = FALSE, label = "replicates", seconds = 2,
                           chunk = 10000L) {
  if (!exists(".Random.seed", envir = globalenv(), inherits = FALSE)) stats::runif(1L)
  stream <- replicate_stream_origin()
  caller <- get(".Random.seed", envir = globalenv())
  # future.apply and the loop below leave the generator where the last
  # replicate left it; the caller's state is put back afterwards.
  on.exit(assign(".Random.seed", caller, envir = globalenv()), add = TRUE)
  parallel <- use_future()
  workers <- if (parallel) future::nbrOfWorkers() else 1
  size <- if (show) min(chunk, 2 * workers) else chunk
  bar <- if (show) cli::cli_progress_bar(label, total = n)
  out <- numeric(n)
  done <- 0
  while (done < n) {
    idx <- seq.int(done + 1, min(n, done + size))
    streams <- next_streams(stream, length(idx))
    stream <- streams[[length(idx)]]
    started <- proc.time()[["elapsed"]]
    res <- if (parallel) {
      future.apply::future_lapply(idx, one, future.seed = streams)
    } else {
      lapply(seq_along(idx), function(j) {
        assign(".Random.seed", streams[[j]], envir = globalenv())
        one(idx[j])
      })
    }
    out[idx] <- unlist(res)
    done <- max(idx)
    if (show) {
      took <- max(proc.time()[["elapsed"]] - started, 1e-3)
      size <- max(1, min(chunk, floor(seconds * length(idx) / took)))
      cli::cli_progress_update(id = bar, set = done)
    }
  }
  if (show) cli::cli_progress_done(id = bar)
  out
}

# Runs `task(input)` for every element of `inputs` (a list) through
# future.apply when it is installed, else in order here, and returns the
# list of results. With `seeds` (one L'Ecuyer-CMRG seed per input, made
# from one draw of the caller's generator) each input starts on its seed
# wherever it runs; without, the task must draw nothing. The caller's
# generator is left as it was after that draw, kind included. With `show`,
# the inputs go in rounds of one per worker and a cli bar named `label`
# follows them; otherwise in one call.
run_tasks <- function(inputs, task, seeds = NULL, show = FALSE, label = "") {
  n <- length(inputs)
  caller <- if (exists(".Random.seed", envir = globalenv(), inherits = FALSE)) {
    get(".Random.seed", envir = globalenv())
  }
  on.exit({
    if (is.null(caller)) {
      if (exists(".Random.seed", envir = globalenv(), inherits = FALSE)) {
        rm(".Random.seed", envir = globalenv())
      }
    } else {
      assign(".Random.seed", caller, envir = globalenv())
    }
  }, add = TRUE)
  parallel <- use_future()
  size <- if (show && parallel) max(1L, future::nbrOfWorkers()) else if (show) 1L else max(1L, n)
  bar <- if (show) cli::cli_progress_bar(label, total = n)
  out <- vector("list", n)
  done <- 0L
  while (done < n) {
    idx <- seq.int(done + 1L, min(n, done + size))
    out[idx] <- if (parallel) {
      future.apply::future_lapply(inputs[idx], task,
                                  future.seed = if (is.null(seeds)) FALSE else seeds[idx],
                                  future.chunk.size = 1L)
    } else {
      lapply(idx, function(i) {
        if (!is.null(seeds)) assign(".Random.seed", seeds[[i]], envir = globalenv())
        task(inputs[[i]])
      })
    }
    done <- max(idx)
    if (show) cli::cli_progress_update(id = bar, set = done)
  }
  if (show) cli::cli_progress_done(id = bar)
  out
}
