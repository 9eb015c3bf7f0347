# The R-side fixed cost of each exported function at 100 tips: the median
# time of the whole call (bench::mark) against the time spent in its
# compiled routines. For the second, every .Call in the package's functions
# is routed through a timer for the run (a copy of each function whose body
# calls it), so routines called many times from R (the Mk rate search)
# count whole. What is left is argument checks, name matching, pruning and
# building the result in R: the cost a user pays on every small call.
#
#   Rscript bench/r_overhead.R [reps]
here <- dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)))
source(file.path(here, "common.R"))
suppressMessages(library(tarnwick))
args <- commandArgs(TRUE)
reps <- if (length(args)) as.integer(args[1]) else 200L

ns <- asNamespace("tarnwick")
spent <- 0
timed_call <- function(...) {
  start <- bench::hires_time()
  on.exit(spent <<- spent + (bench::hires_time() - start))
  .Call(...)
}
# Every package function that calls .Call, with those calls timed.
route <- function(e) {
  if (is.call(e)) {
    if (identical(e[[1L]], as.name(".Call"))) e[[1L]] <- quote(timed_call)
    for (i in seq_along(e)[-1L]) if (!is.null(e[[i]])) e[[i]] <- route(e[[i]])
  } else if (is.pairlist(e)) {
    for (i in seq_along(e)) if (!is.null(e[[i]]) && !identical(e[[i]], quote(expr = ))) e[[i]] <- route(e[[i]])
  }
  e
}
timed_copies <- list()
for (name in ls(ns, all.names = TRUE)) {
  f <- get(name, envir = ns)
  if (is.function(f) && !is.primitive(f) && any(grepl(".Call", deparse(body(f)), fixed = TRUE))) {
    g <- f
    body(g) <- route(body(f))
    timed_copies[[name]] <- compiler::cmpfun(g)
  }
}
swap <- function(fns) {
  for (name in names(fns)) {
    locked <- bindingIsLocked(name, ns)
    if (locked) unlockBinding(name, ns)
    assign(name, fns[[name]], envir = ns)
    if (locked) lockBinding(name, ns)
  }
}
originals <- mget(names(timed_copies), envir = ns)
environment(timed_call) <- environment()
# CPU time per call over `reps` calls as shipped; then, over `reps` calls
# with the timed (byte-compiled) copies in place, the wall time of the calls
# and the wall time inside compiled routines, whose ratio is the share
# outside them: both count the other processes' turns alike.
run_timed <- function(f) {
  cpu0 <- proc.time()
  for (i in seq_len(reps)) f()
  cpu <- proc.time() - cpu0
  swap(timed_copies)
  on.exit(swap(originals))
  spent <<- 0
  wall0 <- bench::hires_time()
  for (i in seq_len(reps)) f()
  wall <- as.numeric(bench::hires_time() - wall0)
  c(wall = wall, compiled = as.numeric(spent), cpu = cpu[["user.self"]] + cpu[["sys.self"]]) / reps
}

set.seed(1)
n <- 100L
tree <- ape::rcoal(n, tip.label = paste0("t", seq_len(n)))
cont <- stats::setNames(drop(t(chol(ape::vcv(tree))) %*% stats::rnorm(n)), tree$tip.label)
two <- data.frame(a = cont, b = stats::rnorm(n), row.names = tree$tip.label)
bin <- stats::setNames(as.integer(cont > stats::median(cont)), tree$tip.label)
three <- stats::setNames(cut(cont, 3, labels = c("a", "b", "c")), tree$tip.label)
fast_delta <- delta_control(sim = 200, burn = 20, thin = 2)
clades <- suppressMessages(clade_signal(tree, two, min_tips = 10, max_tips = 20))
bank <- vapply(1:20, function(i) sample(as.character(bin)), character(n))
rownames(bank) <- tree$tip.label
ws <- nuisance_workspace(tree, bin, bank, proposal = rep(-n * log(2), 21), tail = rep(c(TRUE, FALSE), 10))

calls <- list(
  "phylo_signal K, nsim = 9" = function() phylo_signal(tree, cont, nsim = 9),
  "phylo_signal lambda, chisq" = function() phylo_signal(tree, cont, method = "lambda", lambda_test = "chisq"),
  "phylo_signal Kmult, nsim = 9" = function() phylo_signal(tree, two, method = "Kmult", nsim = 9),
  "phylo_d, nsim = 9" = function() phylo_d(tree, bin, nsim = 9),
  "ancestral_states ER" = function() ancestral_states(tree, three),
  "phylo_delta, 200 draws, nsim = 0" = function() phylo_delta(tree, three, control = fast_delta, nsim = 0),
  "clade_signal K, 2 traits" = function() suppressMessages(clade_signal(tree, two, min_tips = 10, max_tips = 20)),
  "clade_heterogeneity, nsim = 9" = function() clade_heterogeneity(clades, nsim = 9),
  "nuisance_workspace" = function() nuisance_workspace(tree, bin, bank, proposal = rep(-n * log(2), 21),
                                                       tail = rep(c(TRUE, FALSE), 10)),
  "rate_box_bound" = function() rate_box_bound(ws, 0.8, 1.25),
  "delta_control" = function() delta_control(sim = 200)
)

# The calls read the package's functions from its namespace, where the timed
# copies go.
for (name in names(calls)) environment(calls[[name]]) <- list2env(
  mget(c("tree", "cont", "two", "bin", "three", "fast_delta", "clades", "bank", "ws", "n")), parent = ns)

rows <- lapply(names(calls), function(name) {
  f <- calls[[name]]
  f()
  whole <- as.numeric(stats::median(bench::mark(f(), min_iterations = reps, check = FALSE,
                                                filter_gc = FALSE)$time[[1]]))
  t <- run_timed(f)
  share <- 1 - t[["compiled"]] / t[["wall"]]
  data.frame(call = name, median_ms = 1e3 * whole, R_share = sprintf("%.0f%%", 100 * share),
             cpu_ms = 1e3 * t[["cpu"]], R_side_cpu_ms = 1e3 * t[["cpu"]] * share)
})
cat(sprintf(paste("R-side cost per call at %d tips: median of the whole call (bench::mark, wall);",
                  "share of the calls' time outside compiled routines; CPU per call (mean) and its",
                  "R-side part; %d calls each; load %s\n"), n, reps, load_avg()))
print(do.call(rbind, rows), row.names = FALSE, digits = 3)
