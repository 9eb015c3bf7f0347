# Benchmark of the streaming D simulation (phylo_d_stream_cpp).
#
#   Rscript bench/d.R            full run (the 10,000-tip x 100,000-simulation
#                                case alone takes a few minutes)
#   TARNWICK_BENCH_QUICK=1 Rscript bench/d.R   skips the 100,000-simulation
#                                runs at 10,000 tips
#
# Every configuration runs in a fresh R process, which reports its elapsed
# time (median of its repeats) and the peak resident memory the call added
# (VmHWM after the call minus VmRSS before it, with the high-water mark reset
# through /proc/self/clear_refs). The baseline is the non-streaming route on
# the same inputs: all shuffles drawn at once in R, all Brownian states from
# brownian_tree_threshold_cpp, then phylo_d_sums_cpp over the full matrices.
suppressPackageStartupMessages(library(tarnwick))
tw <- function(routine, ...) .Call(paste0("_tarnwick_", routine), ..., PACKAGE = "tarnwick")

kb <- function(field) {
  line <- grep(paste0("^", field, ":"), readLines("/proc/self/status"), value = TRUE)
  as.numeric(gsub("[^0-9]", "", line))
}

# One measured configuration; runs inside the child process.
worker <- function(mode, n_tip, nsim, threads, reps) {
  set.seed(n_tip)
  tree <- ape::reorder.phylo(ape::rtree(n_tip), "postorder")
  x <- as.numeric(rbinom(n_tip, 1, 0.5))
  run <- switch(mode,
    stream = function() {
      tw("phylo_d_stream_cpp", x, tree$edge, tree$edge.length, n_tip, nsim, 0.5, 512L,
         FALSE, threads)
    },
    dense = function() {
      shuffled <- vapply(seq_len(nsim), function(i) x[sample.int(n_tip)], numeric(n_tip))
      states <- tw("brownian_tree_threshold_cpp", tree$edge, tree$edge.length, n_tip, nsim, 0.5)
      r <- tw("phylo_d_sums_cpp", shuffled, tree$edge, tree$edge.length, n_tip, threads)
      b <- tw("phylo_d_sums_cpp", states, tree$edge, tree$edge.length, n_tip, threads)
      c(mean(r), mean(b))
    })
  times <- cpu <- peaks <- numeric(reps)
  for (i in seq_len(reps)) {
    invisible(gc())
    cat("5", file = "/proc/self/clear_refs")
    before <- kb("VmRSS")
    t <- system.time(run())
    times[i] <- t[["elapsed"]]
    cpu[i] <- t[["user.self"]] + t[["sys.self"]]
    peaks[i] <- (kb("VmHWM") - before) / 1024
  }
  cat(median(times), median(cpu), max(peaks), "\n")
}

args <- commandArgs(trailingOnly = TRUE)
if (length(args) && args[[1]] == "--worker") {
  worker(args[[2]], as.integer(args[[3]]), as.integer(args[[4]]), as.integer(args[[5]]),
         as.integer(args[[6]]))
  quit(save = "no")
}

script <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
measure <- function(mode, n_tip, nsim, threads = 1L, reps = 3L) {
  out <- system2(file.path(R.home("bin"), "Rscript"),
                 c(script, "--worker", mode, n_tip, nsim, threads, reps), stdout = TRUE)
  v <- as.numeric(strsplit(trimws(tail(out, 1)), " +")[[1]])
  data.frame(mode = mode, tips = n_tip, nsim = nsim, threads = threads,
             seconds = v[1], cpu_seconds = v[2], peak_mb = round(v[3], 1))
}

quick <- nzchar(Sys.getenv("TARNWICK_BENCH_QUICK"))
cat("phylo_d_stream_cpp: chunk 512, return_sims FALSE, prop_state1 0.5\n")
# Elapsed times mean little on a busy machine; CPU seconds (all threads) are
# the steadier measure of work, elapsed seconds the one threads can improve.
cat("load average at start:", readLines("/proc/loadavg"), "\n\n")

# Scaling in nsim and in tips; memory must stay flat in nsim.
stream <- rbind(
  measure("stream", 1000L, 1000L),
  measure("stream", 1000L, 100000L, reps = 1L),
  measure("stream", 10000L, 1000L),
  if (!quick) measure("stream", 10000L, 100000L, reps = 1L)
)
print(stream, row.names = FALSE)
ratio <- function(tips, what) {
  s <- stream[stream$tips == tips, ]
  if (nrow(s) < 2) return(NA)
  s[s$nsim == 100000L, what] / s[s$nsim == 1000L, what]
}
for (tips in c(1000L, 10000L)) {
  cat(sprintf("\n%d tips, nsim 1000 -> 100,000 (x100): elapsed x%.1f, CPU x%.1f, peak memory x%.2f",
              tips, ratio(tips, "seconds"), ratio(tips, "cpu_seconds"), ratio(tips, "peak_mb")))
}
cat(sprintf("\nnsim 1000, tips 1000 -> 10,000 (x10): elapsed x%.1f, CPU x%.1f\n\n",
            stream$seconds[3] / stream$seconds[1], stream$cpu_seconds[3] / stream$cpu_seconds[1]))

# Threads: only the summing loops run in parallel; every draw comes from R's
# generator on the calling thread, so the draws bound the speed-up.
threads <- rbind(measure("stream", 1000L, 20000L, 1L), measure("stream", 1000L, 20000L, 2L))
print(threads, row.names = FALSE)
cat(sprintf("stream, 2 threads vs 1: x%.2f faster (elapsed)\n", threads$seconds[1] / threads$seconds[2]))
set.seed(1)
tree <- ape::reorder.phylo(ape::rtree(1000), "postorder")
states <- matrix(as.numeric(rbinom(1000 * 20000, 1, 0.5)), 1000)
sums_time <- function(th) {
  median(replicate(5, system.time(
    tw("phylo_d_sums_cpp", states, tree$edge, tree$edge.length, 1000L, th))[["elapsed"]]))
}
s1 <- sums_time(1L)
s2 <- sums_time(2L)
cat(sprintf("summing loop alone (phylo_d_sums_cpp, 1000 tips x 20,000 columns): %.3f s vs %.3f s, x%.2f faster\n",
            s1, s2, s1 / s2))
n_draw <- 1998 * 20000
cat(sprintf("serial normal draws of the same stream (rnorm, %d): %.3f s\n\n", n_draw,
            median(replicate(3, system.time(rnorm(n_draw))[["elapsed"]]))))

# Baseline: everything materialised at once.
base <- rbind(measure("dense", 1000L, 1000L), measure("dense", 10000L, 1000L),
              measure("dense", 1000L, 20000L, reps = 1L))
print(base, row.names = FALSE)
streamed <- rbind(stream[1, ], stream[3, ], threads[1, ])
cat("stream vs dense baseline (ratios dense / stream):\n")
print(data.frame(tips = base$tips, nsim = base$nsim,
                 elapsed_ratio = round(base$seconds / streamed$seconds, 2),
                 cpu_ratio = round(base$cpu_seconds / streamed$cpu_seconds, 2),
                 memory_ratio = round(base$peak_mb / pmax(streamed$peak_mb, 0.1), 1)),
      row.names = FALSE)
