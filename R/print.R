# Result tables can hold thousands of traits: print methods show the first
# `n` rows and say how many more there are and where they are.
print_rows <- function(rows, n, rest = "as.data.frame() has every row") {
  if (is.matrix(rows)) print(utils::head(rows, n)) else print(utils::head(rows, n), row.names = FALSE)
  if (NROW(rows) > n) cat(sprintf("  ... and %d more traits; %s\n", NROW(rows) - n, rest))
}

# Tips of the tree a one-character fit left out for want of a value; a
# result from an older version has no count and prints nothing.
print_dropped <- function(n) {
  if (length(n) == 1L && n > 0L) {
    cat(sprintf("  %s of the tree without a value (NA or absent from the data) dropped\n",
                count_of(n, "tip")))
  }
}

# The P of a Monte Carlo test that counts the observed among its draws, and
# its Monte Carlo standard error, by one rule for every test: `reached` of
# `nsim` simulated draws (shuffles, simulations) at least as extreme as the
# observed; P = (reached + 1) / (nsim + 1) and MCSE_P the binomial standard
# error of the share reached, sqrt(nsim q (1 - q)) / (nsim + 1) with
# q = reached / nsim. No draw reached (P at its floor) or every draw did:
# MCSE_P is 0, and printed tables show "-" at the floor.
mc_p <- function(reached, nsim) {
  q <- reached / nsim
  list(P = (reached + 1) / (nsim + 1),
       MCSE_P = ifelse(q > 0 & q < 1, sqrt(nsim * q * (1 - q)) / (nsim + 1), 0))
}

# A Monte Carlo P of 1/(nsim + 1) means no draw reached the observed
# value; the Monte Carlo error estimated from the draws is then 0, which
# reads as certainty. Printed tables show "-" there and say why once.
mark_p_floor <- function(shown, P, mcse, total) {
  at_floor <- !is.na(P) & P * total <= 1 + 1e-9 & !is.na(mcse) & mcse == 0
  if (any(at_floor)) shown$MCSE_P[at_floor] <- "-"
  structure(shown, floor_note = any(at_floor))
}

p_floor_note <- function(shown, draws = "shuffle") {
  if (isTRUE(attr(shown, "floor_note"))) {
    cat(sprintf("  MCSE_P '-': P is at its floor 1/(nsim + 1), no %s reached the observed value; more %ss can only lower it\n",
                draws, draws))
  }
}

# "= 0.012" or "< 2.2e-16": a P that underflows to 0 is not shown as 0.
format_p <- function(P) {
  text <- format.pval(P, digits = 3)
  if (startsWith(text, "<")) paste("<", trimws(substring(text, 2))) else paste("=", text)
}
