# Valid calls of every exported function, for the mutation run over what a
# user meets. Each entry maps a name to a function of the fixture
# environment `fx` returning the call's arguments as a named list (every
# formal the call should exercise, so that each is mutated in turn). The
# name is the exported function, optionally followed by ":variant" for a
# second valid call of the same function (another method, say).
#
# The phylo passed as `tree` gets the phylo mutations of mutations.R
# (damaged fields, unrooted, polytomies, tree sets, compressed sets).

fuzz_exported_fixture <- function(fx) {
  set.seed(3)
  tips <- paste0("t", 1:12)
  fx$phylo <- ape::rcoal(12, tip.label = tips)
  fx$cont <- stats::setNames(stats::rnorm(12), tips)
  fx$traits <- data.frame(a = stats::rnorm(12), b = stats::rnorm(12), row.names = tips)
  fx$bin <- stats::setNames(c(0, 1, 1, 0, 1, 0, 0, 1, 1, 0, 1, 0), tips)
  fx$disc <- stats::setNames(rep(c("x", "y", "z"), 4), tips)
  fx$clades <- function() {
    suppressMessages(clade_signal(fx$phylo, fx$traits, min_tips = 3, max_tips = 5))
  }
  fx$user_bank <- function() {
    bank <- cbind(s1 = rev(fx$bin), s2 = fx$bin[c(2:12, 1)], s3 = 1 - fx$bin)
    rownames(bank) <- tips
    bank
  }
  fx$nuisance <- function() {
    nuisance_workspace(fx$phylo, fx$bin, fx$user_bank(), proposal = rep(-2, 4), tail = c(TRUE, FALSE, TRUE))
  }
  fx
}

fuzz_exported <- list(
  phylo_signal = function(fx) {
    list(tree = fx$phylo, traits = fx$traits, method = "K", nsim = 19L, species = NULL, threads = 1L,
         keep_sims = TRUE, profile_points = 5L, memory_mb = 64, progress = FALSE, se = NULL)
  },
  "phylo_signal:lambda" = function(fx) {
    list(tree = fx$phylo, traits = fx$cont, method = "lambda", nsim = 9L, profile_points = 5L, threads = 1L,
         se = NULL, lambda_test = "auto")
  },
  "phylo_signal:Kmult" = function(fx) {
    list(tree = fx$phylo, traits = fx$traits, method = "Kmult", nsim = 19L, keep_sims = TRUE)
  },
  phylo_d = function(fx) {
    list(tree = fx$phylo, traits = fx$bin, nsim = 20L, species = NULL, threads = 1L, keep_sims = TRUE,
         progress = FALSE, state1 = NULL)
  },
  ancestral_states = function(fx) {
    list(tree = fx$phylo, traits = fx$disc, model = "ER", species = NULL, threads = 1L)
  },
  phylo_delta = function(fx) {
    list(tree = fx$phylo, traits = fx$disc, sim = 200L, burn = 20L, thin = 2L, control = NULL, nsim = 2L,
         species = NULL, threads = 1L, keep_sims = TRUE, progress = FALSE)
  },
  delta_control = function(fx) {
    list(model = "ER", sim = 200L, burn = 20L, thin = 2L, lambda0 = 0.1, se = 0.5, entropy = "shannon",
         restart_seeds = 1:3, states = NULL)
  },
  clade_signal = function(fx) {
    list(tree = fx$phylo, traits = fx$traits, method = "K", nodes = NULL, min_tips = 3, max_tips = 5,
         max_total_tips = Inf, min_obs = 3, species = NULL, signal_test = FALSE, control = NULL,
         nsim = 9L, memory_mb = 64, progress = FALSE, se = NULL)
  },
  "clade_signal:D" = function(fx) {
    list(tree = fx$phylo, traits = fx$bin, method = "D", min_tips = 3, max_tips = 5, nsim = 20L)
  },
  clade_heterogeneity = function(fx) list(x = fx$clades(), nsim = 9L, reml = FALSE, keep_null = TRUE),
  nuisance_workspace = function(fx) {
    list(tree = fx$phylo, traits = fx$bin, bank = fx$user_bank(), proposal = rep(-2, 4), tail = c(TRUE, FALSE, TRUE),
         model = "ER", levels = NULL)
  },
  rate_box_bound = function(fx) {
    list(workspace = fx$nuisance(), rate_lower = 0.5, rate_upper = 1, gamma = 0, correlation = 0L,
         boundary_power = 12L, sharpen = TRUE, log_likelihood = FALSE)
  }
)

# The exported function a fixture name calls.
fuzz_exported_function <- function(name) sub(":.*$", "", name)
