# Helpers shared by the benchmark scripts, which source this file from their
# own folder: the routine caller, median timings and the load average (the
# machine is often shared, so every table says how loaded it was).
tw <- function(routine, ...) .Call(paste0("_tarnwick_", routine), ..., PACKAGE = "tarnwick")

# c(elapsed, cpu) medians over repeats.
timed <- function(f, reps) {
  t <- vapply(seq_len(reps), function(i) {
    s <- system.time(f())
    c(s[["elapsed"]], s[["user.self"]] + s[["sys.self"]])
  }, numeric(2))
  c(elapsed = median(t[1, ]), cpu = median(t[2, ]))
}

# Median CPU time (user + system) over repeats.
cpu_median <- function(f, reps) timed(f, reps)[["cpu"]]

load_avg <- function() paste(scan("/proc/loadavg", what = "", n = 3, quiet = TRUE), collapse = " ")
