# D heterogeneity calibration: per-crown D against its two nulls, the spread
# of D among crowns and its count-conditioned null.

hd_call <- function(crowns, data, nsim = 40L, n_null = 10L, cc = FALSE, ret = TRUE) {
  tw_call("heterogeneity_d_calibrate_cpp", crowns, data, nsim, n_null, cc, ret)
}

# Seeded crowns (ape trees with rows in postorder) with their records and
# states; crown 3 has an even split with tip 1 in state 1.
hd_fixture <- function(sizes = c(14, 11, 16), seed = 21) {
  set.seed(seed)
  trees <- lapply(sizes, function(n) ape::reorder.phylo(ape::rtree(n), "postorder"))
  data <- lapply(sizes, function(n) {
    x <- as.numeric(runif(n) < 0.45)
    x[1:2] <- c(0, 1)
    x
  })
  data[[3]] <- rep(c(1, 0), length.out = sizes[3])
  list(trees = trees, crowns = lapply(trees, tw_compile), data = data)
}

# Minority coding: flip when ones outnumber zeros, or on a tie with tip 1 = 1.
hd_code <- function(x) {
  k <- sum(x)
  n <- length(x)
  if (n - k < k || (n - k == k && x[1] == 1)) 1 - x else x
}

# The per-crown nulls transcribed from their documented draws: per
# simulation a Fisher-Yates shuffle placing the k ones, then one normal per
# non-root node in the record's preorder, the k smallest tips taking 1.
hd_ref_crown <- function(tree, rec, x, nsim) {
  x <- hd_code(x)
  n <- length(x)
  k <- sum(x)
  obs <- d_ref_sum(tree, x)
  random <- brownian <- numeric(nsim)
  pre <- rec$preorder[rec$preorder != rec$root]
  for (s in seq_len(nsim)) {
    st <- numeric(n)
    st[d_ref_shuffle(seq_len(n))[seq_len(k)]] <- 1
    random[s] <- d_ref_sum(tree, st)
    val <- numeric(rec$n_total)
    for (v in pre) val[v] <- val[rec$parent[v]] + sqrt(rec$branch_length_by_node[v]) * rnorm(1)
    st <- numeric(n)
    st[order(val[seq_len(n)])[seq_len(k)]] <- 1
    brownian[s] <- d_ref_sum(tree, st)
  }
  mr <- mean(random)
  mb <- mean(brownian)
  list(contrast = obs, D_mean_random = mr, D_mean_Brownian = mb,
       P_random = mean(obs > random), P_Brownian = mean(brownian > obs),
       estimate = (obs - mb) / (mr - mb))
}

test_that("seeded nulls follow the documented draws, and the spread is sd of D", {
  f <- hd_fixture()
  set.seed(99)
  got <- hd_call(f$crowns, f$data, nsim = 60L)
  after <- .Random.seed
  set.seed(99)
  ref <- lapply(seq_along(f$crowns), function(i) hd_ref_crown(f$trees[[i]], f$crowns[[i]], f$data[[i]], 60L))
  expect_identical(.Random.seed, after)
  for (name in names(ref[[1]])) {
    expect_equal(got[[name]], vapply(ref, `[[`, 0, name), tolerance = 1e-10, info = name)
  }
  expect_identical(got$status, rep("ok", 3))
  expect_equal(got$dispersion, sd(got$estimate), tolerance = 1e-12)
  # Without count conditioning there are no replicates.
  expect_identical(got$null, numeric(0))
  expect_true(is.na(got$q_common) && is.na(got$P_heterogeneity) && is.na(got$null_mean) &&
                is.na(got$null_upper) && is.na(got$exceedance_count))
  expect_identical(got$nsim_successful, 0L)

  # The replicates draw after every crown's nulls: the crowns' results stay.
  set.seed(99)
  cc <- hd_call(f$crowns, f$data, nsim = 60L, n_null = 25L, cc = TRUE)
  for (name in c(names(ref[[1]]), "dispersion")) expect_identical(cc[[name]], got[[name]])
  expect_identical(cc$nsim_successful, 25L)
  expect_true(all(is.finite(cc$null)) && cc$q_common > 0)
  expect_equal(cc$P_heterogeneity, (sum(cc$null >= cc$dispersion) + 1) / 26)
})

# The count-conditioned sampler transcribed: count arrays by convolution,
# then top down one uniform for the root's state and, per internal node in
# preorder, one for the split of its count and one per child's state.
hd_count_model <- function(rec, k, q) {
  n <- rec$n_tip
  e <- -0.5 * expm1(-2 * q * rec$branch_length_by_node)
  e[rec$root] <- 0
  P0 <- P1 <- vector("list", rec$n_total)
  tips <- integer(rec$n_total)
  for (v in rec$postorder) {
    if (v <= n) {
      P0[[v]] <- c(1, 0)
      P1[[v]] <- c(0, 1)
      tips[v] <- 1L
      next
    }
    ch <- rec$children[rec$child_ptr[v]:(rec$child_ptr[v + 1] - 1)]
    a <- ch[1]
    b <- ch[2]
    tips[v] <- tips[a] + tips[b]
    len <- min(tips[v], k) + 1
    l0 <- (1 - e[a]) * P0[[a]] + e[a] * P1[[a]]
    l1 <- e[a] * P0[[a]] + (1 - e[a]) * P1[[a]]
    r0 <- (1 - e[b]) * P0[[b]] + e[b] * P1[[b]]
    r1 <- e[b] * P0[[b]] + (1 - e[b]) * P1[[b]]
    p0 <- p1 <- numeric(len)
    for (j in seq_along(l0)) for (i in seq_along(r0)) {
      if (j + i - 1 > len) next
      p0[j + i - 1] <- p0[j + i - 1] + l0[j] * r0[i]
      p1[j + i - 1] <- p1[j + i - 1] + l1[j] * r1[i]
    }
    P0[[v]] <- p0
    P1[[v]] <- p1
  }
  list(P0 = P0, P1 = P1, e = e, k = k)
}

hd_sample <- function(rec, m) {
  n <- rec$n_tip
  state <- count <- integer(rec$n_total)
  r <- rec$root
  d <- m$P0[[r]][m$k + 1] + m$P1[[r]][m$k + 1]
  state[r] <- as.integer(m$P0[[r]][m$k + 1] <= d * runif(1))
  count[r] <- m$k
  given <- function(c, j, s) {
    if (s == 0) (1 - m$e[c]) * m$P0[[c]][j + 1] + m$e[c] * m$P1[[c]][j + 1]
    else m$e[c] * m$P0[[c]][j + 1] + (1 - m$e[c]) * m$P1[[c]][j + 1]
  }
  for (v in rec$preorder[rec$preorder > n]) {
    ch <- rec$children[rec$child_ptr[v]:(rec$child_ptr[v + 1] - 1)]
    s <- state[v]
    g <- count[v]
    splits <- max(0, g - (length(m$P0[[ch[2]]]) - 1)):min(g, length(m$P0[[ch[1]]]) - 1)
    w <- vapply(splits, function(i) given(ch[1], i, s) * given(ch[2], g - i, s), 0)
    pick <- which(cumsum(w) > runif(1) * sum(w))[1]
    count[ch] <- c(splits[pick], g - splits[pick])
    for (c in ch) {
      p0 <- if (s == 0) 1 - m$e[c] else m$e[c]
      stay0 <- p0 * m$P0[[c]][count[c] + 1]
      state[c] <- as.integer(stay0 <= (stay0 + (1 - p0) * m$P1[[c]][count[c] + 1]) * runif(1))
    }
  }
  state[seq_len(n)]
}

test_that("seeded replicates follow the count sampler's documented draws", {
  f <- hd_fixture(sizes = c(9, 12, 10), seed = 33)
  set.seed(17)
  got <- hd_call(f$crowns, f$data, nsim = 30L, n_null = 15L, cc = TRUE)
  after <- .Random.seed
  set.seed(17)
  for (i in seq_along(f$crowns)) hd_ref_crown(f$trees[[i]], f$crowns[[i]], f$data[[i]], 30L)
  models <- lapply(seq_along(f$crowns), function(i) {
    hd_count_model(f$crowns[[i]], sum(hd_code(f$data[[i]])), got$q_common)
  })
  ref <- replicate(15, sd(vapply(seq_along(f$crowns), function(i) {
    y <- hd_sample(f$crowns[[i]], models[[i]])
    expect_equal(sum(y), models[[i]]$k)
    (d_ref_sum(f$trees[[i]], y) - got$D_mean_Brownian[i]) /
      (got$D_mean_random[i] - got$D_mean_Brownian[i])
  }, 0)))
  expect_identical(.Random.seed, after)
  expect_equal(got$null, ref, tolerance = 1e-10)
})

test_that("observed sums equal phylo_d_sums_cpp and flipping every state changes nothing", {
  f <- hd_fixture()
  got <- hd_call(f$crowns, f$data, nsim = 20L)
  sums <- vapply(seq_along(f$trees), function(i) {
    tr <- f$trees[[i]]
    drop(tw_call("phylo_d_sums_cpp", matrix(f$data[[i]]), tr$edge, tr$edge.length,
                 length(tr$tip.label), 1L))
  }, 0)
  expect_equal(got$contrast, sums, tolerance = 1e-12)

  run <- function(data) {
    set.seed(4)
    hd_call(f$crowns, data, nsim = 30L, n_null = 12L, cc = TRUE)
  }
  expect_identical(run(lapply(f$data, function(x) 1 - x)), run(f$data))
})

# Independent common rate: log P(states | q) by pruning in R, P(k | q) by
# summing that likelihood over every placement of k ones, maximised by
# optimize() over h = q xbar / (1 + q xbar).
hd_prune <- function(rec, x, q) {
  n <- rec$n_tip
  b <- rec$branch_length_by_node
  e <- -0.5 * expm1(-2 * q * b)
  L <- matrix(0, rec$n_total, 2)
  L[cbind(seq_len(n), x + 1)] <- 1
  for (v in rec$postorder[rec$postorder > n]) {
    ch <- rec$children[rec$child_ptr[v]:(rec$child_ptr[v + 1] - 1)]
    L[v, 1] <- prod((1 - e[ch]) * L[ch, 1] + e[ch] * L[ch, 2])
    L[v, 2] <- prod(e[ch] * L[ch, 1] + (1 - e[ch]) * L[ch, 2])
  }
  sum(L[rec$root, ]) / 2
}

hd_ref_rate <- function(crowns, data) {
  xbar <- sum(vapply(crowns, function(r) sum(r$branch_length_by_node[-r$root]), 0)) /
    sum(vapply(crowns, function(r) r$n_total - 1, 0))
  loglik <- function(h) {
    q <- max(h / (1 - h), 1e-8) / xbar
    sum(vapply(seq_along(crowns), function(i) {
      x <- hd_code(data[[i]])
      placements <- utils::combn(length(x), sum(x))
      pk <- sum(apply(placements, 2, function(ones) {
        y <- numeric(length(x))
        y[ones] <- 1
        hd_prune(crowns[[i]], y, q)
      }))
      log(hd_prune(crowns[[i]], x, q)) - log(pk)
    }, 0))
  }
  h <- optimize(loglik, c(0, 1), maximum = TRUE, tol = 1e-10)$maximum
  list(h = h, xbar = xbar)
}

test_that("the common rate maximises the count-conditioned likelihood", {
  f <- hd_fixture(sizes = c(7, 8, 6), seed = 5)
  f$data <- list(c(1, 1, 0, 0, 0, 1, 0), c(0, 1, 0, 0, 1, 0, 0, 0), c(1, 0, 1, 0, 0, 0))
  got <- hd_call(f$crowns, f$data, nsim = 200L, n_null = 5L, cc = TRUE)
  expect_identical(got$status, rep("ok", 3))
  ref <- hd_ref_rate(f$crowns, f$data)
  h <- got$q_common * ref$xbar / (1 + got$q_common * ref$xbar)
  expect_equal(h, ref$h, tolerance = 1e-6)
})

test_that("a crown near the 1000-tip limit is handled in extended precision", {
  set.seed(12)
  big <- ape::rtree(1000)
  small <- ape::rtree(40)
  x_big <- as.numeric(runif(1000) < 0.4)
  x_small <- rep(c(0, 1), 20)
  set.seed(3)
  got <- hd_call(list(tw_compile(big), tw_compile(small)), list(x_big, x_small),
                 nsim = 20L, n_null = 6L, cc = TRUE)
  expect_identical(got$status, c("ok", "ok"))
  expect_true(is.finite(got$q_common) && got$q_common > 0)
  expect_identical(got$nsim_successful, 6L)
  expect_true(all(is.finite(got$null)))

  over <- ape::rtree(1001)
  expect_error(hd_call(list(tw_compile(over), tw_compile(small)),
                       list(rep(0:1, length.out = 1001), x_small), cc = TRUE),
               "D count-conditioned testing supports at most 1000 observed tips per crown; use smaller crowns",
               fixed = TRUE)
  # Without count conditioning the size is not limited.
  expect_silent(hd_call(list(tw_compile(over)), list(rep(0:1, length.out = 1001)), nsim = 2L))
})

test_that("undefined crowns are data, and fewer than two defined crowns leave the null NA", {
  # Four tips, equal branches, one tip in state 1: every placement gives the
  # same sum, so the random and Brownian means agree and D is undefined.
  sym <- ape::read.tree(text = "((a:1,b:1):1,(c:1,d:1):1);")
  f <- hd_fixture()
  got <- hd_call(list(tw_compile(sym), f$crowns[[1]]), list(c(0, 0, 1, 0), f$data[[1]]),
                 nsim = 20L, n_null = 8L, cc = TRUE)
  expect_identical(got$status, c("undefined_normalization", "ok"))
  expect_true(is.na(got$estimate[1]) && !is.na(got$estimate[2]))
  expect_identical(got$D_mean_random[1], got$D_mean_Brownian[1])
  expect_true(is.na(got$dispersion) && is.na(got$q_common))
  expect_identical(got$null, rep(NA_real_, 8))
  expect_identical(got$nsim_successful, 0L)
  expect_true(is.na(got$P_heterogeneity))
})

test_that("crown elements that are not lists go through as.list", {
  f <- hd_fixture()
  set.seed(8)
  a <- hd_call(f$crowns, f$data)
  set.seed(8)
  b <- hd_call(lapply(f$crowns, list2env), f$data)
  expect_identical(a, b)
})

test_that("bad crowns and data give their messages", {
  f <- hd_fixture()
  rec <- f$crowns[[1]]
  x <- f$data[[1]]
  poly <- tw_compile(ape::di2multi(ape::read.tree(text = "((a:1,b:1,c:1):1,d:2);")))
  with_rec <- function(...) modifyList(unclass(rec), list(...))
  n <- rec$n_tip
  internal <- n + 2  # a non-root internal node (the root is n + 1)
  ptr_moved <- rec$child_ptr
  ptr_moved[internal + 1] <- ptr_moved[internal + 1] + 1L
  twin <- rec$children
  first <- rec$child_ptr[rec$root]
  twin[first + 1] <- twin[first]
  bl_zero <- rec$branch_length_by_node
  bl_zero[1] <- 0
  cases <- list(
    list(list(), list(), "invalid D heterogeneity dimensions"),
    list(list(rec), list(), "invalid D heterogeneity dimensions"),
    list(list(rec), list(x), "invalid D heterogeneity dimensions", nsim = 1L),
    list(list(rec), list(x), "invalid D heterogeneity dimensions", cc = TRUE, n_null = 1L),
    list(list(tw_compile(ape::read.tree(text = "(a:1,b:1);"))), list(c(0, 1)), "invalid binary crown core"),
    # A polytomy fails the node count before any bifurcation check.
    list(list(poly), list(c(0, 1, 0, 0)), "invalid binary crown core"),
    list(list(with_rec(children = rec$children[-1])), list(x), "invalid binary crown core"),
    list(list(with_rec(branch_length_by_node = bl_zero)), list(x), "D crowns require strictly positive branch lengths"),
    list(list(with_rec(child_ptr = ptr_moved)), list(x), "D crowns must be bifurcating"),
    list(list(with_rec(children = twin)), list(x), "invalid binary crown children"),
    list(list(with_rec(preorder = rev(rec$preorder))), list(x), "invalid binary crown preorder"),
    list(list(with_rec(postorder = rev(rec$postorder))), list(x), "invalid binary crown topology"),
    list(list(with_rec(postorder = replace(rec$postorder, 2, rec$postorder[1]))), list(x), "invalid binary crown postorder"),
    list(list(with_rec(branch_length_by_node = rep(1e308, rec$n_total))), list(x), "invalid binary crown branch scale"),
    list(list(rec), list(x[-1]), "incompatible D crown data"),
    list(list(rec), list(replace(x, 3, 0.5)), "D crown data require 0/1 states"),
    list(list(rec), list(replace(x, 3, NA)), "D crown data require 0/1 states"),
    list(list(rec), list(rep(1, n)), "D crown data must contain both states")
  )
  for (case in cases) {
    args <- modifyList(list(nsim = 10L, n_null = 5L, cc = FALSE), case[-(1:3)])
    expect_error(hd_call(case[[1]], case[[2]], args$nsim, args$n_null, args$cc),
                 case[[3]], fixed = TRUE, info = case[[3]])
  }
})
