# Pagel's lambda of the continuous traits: ML fit on the compiled tree, the
# likelihood-ratio test of lambda = 0 and a coarse likelihood profile.
lambda_tree <- tw_call("compile_tree_cpp", tree$edge, tree$edge.length, length(tree$tip.label))
continuous <- as.matrix(traits[, c("body_size", "mixed")])
fit <- tw_call("fast_lambda_tree_optimize_cpp", lambda_tree, continuous, NULL,
               TRUE, TRUE, 5L, 2L, 1L, 1e-8)
cat(sprintf("Pagel's lambda (ML on the tree, search on [0, %.4f]):\n", fit$max_lambda))
for (j in seq_len(ncol(continuous))) {
  cat(sprintf("  %-10s lambda %.4f | logLik %.3f vs %.3f at 0 | LR %.3f | P %.3g | %s\n",
              colnames(continuous)[j], fit$lambda[j], fit$logLik[j], fit$logLik0[j],
              fit$LR[j], fit$P[j], fit$status[j]))
}
profile <- fit$profile_logLik
rownames(profile) <- signif(fit$profile_lambda, 3)
colnames(profile) <- colnames(continuous)
cat("  profile logLik:\n")
print(round(profile, 2))
cat("\n")
