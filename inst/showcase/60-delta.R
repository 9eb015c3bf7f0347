# Delta statistic of the diet, from the equal-rates ancestral states.
section("Delta: how certain are the ancestral diets (signal of a discrete trait)?")
delta <- phylo_delta(tree, traits["diet_state"], model = "ER", sim = 20000, burn = 1000, thin = 10)
print(delta)
