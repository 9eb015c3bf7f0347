# The clade plan and the tree map, against subtrees read off the edge matrix
# in R and against ape's own clade extraction.

test_that("automatic and given plans match an R construction on random trees", {
  for (case in list(list(n = 40, seed = 1, poly = FALSE, min = 3, max = 8),
                    list(n = 60, seed = 2, poly = TRUE, min = 4, max = 15),
                    list(n = 25, seed = 3, poly = TRUE, min = 3, max = 25))) {
    tree <- het_tree(case$n, case$seed, polytomies = case$poly)
    record <- tw_compile(tree)
    plan <- het_plan(tree, min_tips = case$min, max_tips = case$max, record = record)
    expect_identical(plan$nodes, het_auto_select(tree, record, case$min, case$max))
    expect_identical(names(plan), c("nodes", "trees", "tips", "n_tip", "covered", "overlap", "total"))
    expect_false(plan$overlap)

    # Given nodes: every internal node with at least three tips, in a
    # shuffled order, so crowns nest and overlap.
    inner <- (case$n + 1):max(tree$edge)
    inner <- inner[vapply(inner, function(v) het_n_tips_below(tree, v), 1) >= 3]
    given <- sample(inner)
    full <- het_plan(tree, nodes = given, record = record)
    expect_identical(full$nodes, as.integer(given))
    expect_true(full$overlap)
    for (p in list(plan, full)) {
      for (j in seq_along(p$nodes)) {
        v <- p$nodes[j]
        expected <- het_crown(tree, record, v)
        expect_identical(p$trees[[j]], expected)
        expect_true(ape::all.equal.phylo(p$trees[[j]], ape::extract.clade(tree, v)))
        expect_identical(p$tips[[j]], sort(intersect(het_subtree(tree, v), seq_len(case$n))))
      }
      expect_identical(p$n_tip, lengths(p$tips))
      expect_identical(p$total, as.double(sum(p$n_tip)))
      expect_identical(p$covered, seq_len(case$n) %in% unlist(p$tips))
    }
  }
})

test_that("plans of the small fixtures select, count and fail as expected", {
  balanced <- het_newick("(((a:1,b:1):1,(c:1,d:1):1):1,((e:1,f:1):1,(g:1,h:1):1):1);")
  ten <- het_newick("(((a:1,b:1):1,(c:1,(d:1,e:1):1):1,f:1):1,((g:1,h:1):1,(i:1,j:1):1):1);")
  rec <- tw_compile(ten)
  root <- rec$root
  kids <- ten$edge[ten$edge[, 1] == root, 2]
  six <- kids[vapply(kids, function(v) het_n_tips_below(ten, v), 1) == 6]
  four <- setdiff(kids, six)
  no_clades <- "No clades meet the size bounds; lower min_tips or increase max_tips."
  cases <- list(
    list(tree = balanced, min = 3, max = 3, error = no_clades),
    list(tree = ten, min = 3, max = 6, nodes = c(six, four), total = 10, overlap = FALSE),
    list(tree = ten, min = 3, max = 10, nodes = root, total = 10, overlap = FALSE),
    list(tree = ten, given = c(root, six), nodes = c(root, six), total = 16, overlap = TRUE),
    list(tree = ten, given = c(root, six), max_total = 15,
         error = "Selected clades exceed max_total_tips; use fewer nodes or disjoint clades."),
    list(tree = ten, given = integer(), error = no_clades),
    list(tree = ten, given = c(six, 3L), error = "invalid or repeated clade node"),
    list(tree = ten, given = c(six, six), error = "invalid or repeated clade node"),
    list(tree = ten, given = 999L, error = "invalid or repeated clade node"),
    list(tree = ten, given = c(six, NA), error = "invalid or repeated clade node"),
    list(tree = ten, given = six + 0.5, error = "invalid or repeated clade node"),
    list(tree = ten, min = 2, max = 6, error = "invalid clade plan dimensions"),
    list(tree = ten, min = 3, max = 2, error = "invalid clade plan dimensions"),
    list(tree = ten, min = 6, max = 4, error = "invalid clade plan dimensions"),
    # Given nodes skip the size bounds, so max < min is allowed with them.
    list(tree = ten, given = four, min = 6, max = 4, nodes = four, total = 4, overlap = FALSE),
    list(tree = ten, labels = letters[1:9], error = "invalid clade plan dimensions"))
  for (case in cases) {
    labels <- if (is.null(case$labels)) case$tree$tip.label else case$labels
    run <- function() {
      tw_call("heterogeneity_plan_cpp", tw_compile(case$tree), labels, case$given,
              as.integer(if (is.null(case$min)) 3 else case$min),
              as.integer(if (is.null(case$max)) 10 else case$max),
              if (is.null(case$max_total)) Inf else case$max_total)
    }
    if (!is.null(case$error)) {
      expect_error(run(), case$error, fixed = TRUE)
    } else {
      plan <- run()
      expect_identical(plan$nodes, as.integer(case$nodes))
      expect_identical(plan$total, case$total)
      expect_identical(plan$overlap, case$overlap)
      if (length(case$nodes) == 2 && !case$overlap) expect_true(all(plan$covered))
    }
  }
})

test_that("records whose orders do not describe one tree are refused before any output", {
  tree <- het_newick("((a:1,b:1):1,(c:1,d:1):2);")
  good <- tw_compile(tree)
  edit <- function(...) modifyList(good, list(...))
  pre <- good$preorder
  # The preorder of a different tree walk: both children of the root before
  # the grandchildren, so subtrees are not contiguous.
  kids <- tree$edge[tree$edge[, 1] == good$root, 2]
  breadth <- c(good$root, kids, setdiff(pre, c(good$root, kids)))
  cases <- list(
    # The plan checks its own dimensions against n_tip and n_total first.
    list(edit(n_total = 6L), "inconsistent compiled clade tree", "invalid clade plan dimensions"),
    list(edit(n_tip = 1L), "inconsistent compiled clade tree", "invalid clade plan dimensions"),
    list(edit(parent = good$parent[-1]), "inconsistent compiled clade tree"),
    list(edit(preorder = NULL), "inconsistent compiled clade tree"),
    list(edit(preorder = replace(pre, 2, pre[3])), "invalid clade preorder"),
    list(edit(preorder = replace(pre, 2, 99L)), "invalid clade preorder"),
    list(edit(preorder = breadth), "invalid clade preorder"),
    list(edit(postorder = rev(good$postorder)), "invalid clade parent"),
    list(edit(postorder = replace(good$postorder, 1, NA)), "invalid clade postorder"),
    list(edit(parent = replace(good$parent, 1, 42L)), "invalid clade root/parent"),
    list(edit(parent = replace(good$parent, 1, 0L)), "invalid clade root/parent"),
    list(edit(preorder = c(pre[-1], pre[1])), "invalid clade parent"),
    # A tip that has a child is no tree.
    list(edit(parent = replace(good$parent, 2, 1L)), "invalid clade parent"))
  for (case in cases) {
    expect_error(tw_call("heterogeneity_plan_cpp", case[[1]], tree$tip.label, NULL, 3L, 4L, Inf),
                 if (length(case) == 3) case[[3]] else case[[2]], fixed = TRUE)
    expect_error(tw_call("heterogeneity_tree_map_cpp", case[[1]], good$root, 1:4, c(0L, 4L)),
                 case[[2]], fixed = TRUE)
  }
})

test_that("the tree map renumbers in preorder and gives stems to the outside clade", {
  for (seed in 1:3) {
    tree <- het_tree(30, seed, polytomies = seed == 2)
    record <- tw_compile(tree)
    n <- 30L
    inner <- (n + 1):max(tree$edge)
    # Two nested clades and one disjoint from them.
    big <- inner[vapply(inner, function(v) het_n_tips_below(tree, v), 1) %in% 8:20][1]
    nested <- setdiff(het_subtree(tree, big), c(big, seq_len(n)))[1]
    apart <- setdiff(inner, c(het_subtree(tree, big), record$root))
    apart <- apart[!vapply(apart, function(v) big %in% het_subtree(tree, v), TRUE)][1]
    plan <- het_plan(tree, nodes = c(big, nested, apart), record = record)
    map <- het_map(record, plan)
    expect_identical(names(map), c("edge", "edge_length", "edge_owner", "node_owner",
                                   "source_to_plot", "source_internal"))
    plot_number <- integer(max(tree$edge))
    plot_number[seq_len(n)] <- seq_len(n)
    internal_pre <- record$preorder[record$preorder > n]
    plot_number[internal_pre] <- n + seq_along(internal_pre)
    expect_identical(map$source_to_plot, plot_number)
    expect_identical(map$source_internal, internal_pre)
    # Owner of a node: the nearest selected node on its path to the root.
    owner <- vapply(seq_len(max(tree$edge)), function(v) {
      path <- rev(ape::nodepath(tree, record$root, v))
      hit <- match(path, plan$nodes)
      hit <- hit[!is.na(hit)]
      if (length(hit)) hit[1] else 0L
    }, 1L)
    expect_identical(map$node_owner[plot_number], owner)
    below <- record$preorder[-1]
    row <- match(below, tree$edge[, 2])
    up <- tree$edge[row, 1]
    expect_identical(map$edge, cbind(plot_number[up], plot_number[below]))
    expect_identical(map$edge_length, tree$edge.length[row])
    expect_identical(map$edge_owner, ifelse(below %in% plan$nodes, owner[up], owner[below]))
    # The stem of the outer crown belongs to no clade, the stem of the
    # nested crown to the outer one.
    expect_identical(map$edge_owner[below == big], 0L)
    expect_identical(map$edge_owner[below == nested], 1L)
  }
})

test_that("the tree map refuses annotations that do not fit the tree", {
  tree <- het_tree(20, 7)
  record <- tw_compile(tree)
  plan <- het_plan(tree, min_tips = 3, max_tips = 8, record = record)
  tips <- unlist(plan$tips)
  offsets <- c(0L, cumsum(plan$n_tip))
  mismatch <- "tree does not match the result's selected crowns"
  outside <- setdiff(seq_len(20), plan$tips[[1]])[1]
  cases <- list(
    list(integer(), integer(), 0L, "inconsistent tree annotation dimensions"),
    list(plan$nodes, tips, offsets[-1], "inconsistent tree annotation dimensions"),
    list(plan$nodes, tips, offsets + 1L, "inconsistent tree annotation dimensions"),
    list(plan$nodes, tips[-1], offsets, "inconsistent tree annotation dimensions"),
    list(replace(plan$nodes, 1, 2L), tips, offsets, "invalid or repeated annotation node"),
    list(rep(plan$nodes[1], 2), rep(plan$tips[[1]], 2), c(0L, plan$n_tip[1], 2L * plan$n_tip[1]),
         "invalid or repeated annotation node"),
    # One tip short of the subtree.
    list(plan$nodes[1], plan$tips[[1]][-1], c(0L, plan$n_tip[1] - 1L), mismatch),
    list(plan$nodes[1], replace(plan$tips[[1]], 1, plan$tips[[1]][2]), c(0L, plan$n_tip[1]), mismatch),
    list(plan$nodes[1], replace(plan$tips[[1]], 1, outside), c(0L, plan$n_tip[1]), mismatch),
    list(plan$nodes[1], replace(plan$tips[[1]], 1, 25L), c(0L, plan$n_tip[1]), mismatch),
    list(plan$nodes[1:2], tips, c(0L, -1L, length(tips)), mismatch))
  for (case in cases) {
    expect_error(tw_call("heterogeneity_tree_map_cpp", record, case[[1]], case[[2]], case[[3]]),
                 case[[4]], fixed = TRUE)
  }
})
