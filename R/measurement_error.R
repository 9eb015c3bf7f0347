# Standard errors of species means for K and lambda with measurement error:
# matched to the traits by species and by trait name, checked, and returned
# as a matrix shaped like the trait matrix.

# `se` as a species frame with one column per trait of `traits` (a species
# frame or matrix; or NULL): the checks of its shape and names, before any tree.
errors_frame <- function(se, traits, species = NULL, column = "se") {
  if (is.null(se)) return(NULL)
  if (is.atomic(se) && !is.matrix(se) && ncol(traits) > 1L) {
    tw_stop("se is a vector but traits has ", ncol(traits), " columns; give se as a matrix or ",
            "data frame shaped like traits (one column of standard errors per trait).")
  }
  frame <- as_species_frame(se, species, "se", column)
  bad <- names(frame)[!vapply(frame, function(v) is.numeric(v) || is.logical(v) && all(is.na(v)), TRUE)]
  if (length(bad)) {
    tw_stop("se must be numeric; ", first_few(bad), if (length(bad) == 1L) " is not." else " are not.")
  }
  if (ncol(traits) == 1L && ncol(frame) == 1L) names(frame) <- colnames(traits)
  absent <- setdiff(colnames(traits), names(frame))
  if (length(absent)) {
    tw_stop("se has no column for trait ", first_few(absent), "; give se the column names of traits.")
  }
  frame[colnames(traits)]
}

# The standard errors for the tips x traits matrix X (rows named by tip,
# columns by trait, scaled by 2^exponent) from the frame of errors_frame(): a matrix of the same
# shape, NA where X is NA. NULL when there are none, or when they are 0
# everywhere (the fit without error, computed exactly as without `se`).
match_errors <- function(frame, X, exponent = attr(X, "trait_exponent")) {
  if (is.null(frame)) return(NULL)
  S <- as.matrix(frame[match(rownames(X), rownames(frame)), colnames(X), drop = FALSE])
  storage.mode(S) <- "double"
  rownames(S) <- rownames(X)
  observed <- !is.na(X)
  for (j in seq_len(ncol(X))) {
    s <- S[observed[, j], j]
    who <- rownames(X)[observed[, j]]
    trait <- if (ncol(X) > 1L) paste0(" for trait '", colnames(X)[j], "'") else ""
    if (anyNA(s) && !all(is.nan(s[is.na(s)]))) {
      tw_stop("se has no standard error", trait, " of species ", first_few(who[is.na(s) & !is.nan(s)]),
              " whose value is observed; give one for every observed value (0 for a value known ",
              "without error).")
    }
    if (any(!is.finite(s))) {
      tw_stop("se has infinite or NaN standard errors", trait, " (species ",
              first_few(who[!is.finite(s)]), "); standard errors must be finite.")
    }
    if (any(s < 0)) {
      tw_stop("se has negative standard errors", trait, " (species ", first_few(who[s < 0]),
              "); standard errors are at least 0.")
    }
  }
  S[!observed] <- NA_real_
  if (all(S[observed] == 0)) return(NULL)
  # In the units of X when its columns were scaled by 2^exponent.
  times_pow2_columns(S, exponent)
}

# Why the likelihood of a trait with errors has no maximum when the tips
# `species` carry none (se = 0) and one mean fits their values exactly.
exact_tips_message <- function(species) {
  paste0("the likelihood grows without limit as sigma2 approaches 0: species ", first_few(species),
         if (length(species) == 1L) " has no measurement error (se = 0)" else
           " have no measurement error (se = 0) and identical values",
         ", which the mean fits exactly while the others keep their errors")
}

# Warns, trait by trait, that K with errors is undefined for the traits
# whose exact tips (1-based rows of X, or NULL) make the likelihood unbounded.
warn_exact_tips <- function(exact, X) {
  for (j in which(!vapply(exact, is.null, TRUE))) {
    warning("trait '", colnames(X)[j], "': ", exact_tips_message(rownames(X)[exact[[j]]]),
            "; K with se is NA. Give those species their standard errors, or fit without se.",
            call. = FALSE)
  }
}

# The scan's computable (clade, trait) pairs of K or lambda refitted with
# measurement error on their crowns, pruned to the species observed; the
# scan decided which pairs are computable. Rows are clade-major. K's P is
# the share of the nsim shuffles plus the observed arrangement, as in the
# scan; without shuffles the routine evaluates the observed arrangement
# alone and draws nothing.
clade_errors <- function(scan, plan, X, SE, method, nsim) {
  T <- ncol(X)
  # Without shuffles nothing is drawn, but K's routine (and ape's pruning)
  # open R's generator, which seeds one not seeded yet: such a session (or
  # future worker) is left as it was.
  if ((method != "K" || nsim == 0L) && !exists(".Random.seed", envir = globalenv(), inherits = FALSE)) {
    on.exit(if (exists(".Random.seed", envir = globalenv(), inherits = FALSE)) {
      rm(".Random.seed", envir = globalenv())
    }, add = TRUE)
  }
  if (length(scan$P_signal) != length(scan$status)) scan$P_signal <- rep(NA_real_, length(scan$status))
  for (r in which(scan$status == "ok")) {
    c <- (r - 1L) %/% T + 1L
    t <- (r - 1L) %% T + 1L
    tips <- plan$tips[[c]]
    keep <- !is.na(X[tips, t])
    crown <- prune_to(plan$trees[[c]], keep)
    x <- X[tips[keep], t, drop = FALSE]
    s <- SE[tips[keep], t, drop = FALSE]
    compiled <- .Call(`_tarnwick_compile_tree_cpp`, crown$edge, crown$edge.length, length(crown$tip.label))
    if (method == "K") {
      fit <- .Call(`_tarnwick_me_k_permutation_cpp`, compiled, x, s, nsim + 1L, TRUE, FALSE, 1L)
      scan$estimate[r] <- fit$K
      if (nsim > 0L) scan$P_signal[r] <- fit$exceedance_count / (nsim + 1L)
      exact <- fit$exact_tips[[1L]]
    } else {
      fit <- .Call(`_tarnwick_me_lambda_fit_cpp`, compiled, x, s, 2L, 1L, 1e-8)
      scan$estimate[r] <- fit$lambda
      scan$P_signal[r] <- fit$P
      tied <- fit$tied_tips[[1L]]
      if (!is.null(tied)) {
        # As the scan without errors says it, for the tips without error.
        tips <- crown$tip.label[tied]
        last <- length(tips)
        scan$status[r] <- "unbounded"
        scan$message[r] <- paste0("the likelihood grows without limit as lambda approaches its upper ",
                                  "bound: sister tips ", paste(tips[-last], collapse = ", "), " and ",
                                  tips[last], " have identical values")
      }
      exact <- fit$exact_tips[[1L]]
    }
    if (!is.null(exact)) {
      scan$estimate[r] <- NA_real_
      scan$P_signal[r] <- NA_real_
      scan$status[r] <- "unbounded"
      scan$message[r] <- exact_tips_message(crown$tip.label[exact])
    }
  }
  scan
}
