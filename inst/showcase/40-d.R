# D statistic of a binary trait: observed sum of sister-clade differences
# against random shuffles and thresholded Brownian simulations.
post <- ape::reorder.phylo(tree, "postorder")
binary <- as.numeric(traits$habitat_binary)
d <- tw_call("phylo_d_stream_cpp", binary, post$edge, post$edge.length,
             length(post$tip.label), 1000L, mean(binary), 256L, FALSE, 2L)
D <- (d$observed - d$mean_random) / (d$mean_brownian - d$mean_random)
cat(sprintf("D (habitat_binary, 1000 sims per null): observed %.3f | mean random %.3f | mean Brownian %.3f\n",
            d$observed, d$mean_random, d$mean_brownian))
cat(sprintf("  D = %.3f | p vs random null %.3f | p vs Brownian null %.3f\n\n",
            D, d$p_random, d$p_brownian))
