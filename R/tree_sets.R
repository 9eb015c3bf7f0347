# Tree sets: every exported signal function takes a multiPhylo (or a list of
# phylo) and runs once per tree through future.apply, so that the user's
# future::plan() decides where the trees go. Each tree draws from its own
# L'Ecuyer-CMRG stream (future.seed = TRUE): with one set.seed() the results
# do not depend on the plan or the chunking. One failing tree is reported
# with its error and does not lose the others.

is_tree_set <- function(tree) {
  inherits(tree, "multiPhylo") ||
    (is.list(tree) && !inherits(tree, "phylo") && length(tree) > 0L &&
       all(vapply(tree, inherits, TRUE, "phylo")))
}

# Runs the exported function `name` on every tree of `trees` with the other
# arguments in `args`, which the caller has checked once already: an
# argument that is wrong for every tree is refused before any tree runs.
over_trees <- function(name, trees, args, label) {
  n <- length(trees)
  if (!n) tw_stop("tree is an empty tree set; give at least one tree.")
  ids <- if (!is.null(names(trees)) && all(nzchar(names(trees)))) names(trees) else
    paste0("tree", seq_len(n))
  # `[[` of a multiPhylo puts back the tip labels that read.nexus() and
  # ape::.compressTipLabel() keep once for the whole set.
  trees <- lapply(seq_len(n), function(i) trees[[i]])
  fun <- get(name, envir = asNamespace("tarnwick"))
  if ("progress" %in% names(formals(fun))) args$progress <- FALSE
  step <- if (requireNamespace("progressr", quietly = TRUE)) progressr::progressor(n)
  one <- tree_set_task(name, trees, args, step)
  # future.seed derives the trees' streams from the caller's generator; one
  # made here, under the caller's kind, keeps that kind for the session.
  if (!exists(".Random.seed", envir = globalenv(), inherits = FALSE)) stats::runif(1L)
  runs <- if (requireNamespace("future.apply", quietly = TRUE)) {
    future.apply::future_lapply(seq_len(n), one, future.seed = TRUE,
                                future.chunk.size = getOption("tarnwick.tree_chunk_size"))
  } else {
    run_in_order(n, one)
  }
  for (i in seq_len(n)) {
    for (note in runs[[i]]$notes) message(ids[i], ": ", note)
  }
  errors <- vapply(runs, `[[`, "", "error")
  if (any(!is.na(errors))) {
    warning(sum(!is.na(errors)), " of ", n, " trees failed; see $failed (first: ",
            ids[which(!is.na(errors))[1L]], ": ", errors[!is.na(errors)][1L], ")", call. = FALSE)
  }
  results <- stats::setNames(lapply(runs, `[[`, "result"), ids)
  ok <- is.na(errors)
  table <- do.call(rbind, lapply(which(ok), function(i) {
    cbind(data.frame(tree = ids[i], stringsAsFactors = FALSE), as.data.frame(results[[i]]))
  }))
  first <- results[ok][1L][[1L]]
  structure(list(label = label, results = results, table = table,
                 failed = data.frame(tree = ids[!ok], error = errors[!ok],
                                     stringsAsFactors = FALSE),
                 statistic = tree_set_statistic(first), n_trees = n),
            class = "tarnwick_tree_set")
}

# The arguments the caller of an exported function gave (`call`, its
# match.call()), as the values its checks left in its frame `env`: every
# formal the caller named or placed reaches each tree, the data argument
# `data` always (it may have come with the tree), `tree` never, nor the
# formals the checks folded into others (`folded`: a species column into the
# data's row names, `...` into control). Values only: none is evaluated again.
caller_args <- function(call, env, data, folded = character()) {
  fun <- sys.function(sys.parent())
  given <- intersect(names(call)[-1L], names(formals(fun)))
  mget(union(data, setdiff(given, c("tree", "...", folded))), envir = env)
}

# The task of one tree, made to travel to future workers on its own (see
# travelling_task): it holds the trees, the checked arguments and the
# progressor, so that a tree whose worker cannot load the package fails
# alone. Arguments are passed as values, never evaluated.
tree_set_task <- function(name, trees, args, step) {
  travelling_task(function(i) {
    notes <- character()
    res <- withCallingHandlers(
      tryCatch({
        ns <- load()
        do.call(get(name, envir = ns), c(list(trees[[i]]), args), quote = TRUE)
      }, error = function(e) e),
      message = function(m) {
        notes <<- c(notes, sub("\n$", "", conditionMessage(m)))
        invokeRestart("muffleMessage")
      })
    if (!is.null(step)) step()
    failed <- inherits(res, "error")
    list(result = if (!failed) res, error = if (failed) conditionMessage(res) else NA_character_,
         notes = notes)
  }, name = name, trees = trees, args = args, step = step)
}

# `fun` given an environment that holds only the named values in `...` and
# `load()`, which loads tarnwick's namespace on a future worker from the
# library it was loaded from here (a private one included) or says how to
# make it loadable; so the task travels to workers on its own, without the
# package's namespace.
travelling_task <- function(fun, ...) {
  env <- list2env(list(..., lib = dirname(getNamespaceInfo("tarnwick", "path"))),
                  parent = baseenv())
  env$load <- function() {
    tryCatch(loadNamespace("tarnwick", lib.loc = c(lib, .libPaths())), error = function(e) {
      stop(sprintf(paste0("tarnwick cannot be loaded on this future worker (%s); install it in ",
                          "a library the workers use, or start them with its library %s in ",
                          ".libPaths()"), conditionMessage(e), lib), call. = FALSE)
    })
  }
  environment(env$load) <- env
  environment(fun) <- env
  fun
}

# Without future.apply: the trees run in order on this process, each on the
# L'Ecuyer-CMRG substream that future.apply's `future.seed = TRUE` would give
# it, so the results do not depend on whether future.apply is installed; the
# caller's generator moves on by a draw, so that the next call gets new
# streams.
run_in_order <- function(n, one) {
  if (!exists(".Random.seed", envir = globalenv(), inherits = FALSE)) stats::runif(1L)
  caller <- get(".Random.seed", envir = globalenv())
  RNGkind("L'Ecuyer-CMRG")
  stream <- get(".Random.seed", envir = globalenv())
  assign(".Random.seed", caller, envir = globalenv())
  sample.int(1L)
  after <- get(".Random.seed", envir = globalenv())
  on.exit(assign(".Random.seed", after, envir = globalenv()), add = TRUE)
  lapply(seq_len(n), function(i) {
    assign(".Random.seed", parallel::nextRNGSubStream(stream), envir = globalenv())
    stream <<- parallel::nextRNGStream(stream)
    one(i)
  })
}

# The column of the per-tree table that holds the statistic, and its P value.
tree_set_statistic <- function(result) {
  if (is.null(result)) return(list(stat = NA_character_, p = NA_character_))
  switch(class(result)[1L],
    tarnwick_signal = if (result$method == "K") list(stat = "K", p = "P") else
      list(stat = "lambda", p = "P"),
    tarnwick_kmult = list(stat = "K_mult", p = "P"),
    tarnwick_d = list(stat = "D", p = "P_random"),
    tarnwick_ancestral = list(stat = "logLik", p = NA_character_),
    tarnwick_delta = list(stat = "delta", p = if (isTRUE(result$nsim > 0L)) "P" else NA_character_))
}

# One row per trait: the statistic and its P value across the trees.
tree_set_summary <- function(x) {
  tab <- x$table
  if (is.null(tab) || !nrow(tab)) return(NULL)
  stat <- x$statistic$stat
  p <- x$statistic$p
  traits <- unique(tab$trait)
  do.call(rbind, lapply(traits, function(tr) {
    rows <- tab[tab$trait == tr, ]
    s <- stats::quantile(rows[[stat]], c(0.025, 0.5, 0.975), na.rm = TRUE, names = FALSE)
    out <- data.frame(trait = tr, trees = nrow(rows), median = s[2], low_2.5 = s[1],
                      high_97.5 = s[3], stringsAsFactors = FALSE)
    if (!is.na(p)) {
      out$median_P <- stats::median(rows[[p]], na.rm = TRUE)
      out$share_P_below_0.05 <- mean(rows[[p]] < 0.05, na.rm = TRUE)
    }
    out
  }))
}

#' Results over a tree set
#'
#' Every signal function of the package ([phylo_signal()], [phylo_d()],
#' [ancestral_states()], [phylo_delta()]) accepts a `multiPhylo` or a list of
#' `phylo` as `tree` and returns one result per tree in an object of class
#' `tarnwick_tree_set`, summarised across the trees.
#'
#' The trees are dispatched with `future.apply` when it is installed: the
#' back end is the one chosen with `future::plan()` (sequential by default;
#' `plan(multisession, workers = 2)` uses two local processes, and any
#' cluster or scheduler back end of the `future` ecosystem works the same).
#' Each tree draws its random numbers from its own L'Ecuyer-CMRG stream, so
#' after `set.seed()` the results are the same for every plan and chunking
#' (option `tarnwick.tree_chunk_size`, trees per future), and the same again
#' when `future.apply` is not installed and the trees run in order in this
#' session on the same streams. Progress over the
#' trees is reported through `progressr` when the user enables it, for
#' example with `progressr::handlers(global = TRUE)`.
#'
#' The arguments other than `tree` are checked once, before any tree runs:
#' a mistake that every tree would meet stops the call with the message of a
#' single tree. A set whose trees share one `tip.label` (as
#' `ape::read.nexus()` and `ape::.compressTipLabel()` store them) is taken as
#' it is. Workers load the package from the library it was loaded from here,
#' so a private library (`library(tarnwick, lib.loc = ...)`) works on local
#' workers; a worker that cannot load it fails its trees with a message that
#' says so, and the other trees keep their results. The call leaves the
#' kind of the session's random generator as it was; its state moves on.
#'
#' Messages about species matched by name are given per tree. A tree whose
#' computation fails is listed in `$failed` with its error (and a warning
#' says how many failed); the other trees keep their results.
#'
#' @name tree_sets
#' @param x,object An object of class `tarnwick_tree_set`.
#' @param digits Significant digits printed.
#' @param n Traits printed (the first `n`); `as.data.frame()` has every tree's rows.
#' @param trait For `plot`, the trait to draw (name or number).
#' @param row.names,optional Ignored; present for the generic.
#' @param ... Passed on by the generic functions.
#' @return `results` (one result per tree, NULL for a failed tree), `table`
#'   (the `as.data.frame` rows of every tree with a `tree` column), `failed`
#'   (tree and error) and `n_trees`.
#' @examples
#' set.seed(1)
#' trees <- ape::rmtree(5, 30)
#' for (i in seq_along(trees)) trees[[i]]$tip.label <- paste0("t", 1:30)
#' x <- setNames(rnorm(30), paste0("t", 1:30))
#' res <- phylo_signal(trees, x, nsim = 99)
#' res
#' head(as.data.frame(res))
#' plot(res)
NULL

#' @rdname tree_sets
#' @export
print.tarnwick_tree_set <- function(x, digits = 3, n = 20L, ...) {
  n <- check_count(n, "n", 1L)
  ok <- x$n_trees - nrow(x$failed)
  cat(sprintf("%s over %d trees (%d computed, %d failed)\n", x$label, x$n_trees, ok,
              nrow(x$failed)))
  tab <- tree_set_summary(x)
  if (!is.null(tab)) {
    cat(sprintf("  %s across trees: median and 95%% range%s\n", x$statistic$stat,
                if (!is.na(x$statistic$p)) "; P values across trees" else ""))
    print_rows(format(tab, digits = digits), n)
  }
  # Failures grouped by their error: a set often fails many trees alike.
  errors <- unique(x$failed$error)
  for (e in utils::head(errors, 3L)) {
    cat("  failed: ", first_few(x$failed$tree[x$failed$error == e]), ": ", e, "\n", sep = "")
  }
  if (length(errors) > 3L) cat(sprintf("  ... and %d other errors (see $failed)\n", length(errors) - 3L))
  invisible(x)
}

#' @rdname tree_sets
#' @export
summary.tarnwick_tree_set <- function(object, ...) {
  structure(list(fit = object, table = tree_set_summary(object)),
            class = "summary.tarnwick_tree_set")
}

#' @export
print.summary.tarnwick_tree_set <- function(x, ...) {
  print(x$fit, ...)
  invisible(x)
}

#' @rdname tree_sets
#' @export
as.data.frame.tarnwick_tree_set <- function(x, row.names = NULL, optional = FALSE, ...) {
  x$table
}

#' @rdname tree_sets
#' @export
plot.tarnwick_tree_set <- function(x, trait = 1L, ...) {
  tab <- x$table
  if (is.null(tab) || !nrow(tab)) tw_stop("no tree of this set has a result to plot.")
  name <- trait_name(unique(tab$trait), trait)
  values <- tab[tab$trait == name, x$statistic$stat]
  plot_null(values, stats::median(values), xlab = x$statistic$stat, line = "median across trees",
            breaks = 20, main = sprintf("%s of %s across %d trees", x$statistic$stat, name,
                                        length(values)), ...)
  invisible(x)
}
