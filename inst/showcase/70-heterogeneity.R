# Signal clade by clade: the highest clades of 6 to 20 species, Blomberg's K
# of the two continuous traits with a permutation test per clade (three
# values of `mixed` missing, so each clade is pruned once per missing-data
# pattern), Pagel's lambda with its test, D of habitat_binary, delta of
# diet_state, and whether K, lambda and D differ among the clades more than
# one model allows.
section("Where on the tree is the signal? One value per clade")
continuous <- traits[c("body_size", "mixed")]
continuous$mixed[c(3, 17, 40)] <- NA
k_clades <- clade_signal(tree, continuous, min_tips = 6, max_tips = 20, nsim = 999)
print(k_clades)
lambda_clades <- clade_signal(tree, continuous["body_size"], method = "lambda", min_tips = 6,
                              max_tips = 20, signal_test = TRUE)
print(lambda_clades)
d_clades <- clade_signal(tree, traits["habitat_binary"], method = "D", min_tips = 6, max_tips = 20)
print(d_clades)
delta_clades <- clade_signal(tree, traits["diet_state"], method = "delta", min_tips = 6, max_tips = 20,
                             control = delta_control(sim = 4000L, burn = 200L, thin = 4L))
print(delta_clades)
print(clade_heterogeneity(k_clades, nsim = 999))
print(clade_heterogeneity(lambda_clades, nsim = 199))
print(clade_heterogeneity(d_clades, nsim = 199))
