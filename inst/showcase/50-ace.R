# Mk model of the three-state diet: the equal-rates reference fit, then an
# all-rates-different fit driven by optim() through the reusable workspace,
# and the marginal ancestral states of the internal nodes.
ace_tree <- ape::reorder.phylo(tree, "postorder")
diet <- as.integer(traits$diet_state)
ace_er <- matrix(1L, 3, 3)
diag(ace_er) <- 0L
ace_ard <- matrix(0L, 3, 3)
ace_ard[row(ace_ard) != col(ace_ard)] <- 1:6

er_ws <- tw_call("fast_ace_fit_prepare_cpp", ace_tree$edge, ace_tree$edge.length, diet, ace_er, 1L)
er_fit <- tw_call("fast_ace_er_reference_cpp", er_ws)
tw_call("fast_ace_fit_release_cpp", er_ws)
cat(sprintf("Mk diet_state, equal rates: q = %.4f  logLik = %.3f  (%s; %d deviance evaluations)\n",
            er_fit$rates, er_fit$loglik, er_fit$diagnostics$endpoint,
            er_fit$diagnostics$objective_evaluations))

ard_ws <- tw_call("fast_ace_fit_prepare_cpp", ace_tree$edge, ace_tree$edge.length, diet, ace_ard, 1L)
ard_opt <- optim(rep(log(max(er_fit$rates, 1e-3)), 6),
                 function(lp) tw_call("fast_ace_fit_deviance_cpp", ard_ws, exp(lp), FALSE),
                 method = "BFGS")
ard_rates <- exp(ard_opt$par)
ard <- tw_call("fast_ace_fit_liks_cpp", ard_ws, ard_rates, FALSE, FALSE)
tw_call("fast_ace_fit_release_cpp", ard_ws)
ard_lrt <- 2 * (ard$loglik - er_fit$loglik)
cat(sprintf("  all rates different: logLik = %.3f  (LR vs ER = %.2f on 5 df, p = %.3f)\n",
            ard$loglik, ard_lrt, pchisq(ard_lrt, 5, lower.tail = FALSE)))
cat("  rates q12 q13 q21 q23 q31 q32:",
    signif(ard_rates[c(3, 5, 1, 6, 2, 4)], 3), "\n")
root <- ard$lik.anc[1, ]
cat(sprintf("  root state probabilities: %s | internal nodes by most probable state: %s\n\n",
            paste(format(root, digits = 3), collapse = " "),
            paste(tabulate(max.col(ard$lik.anc, "first"), 3), collapse = "/")))
