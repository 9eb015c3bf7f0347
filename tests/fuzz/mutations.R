# Mutations of one argument value. Every function returns a named list of
# replacement values; the names identify the mutation in reports, so they
# must stay stable (a case is "<routine> <argument> <mutation>").
#
# Values are picked by shape (scalar, vector, matrix, list, handle) and, for
# the arguments named `edge`, `compiled_tree` and `workspace`, by role.

fuzz_int_max <- .Machine$integer.max

# Reaching any of these objects runs R code: a probe set here and read after
# the call shows that an argument was evaluated.
fuzz_install_probes <- function(env = globalenv()) {
  assign(".fuzz_evaluated", FALSE, envir = env)
  assign("fuzz_side_effect", function() {
    assign(".fuzz_evaluated", TRUE, envir = globalenv())
    1
  }, envir = env)
  if (!exists("fuzz_probe_symbol", envir = env, inherits = FALSE)) {
    makeActiveBinding("fuzz_probe_symbol", function() {
      assign(".fuzz_evaluated", TRUE, envir = globalenv())
      1
    }, env)
  }
}

# The same external pointer object without its class (the class cannot be
# dropped from the object itself: R shares external pointers by reference).
fuzz_bare_pointer <- function(p) {
  attr(p, "class") <- NULL
  p
}

fuzz_generic <- function(fx) {
  released <- fx$ace_ws()
  .Call("_tarnwick_fast_ace_fit_release_cpp", released, PACKAGE = "tarnwick")
  foreign <- getNativeSymbolInfo("_tarnwick_compile_tree_cpp", "tarnwick")$address
  list(
    null = NULL, na_lgl = NA, na_int = NA_integer_, na_real = NA_real_, string = "1",
    list1 = list(1), raw = as.raw(1), complex = 1i,
    language = quote(fuzz_side_effect()), formula_call = quote(fuzz_probe_symbol + 1),
    symbol = as.name("fuzz_probe_symbol"), closure = function() fuzz_side_effect(),
    environment = new.env(), foreign_ptr = foreign, foreign_ptr_bare = fuzz_bare_pointer(foreign),
    restored_ptr = unserialize(serialize(fx$ace_ws(), NULL)), released_ptr = released,
    huge_altrep = seq_len(2^31)
  )
}

fuzz_poke <- function(v, i, value) {
  if (length(v) < i) return(NULL)
  v[i] <- value
  v
}

fuzz_scalar <- function(v) {
  out <- list(zero = 0L, minus_one = -1L, many = 20000L, int_max = fuzz_int_max, int_min = -fuzz_int_max,
              beyond_int = 2^31, huge = 1e300, inf = Inf, minus_inf = -Inf, nan = NaN,
              half = 0.5, two_values = c(v, v), empty = v[0])
  if (is.logical(v)) out$flipped <- !v
  out
}

fuzz_vector <- function(v) {
  out <- list(empty = v[0], one = v[1], shorter = v[-1], longer = c(v, v[1]),
              first_na = fuzz_poke(v, 1, NA), as_character = as.character(v), as_matrix = as.matrix(v))
  if (is.numeric(v)) {
    out <- c(out, list(first_int_max = fuzz_poke(v, 1, fuzz_int_max), first_minus_one = fuzz_poke(v, 1, -1L),
                       first_zero = fuzz_poke(v, 1, 0L), first_inf = fuzz_poke(v, 1, Inf),
                       first_nan = fuzz_poke(v, 1, NaN), reversed = rev(v)))
  }
  out
}

fuzz_matrix <- function(m) {
  out <- list(
    zero_by_zero = matrix(m[0], 0, 0), zero_cols = m[, 0, drop = FALSE], zero_rows = m[0, , drop = FALSE],
    no_dim = as.vector(m), transposed = t(m), one_col = m[, 1, drop = FALSE], one_row = m[1, , drop = FALSE],
    extra_row = rbind(m, m[1, ]), extra_col = cbind(m, m[, 1]), first_na = fuzz_poke(m, 1, NA),
    as_character = structure(as.character(m), dim = dim(m)), as_list = as.list(m))
  if (is.numeric(m)) {
    out <- c(out, list(first_int_max = fuzz_poke(m, 1, fuzz_int_max), first_minus_one = fuzz_poke(m, 1, -1L),
                       first_zero = fuzz_poke(m, 1, 0L), first_inf = fuzz_poke(m, 1, Inf),
                       first_nan = fuzz_poke(m, 1, NaN), all_zero = m * 0L))
  }
  out
}

fuzz_list <- function(l) {
  out <- list(empty = list(), unnamed = unname(l), as_pairlist = as.pairlist(l),
              as_data_frame = tryCatch(as.data.frame(l), error = function(e) NULL),
              first_dropped = l[-1], first_null = {x <- l; if (length(x)) x[1] <- list(NULL); x},
              first_na = {x <- l; if (length(x)) x[[1]] <- NA; x},
              first_string = {x <- l; if (length(x)) x[[1]] <- "a"; x},
              first_language = {x <- l; if (length(x)) x[[1]] <- quote(fuzz_side_effect()); x},
              nested = list(l))
  out
}

# Edge matrices: cycles, huge and out-of-range node ids, repeated children.
fuzz_edge <- function(e) {
  n <- nrow(e)
  set <- function(i, j, value) { e[i, j] <- as.integer(value); e }
  list(
    self_loop = set(n, 2, e[n, 1]),
    two_cycle = { x <- e; x[1, ] <- c(x[n, 2], x[n, 1]); x },
    root_below_tip = set(n, 1, 1L),
    huge_parent = set(1, 1, fuzz_int_max), huge_child = set(1, 2, fuzz_int_max),
    huge_last_row = { x <- e; x[n, ] <- c(fuzz_int_max - 1L, fuzz_int_max); x },
    zero_id = set(1, 2, 0L), negative_id = set(1, 2, -5L), na_id = set(1, 1, NA),
    repeated_child = set(2, 2, e[1, 2]), id_gap = set(n, 1, max(e) + 10L),
    rows_reversed = e[n:1, , drop = FALSE], one_row = e[1, , drop = FALSE],
    three_cols = cbind(e, 1L), double_storage = e + 0.5,
    four_rows_huge = matrix(c(7L, 7L, fuzz_int_max, fuzz_int_max, 1L, 2L, 3L, 7L), 4)
  )
}

# Compiled tree records: every field dropped, emptied or damaged in turn, and
# the record's own ids pointed outside the tree or around in a cycle.
fuzz_record <- function(r) {
  out <- list(unclassed = unclass(r), plain_list = unname(unclass(r)))
  for (f in names(r)) {
    v <- r[[f]]
    damage <- list(drop = NULL, null = NULL, na = NA, string = "a", language = quote(fuzz_side_effect()),
                   empty = v[0], shorter = v[-length(v)], longer = c(v, v[length(v)]))
    if (is.numeric(v)) {
      damage <- c(damage, list(first_int_max = fuzz_poke(v, 1, fuzz_int_max),
                               last_int_max = fuzz_poke(v, length(v), fuzz_int_max),
                               first_minus_one = fuzz_poke(v, 1, -1L), first_zero = fuzz_poke(v, 1, 0L),
                               first_na = fuzz_poke(v, 1, NA), first_nan = fuzz_poke(v, 1, NaN),
                               reversed = rev(v), all_one = v * 0L + 1L, self_cycle = seq_along(v) + 0L * v))
    }
    for (d in names(damage)) {
      x <- r
      if (d == "drop") x[[f]] <- NULL else if (d == "null") x[f] <- list(NULL) else x[[f]] <- damage[[d]]
      out[[paste0(f, ":", d)]] <- x
    }
  }
  # Damage that keeps every field's type and length: the structure itself
  # is wrong (cycles, a root with a parent, orders that repeat a node).
  set <- function(f, i, value) { x <- r; x[[f]][i] <- value; x }
  root <- r$root
  out <- c(out, list(
    "children:root_below_node" = set("children", 1, root),
    "children:self" = set("children", 1, r$children[1] * 0L + r$parent[r$children[1]]),
    "parent:root_has_parent" = set("parent", root, r$children[1]),
    "parent:self" = set("parent", 1, 1L),
    "child_ptr:swapped" = { x <- r; i <- root + 0:1; x$child_ptr[i] <- rev(x$child_ptr[i]); x },
    "preorder:repeat" = set("preorder", 2, r$preorder[1]),
    "postorder:repeat" = set("postorder", 2, r$postorder[1]),
    "orders:swapped" = { x <- r; x$preorder <- r$postorder; x$postorder <- r$preorder; x },
    "tip_index:beyond" = set("tip_index", 1, r$n_total + 1L),
    "edge_index:beyond" = set("edge_index", 1, r$n_edge + 5L),
    "n_total:doubled" = { x <- r; x$n_total <- 2L * r$n_total; x },
    "n_tip:one" = { x <- r; x$n_tip <- 1L; x },
    "index_base:zero" = structure(r, index_base = 0L),
    "root_branch_length:nan" = structure(r, root_branch_length = NaN),
    "root_branch_length:negative" = structure(r, root_branch_length = -1)))
  out
}

# Species data as users may hold them: tables without species names or
# traits, names missing or repeated, columns of other types.
fuzz_frame <- function(d) {
  set_col <- function(v) { d[[1]] <- v; d }
  list(
    zero_rows = d[0, , drop = FALSE], zero_cols = d[, 0, drop = FALSE], no_row_names = { x <- d; rownames(x) <- NULL; x },
    na_row_name = { x <- d; attr(x, "row.names")[1] <- NA_character_; x },
    repeated_row_name = { x <- d; attr(x, "row.names")[2] <- attr(x, "row.names")[1]; x },
    first_na = set_col(replace(d[[1]], 1, NA)), all_na = set_col(rep(NA_real_, nrow(d))),
    first_inf = set_col(replace(d[[1]], 1, Inf)), character_col = set_col(as.character(d[[1]])),
    factor_col = set_col(factor(d[[1]])), list_col = set_col(as.list(d[[1]])),
    matrix_col = set_col(cbind(d[[1]], d[[1]])), as_matrix = as.matrix(d), as_list = as.list(d),
    species_column = cbind(species = rownames(d), d), unnamed_cols = unname(d)
  )
}

# Named data vectors: names missing, repeated or absent from the tree.
fuzz_named <- function(v) {
  list(unnamed = unname(v), na_name = { names(v)[1] <- NA; v }, empty_name = { names(v)[1] <- ""; v },
       repeated_name = { names(v)[2] <- names(v)[1]; v }, foreign_names = stats::setNames(v, paste0("z", seq_along(v))),
       factor = as.factor(v), logical = as.logical(v), all_na = v[NA_integer_ + seq_along(v) * 0L])
}

# Trees as users may hold them damaged: each field of a phylo broken in
# turn, shapes some statistics refuse (unrooted, polytomies, two tips), and
# the tree sets (multiPhylo, compressed, empty, mixed with other objects).
fuzz_phylo <- function(t) {
  set <- function(f, v) { t[f] <- list(v); t }
  poke_edge <- function(i, j, v) { t$edge[i, j] <- v; t }
  n <- length(t$tip.label)
  flat <- t
  flat$edge.length[flat$edge[, 2] > n][1] <- 0
  pair <- structure(list(t, t), class = "multiPhylo")
  list(
    na_label = set("tip.label", replace(t$tip.label, 2, NA)), no_labels = set("tip.label", NULL),
    numeric_labels = set("tip.label", seq_len(n)), duplicated_label = set("tip.label", replace(t$tip.label, 2, t$tip.label[1])),
    short_labels = set("tip.label", t$tip.label[-1]), empty_labels = set("tip.label", character()),
    na_nnode = set("Nnode", NA), small_nnode = set("Nnode", t$Nnode - 1L), huge_nnode = set("Nnode", 2^31),
    no_lengths = set("edge.length", NULL), short_lengths = set("edge.length", t$edge.length[-1]),
    negative_length = set("edge.length", replace(t$edge.length, 1, -1)),
    nan_length = set("edge.length", replace(t$edge.length, 1, NaN)),
    inf_length = set("edge.length", replace(t$edge.length, 1, Inf)),
    zero_lengths = set("edge.length", t$edge.length * 0), string_lengths = set("edge.length", as.character(t$edge.length)),
    zero_node = poke_edge(3, 2, 0L), na_node = poke_edge(1, 1, NA), tip_parent = poke_edge(1, 1, 1L),
    beyond_node = poke_edge(1, 2, 2L * n + 5L), one_column = set("edge", t$edge[, 1, drop = FALSE]),
    half_ids = set("edge", t$edge + 0.5), no_edge = set("edge", NULL),
    short_node_labels = set("node.label", "x"), node_labels = set("node.label", paste0("n", seq_len(t$Nnode))),
    unrooted = ape::unroot(t), polytomy = ape::di2multi(flat), two_tips = ape::keep.tip(t, 1:2),
    unclassed = unclass(t), multi = pair, compressed = ape::.compressTipLabel(pair),
    empty_set = structure(list(), class = "multiPhylo"), set_with_junk = list(t, 1),
    set_damaged = structure(list(t, set("Nnode", NA)), class = "multiPhylo")
  )
}

# Handle mutations for the kind of workspace the call takes: another
# routine's address, a released handle of the same kind and a wrapped one.
fuzz_workspace <- function(fx, v) {
  kind <- fx$workspaces[[class(v)[1]]]
  if (is.null(kind)) kind <- fx$workspaces$ace
  other <- kind$make()
  list(other_foreign = fuzz_bare_pointer(getNativeSymbolInfo("_tarnwick_fast_ace_fit_prepare_cpp",
                                                               "tarnwick")$address),
       double_release = { kind$release(other); other },
       wrapped = list(kind$make()))
}

# All mutations of argument `name` (value `v`) of a call.
fuzz_mutations <- function(name, v, fx) {
  shape <- if (is.function(v) || is.environment(v) || is.language(v)) list()
    else if (is.data.frame(v)) fuzz_frame(v)
    else if (is.matrix(v)) fuzz_matrix(v)
    else if (is.list(v)) fuzz_list(v)
    else if (is.atomic(v) && length(v) == 1) fuzz_scalar(v)
    else if (is.atomic(v) && length(v) > 1) fuzz_vector(v)
    else list()
  role <- switch(name,
                 edge = fuzz_edge(v),
                 compiled_tree = ,
                 tree = if (inherits(v, "phylo")) fuzz_phylo(v)
                   else if (is.list(v) && !is.null(v$n_tip)) fuzz_record(v) else list(),
                 workspace = fuzz_workspace(fx, v),
                 x = , traits = if (is.atomic(v) && !is.null(names(v))) fuzz_named(v) else list(),
                 list())
  out <- c(fuzz_generic(fx), shape, role)
  # A name taken twice keeps its first meaning.
  out[!duplicated(names(out))]
}
