# D statistic of the binary habitat.
section("D statistic: is the binary habitat clumped on the tree?")
d <- phylo_d(tree, traits["habitat_binary"], nsim = 1000)
print(summary(d))
