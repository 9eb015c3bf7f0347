# Mk models of the three-state diet: equal rates against all rates different.
section("Ancestral diet: which Mk model, and what did the ancestors eat?")
diet_er <- ancestral_states(tree, traits["diet_state"], model = "ER")
diet_ard <- ancestral_states(tree, traits["diet_state"], model = "ARD")
print(diet_er)
print(diet_ard)
lr <- 2 * (diet_ard$logLik - diet_er$logLik)
cat(sprintf("all rates different vs equal rates: LR = %.2f on %d df, P = %.3f; AIC %.1f vs %.1f\n",
            lr, diet_ard$n_par - diet_er$n_par,
            pchisq(lr, diet_ard$n_par - diet_er$n_par, lower.tail = FALSE),
            diet_ard$AIC, diet_er$AIC))
