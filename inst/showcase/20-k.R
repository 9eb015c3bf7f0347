# Blomberg's K of the two continuous traits: the linear-time tree kernel in a
# permutation test (999 shuffles, observed arrangement included), checked
# against the dense formula on the Cholesky factor of the tree's covariance.
k_X <- as.matrix(traits[, c("body_size", "mixed")])
k_test <- tw_call("fast_k_tree_permutation_cpp", compiled, k_X, 999L, NULL, 64L, FALSE, TRUE, 1L, 1000L)
k_C <- ape::vcv(tree)[tree$tip.label, tree$tip.label]
k_dense <- tw_call("fast_k_chol_batch_cpp", k_X, chol(k_C), sum(diag(k_C)))
k_plan <- tw_call("k_strategy_cpp", compiled$n_tip, ncol(k_X), 999L, 64, 64L, compiled$n_total, 1L)
cat("Blomberg's K (permutation test, 999 shuffles):\n")
for (j in seq_len(ncol(k_X))) {
  cat(sprintf("  %-10s K = %.4f  P = %.3f (MCSE %.3f)  dense K = %.4f\n", colnames(k_X)[j],
              k_test$K[j], k_test$P[j], k_test$MCSE_P[j], k_dense[j, 1]))
}
cat("  evaluated ", if (k_plan$fuse) paste("in fused blocks of", k_plan$block) else "one at a time",
    "\n\n", sep = "")
