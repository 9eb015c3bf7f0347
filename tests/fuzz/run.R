# Deterministic mutation fuzzer over every registered routine and every
# exported function.
#
# For each routine in `fuzz_routines` (fixtures.R) and each exported function
# in `fuzz_exported` (exported.R) the valid call is run once unchanged, then
# once per mutation of each argument (mutations.R), one argument at a time. Cases run in batches, each batch in a child R process
# under a memory limit (ulimit -v) and a per-case time limit; a child that
# dies takes only its current case with it, and the batch resumes after it.
#
# Usage: Rscript tests/fuzz/run.R [options]
#   --targets=LIST      "routines", "exported" or both (default "routines,exported")
#   --routines=REGEX    only routines and exported functions whose name matches
#   --stride=N          every N-th mutation of each argument (bounded runs)
#   --exported-stride=N the same for the exported functions (default: --stride)
#   --batch=N           cases per child process (default 200)
#   --case-seconds=S    time limit of one case (default 60)
#   --memory-mb=M       address-space limit of a child (default 4096; 0 = none)
#   --out=DIR           where results go (default tests/fuzz/out)
# Environment: FUZZ_R_LIBS (library holding the package under test, default
# R_LIBS), FUZZ_PRELOAD (LD_PRELOAD for the children, for sanitizer runs).
#
# Prints calls and outcomes per routine and every failing case; exits with
# status 1 when any case crashed, hung, evaluated an argument, wrote to
# stderr, drew a sanitizer report or showed raw runtime text.

opt <- list(targets = "routines,exported", routines = ".", stride = 1L, `exported-stride` = NA_real_, batch = 200L, `case-seconds` = 60, `memory-mb` = 4096,
            out = file.path("tests", "fuzz", "out"))
for (a in commandArgs(trailingOnly = TRUE)) {
  kv <- regmatches(a, regexec("^--([a-z-]+)=(.*)$", a))[[1]]
  if (length(kv) != 3 || !kv[2] %in% names(opt)) stop("unknown option: ", a)
  opt[[kv[2]]] <- if (is.numeric(opt[[kv[2]]])) as.numeric(kv[3]) else kv[3]
}
fuzz_dir <- normalizePath(dirname(sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE)[1])))
suppressPackageStartupMessages(library(tarnwick))
source(file.path(fuzz_dir, "fixtures.R"))
source(file.path(fuzz_dir, "mutations.R"))
source(file.path(fuzz_dir, "classify.R"))
source(file.path(fuzz_dir, "exported.R"))
fuzz_install_probes()
targets <- strsplit(opt$targets, ",", fixed = TRUE)[[1]]
if (is.na(opt$`exported-stride`)) opt$`exported-stride` <- opt$stride

# Every registered routine must have a fixture: a routine added without one
# fails the run rather than going unfuzzed.
registered <- sub("^_tarnwick_", "", names(getDLLRegisteredRoutines("tarnwick")$.Call))
missing <- setdiff(registered, names(fuzz_routines))
if (length(missing)) stop("routines without a fuzz fixture: ", paste(missing, collapse = ", "))
missing <- setdiff(getNamespaceExports("tarnwick"), fuzz_exported_function(names(fuzz_exported)))
if (length(missing)) stop("exported functions without a fuzz fixture: ", paste(missing, collapse = ", "))

fx <- fuzz_exported_fixture(fuzz_fixture_env())
cases <- list()
enumerate <- function(kind, fixtures, stride) {
  for (r in grep(opt$routines, names(fixtures), value = TRUE)) {
    args <- fixtures[[r]](fx)
    cases[[length(cases) + 1]] <<- data.frame(kind = kind, routine = r, arg = NA_character_,
                                              mutation = NA_character_)
    for (a in names(args)) {
      m <- names(fuzz_mutations(a, args[[a]], fx))
      m <- m[seq(1, length(m), by = max(1L, as.integer(stride)))]
      cases[[length(cases) + 1]] <<- data.frame(kind = kind, routine = r, arg = a, mutation = m)
    }
  }
}
if ("routines" %in% targets) enumerate("routine", fuzz_routines, opt$stride)
if ("exported" %in% targets) enumerate("exported", fuzz_exported, opt$`exported-stride`)
cases <- do.call(rbind, cases)
cases$id <- seq_len(nrow(cases))
rm(fx)

dir.create(opt$out, recursive = TRUE, showWarnings = FALSE)
results_file <- file.path(opt$out, "results.tsv")
stderr_file <- file.path(opt$out, "stderr.txt")
unlink(c(results_file, stderr_file))
invisible(file.create(results_file))

read_results <- function() {
  lines <- readLines(results_file, warn = FALSE)
  parts <- strsplit(lines, "\t", fixed = TRUE)
  data.frame(id = as.integer(vapply(parts, `[`, "", 1)), outcome = vapply(parts, `[`, "", 2),
             seconds = suppressWarnings(as.numeric(vapply(parts, `[`, "", 3))),
             message = vapply(parts, function(p) if (length(p) >= 4) p[4] else "", ""))
}

# The child interrupts a case at half the limit (R's elapsed time limit, as
# a user's Ctrl-C would); only a case that does not unwind by the full limit
# is a hang.
child_env <- c(R_LIBS = Sys.getenv("FUZZ_R_LIBS", Sys.getenv("R_LIBS")), OMP_NUM_THREADS = "2",
               FUZZ_INTERRUPT_SECONDS = as.character(opt$`case-seconds` / 2))
if (nzchar(Sys.getenv("FUZZ_PRELOAD"))) child_env["LD_PRELOAD"] <- Sys.getenv("FUZZ_PRELOAD")
limit <- if (opt$`memory-mb` > 0) sprintf("ulimit -v %d; ", as.integer(opt$`memory-mb` * 1024)) else ""
rscript <- file.path(R.home("bin"), "Rscript")

extra <- list()   # outcomes the parent assigns: crash, hang
started <- Sys.time()
pending <- cases$id
while (length(pending)) {
  batch <- cases[cases$id %in% head(pending, opt$batch), ]
  batch_file <- tempfile(fileext = ".rds")
  saveRDS(batch, batch_file)
  batch_err <- tempfile(fileext = ".txt")
  cmd <- sprintf("%sexec %s %s %s %s %s", limit, shQuote(rscript), shQuote(file.path(fuzz_dir, "child.R")),
                 shQuote(fuzz_dir), shQuote(batch_file), shQuote(normalizePath(results_file)))
  p <- processx::process$new("bash", c("-c", cmd), stdout = "|", stderr = batch_err,
                             env = c("current", child_env), cleanup_tree = TRUE)
  current <- NA_integer_
  since <- Sys.time()
  timed_out <- FALSE
  repeat {
    p$poll_io(200)
    if (p$is_alive()) p$read_output()  # keep the pipe drained
    res <- read_results()
    begun <- res$id[res$outcome == "begin"]
    ended <- res$id[res$outcome != "begin"]
    open <- setdiff(begun, ended)
    now_case <- if (length(open)) max(open) else NA_integer_
    if (!identical(now_case, current)) { current <- now_case; since <- Sys.time() }
    if (!p$is_alive()) break
    if (!is.na(current) && difftime(Sys.time(), since, units = "secs") > opt$`case-seconds`) {
      p$kill_tree()
      timed_out <- TRUE
      break
    }
  }
  p$wait()
  status <- p$get_exit_status()
  res <- read_results()
  done <- unique(res$id[res$outcome != "begin"])
  open <- setdiff(intersect(res$id[res$outcome == "begin"], batch$id), done)
  if (length(open)) {
    culprit <- max(open)
    how <- if (timed_out) "hang" else "crash"
    tail_err <- paste(tail(readLines(batch_err, warn = FALSE), 3), collapse = " ")
    extra[[length(extra) + 1]] <- data.frame(id = culprit, outcome = how, seconds = NA,
                                             message = sprintf("exit status %s; %s", status, gsub("\t", " ", tail_err)))
    done <- c(done, culprit)
  } else if (!identical(status, 0L)) {
    stop("a fuzz child exited with status ", status, " between cases; see ", batch_err)
  }
  file.append(stderr_file, batch_err)
  unlink(c(batch_file, batch_err))
  pending <- setdiff(pending, done)
}

res <- read_results()
res <- res[res$outcome != "begin", ]
res <- rbind(res, do.call(rbind, extra))
res <- res[!duplicated(res$id, fromLast = TRUE), ]

# Text a case wrote to standard error, between its marker and the next.
err_lines <- readLines(stderr_file, warn = FALSE)
marker <- grepl("^@@fuzz [0-9]+$", err_lines)
owner <- cumsum(marker)
ids <- as.integer(sub("^@@fuzz ", "", err_lines[marker]))
for (k in seq_along(ids)) {
  text <- err_lines[owner == k & !marker]
  text <- text[nzchar(trimws(text))]
  # With allocator_may_return_null=1, ASan notes a refused malloc and
  # returns NULL; R then raises its own allocation error.
  text <- text[!grepl("^==[0-9]+==WARNING: AddressSanitizer failed to allocate", text)]
  # R prints the time limit the child sets when a routine's interrupt poll
  # meets it; the case's outcome ("long") already records that.
  joined <- gsub("Error(?: in [^\n]*)? ?:\\s*reached elapsed time limit\\s*", "",
                 paste(text, collapse = "\n"), perl = TRUE)
  text <- strsplit(joined, "\n", fixed = TRUE)[[1]]
  text <- text[nzchar(trimws(text))]
  if (!length(text)) next
  row <- match(ids[k], res$id)
  if (is.na(row) || res$outcome[row] == "hang") next
  if (res$outcome[row] == "crash") {
    joined <- paste(text, collapse = "\n")
    if (fuzz_asan_oom(joined)) res$outcome[row] <- "oom"
    else if (fuzz_stderr_outcome(joined) == "sanitizer") res$outcome[row] <- "sanitizer"
    next
  }
  res$outcome[row] <- fuzz_stderr_outcome(paste(text, collapse = "\n"))
  res$message[row] <- paste(res$message[row], "|| stderr:", paste(head(text, 3), collapse = " "))
}

res <- merge(cases, res, by = "id", all.x = TRUE)
res$outcome[is.na(res$outcome)] <- "missing"
write.table(res, file.path(opt$out, "cases.tsv"), sep = "\t", quote = FALSE, row.names = FALSE)

levels_all <- c("ok", "error", "long", "oom", "raw", "evaluated", "stderr", "sanitizer", "crash", "hang", "missing")
tab <- table(factor(res$routine, levels = unique(cases$routine)), factor(res$outcome, levels = levels_all))
tab <- tab[, colSums(tab) > 0 | colnames(tab) %in% c("ok", "error", "crash", "hang", "raw"), drop = FALSE]
cat(sprintf("fuzz: %d calls of %d routines and exported functions in %.0f s\n", nrow(res),
            length(unique(res$routine)),
            as.numeric(difftime(Sys.time(), started, units = "secs"))))
print(cbind(calls = rowSums(tab), tab))
cat("\ntotal:", paste(sprintf("%s %d", colnames(tab), colSums(tab)), collapse = ", "), "\n")
bad <- res[!res$outcome %in% c("ok", "error", "long", "oom"), ]
if (nrow(bad)) {
  cat("\nfailing cases:\n")
  for (i in seq_len(nrow(bad))) {
    cat(sprintf("  [%s] %s %s %s: %s\n", bad$outcome[i], bad$routine[i], bad$arg[i], bad$mutation[i],
                substr(bad$message[i], 1, 200)))
  }
}
quit(status = if (nrow(bad)) 1 else 0)
