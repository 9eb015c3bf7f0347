# A damaged phylo is named as such by every exported function before any
# statistic reads it, whatever field is broken.

test_that("every exported function refuses a damaged phylo with the same message", {
  tree <- ape::read.tree(text = "((a:1,b:2):1,((c:1,d:1):0.5,(e:2,f:1):1):1);")
  x <- c(a = 1, b = 0, c = 1, d = 1, e = 0, f = 0)
  damage <- list(
    na_label = list(function(t) { t$tip.label[2] <- NA; t }, "tip.label has 1 missing label"),
    no_labels = list(function(t) { t$tip.label <- NULL; t },
                     "it has no tip.label (a tree taken out of a multiPhylo with unclass() loses its shared labels; use trees[[i]])"),
    factor_labels = list(function(t) { t$tip.label <- factor(t$tip.label); t },
                         "tip.label must be a character vector"),
    short_labels = list(function(t) { t$tip.label <- t$tip.label[-1]; t },
                        "edge has 10 rows; 5 tips and 5 internal nodes need 9"),
    na_nnode = list(function(t) { t$Nnode <- NA; t }, "Nnode must be one whole number of at least 1"),
    small_nnode = list(function(t) { t$Nnode <- t$Nnode - 1L; t },
                       "edge has 10 rows; 6 tips and 4 internal nodes need 9"),
    short_lengths = list(function(t) { t$edge.length <- t$edge.length[-1]; t },
                         "edge.length must hold one number per edge (10); it has 9"),
    zero_node = list(function(t) { t$edge[3, 2] <- 0L; t },
                     "edge must hold node numbers from 1 to 11 (6 tips and 5 internal nodes)"),
    na_node = list(function(t) { t$edge[1, 1] <- NA; t },
                   "edge must hold node numbers from 1 to 11 (6 tips and 5 internal nodes)"),
    tip_parent = list(function(t) { t$edge[1, 1] <- 1L; t }, "a tip is the parent of an edge"),
    twice_child = list(function(t) { t$edge[2, 2] <- t$edge[1, 2]; t },
                       "every node but the root (node 7) must be the child of exactly one edge"),
    cycle = list(function(t) {
      # Node 9 hangs below its own child 10, away from the root.
      t$edge[t$edge[, 2] == 9L, 1] <- 10L
      t
    }, "some nodes form a cycle that does not reach the root"),
    one_column = list(function(t) { t$edge <- t$edge[, 1, drop = FALSE]; t },
                      "edge must be a numeric matrix with two columns (parent, child)"),
    node_labels = list(function(t) { t$node.label <- c("r", "x"); t },
                       "node.label must hold one label per internal node (5); it has 2")
  )
  calls <- list(
    function(t) phylo_signal(t, x, nsim = 9),
    function(t) phylo_signal(t, x, method = "lambda"),
    function(t) phylo_d(t, x, nsim = 10),
    function(t) ancestral_states(t, x),
    function(t) phylo_delta(t, x, sim = 100, burn = 10),
    function(t) clade_signal(t, x, min_tips = 3, max_tips = 4),
    function(t) nuisance_workspace(t, x, cbind(s1 = x), proposal = c(0, 0), tail = TRUE)
  )
  for (name in names(damage)) {
    broken <- damage[[name]][[1]](tree)
    expected <- paste0("tree is not a valid 'phylo': ", damage[[name]][[2]],
                       " (ape::checkValidPhylo(tree) lists its faults; a tree read with ",
                       "ape::read.tree() or ape::read.nexus() has none).")
    for (f in calls) expect_error(suppressMessages(f(broken)), expected, fixed = TRUE, info = name)
  }
})
