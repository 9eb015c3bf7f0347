# Pagel's lambda of the same traits, with the likelihood-ratio test.
section("Pagel's lambda: how much of the tree's covariance do the traits carry?")
lambda <- phylo_signal(tree, traits[c("body_size", "mixed")], method = "lambda")
print(lambda)
