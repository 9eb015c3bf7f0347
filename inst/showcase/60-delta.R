# Delta statistic of diet_state: node entropies of the marginal ancestral
# states, two Metropolis chains on the Beta(alpha, beta) model, then the
# chains' convergence diagnostics and warning text. The node probabilities
# are the equal-rates marginal states of the Mk step when it ran, else the
# bundled copy of the same states.
node_probs <- if (exists("er_fit") && exists("ace_tree")) {
  er_ws <- tw_call("fast_ace_fit_prepare_cpp", ace_tree$edge, ace_tree$edge.length, diet, ace_er, 1L)
  er_liks <- tw_call("fast_ace_fit_liks_cpp", er_ws, er_fit$rates, FALSE, FALSE)
  tw_call("fast_ace_fit_release_cpp", er_ws)
  er_liks$lik.anc
} else {
  as.matrix(read.csv(system.file("extdata", "example_node_probs.csv", package = "tarnwick"),
                     row.names = 1))
}
entropy <- tw_call("delta_entropy_cpp", node_probs, 2L)
delta_fit <- tw_call("delta_mcmc_cpp", node_probs, 0.1, 0.5, 20000L, 10L, 1000L, 2L, TRUE)
delta_diag <- tw_call("delta_diagnostics_cpp", delta_fit$alpha_chain, delta_fit$beta_chain)
delta_warning <- tw_call("delta_warning_reason_cpp", delta_fit$delta, delta_diag)
cat(sprintf("Delta (diet_state, %d nodes x %d states): Shannon entropy median %.2g, range %.2g-%.3f\n",
            nrow(node_probs), ncol(node_probs), median(entropy), min(entropy), max(entropy)))
cat(sprintf("  delta = %.3f | alpha %.3f | beta %.3f | %d saved draws in 2 chains\n",
            delta_fit$delta, delta_fit$alpha_mean, delta_fit$beta_mean, as.integer(delta_fit$n_saved)))
cat(sprintf("  ESS_Delta %.0f | split R-hat %.4f | rank R-hat %.4f | bulk/tail ESS %.0f/%.0f | MCSE %.4f\n",
            delta_diag$ESS_Delta, delta_diag$split_Rhat_Delta, delta_diag$rank_Rhat_Delta,
            delta_diag$ESS_bulk_Delta, delta_diag$ESS_tail_Delta, delta_diag$MCSE_Delta))
cat("  warning:", if (is.na(delta_warning)) "none" else delta_warning, "\n\n")
