# Blomberg's K of the two continuous traits, both in one call.
section("Blomberg's K: do close relatives have similar values?")
k <- phylo_signal(tree, traits[c("body_size", "mixed")], method = "K", nsim = 999)
print(k)
cat("-> body_size varies as Brownian motion predicts (K near 1, far above the null);",
    "mixed shows no signal.\n")
