# Input handling shared by the exported functions: tree checks, matching of
# trait data to tip labels by name, and the messages a user reads when the
# data do not fit. Every check runs in R before any compiled routine is
# called, so an ordinary mistake never surfaces as a message of the core.

# Compiled routines are called through the native symbol objects that
# useDynLib(.registration = TRUE) puts in the namespace, `_tarnwick_<name>`.

# Lists at most `n` offenders, quoted, with a count of the rest.
first_few <- function(x, n = 5L) {
  x <- as.character(x)
  shown <- paste0("'", utils::head(x, n), "'", collapse = ", ")
  if (length(x) > n) shown <- paste0(shown, " and ", length(x) - n, " more")
  shown
}

were <- function(x) if (length(x) == 1L) "was" else "were"

tw_stop <- function(...) stop(paste0(...), call. = FALSE)

# Checks a tree argument: an ape phylo with finite, non-negative branch
# lengths; with `binary`, also fully bifurcating (an unrooted tree's basal
# trifurcation counts as a polytomy, with its own message).
check_tree <- function(tree, binary = FALSE, what = "this statistic") {
  if (!inherits(tree, "phylo")) {
    tw_stop("tree must be an ape 'phylo' object; read one with ape::read.tree() ",
            "or convert it with ape::as.phylo().")
  }
  check_phylo_structure(tree)
  if (is.null(tree$edge.length)) {
    tw_stop("tree has no branch lengths; give it lengths (for example ",
            "ape::compute.brlen(tree)) before measuring phylogenetic signal.")
  }
  len <- tree$edge.length
  if (anyNA(len) || any(!is.finite(len)) || any(len < 0)) {
    tw_stop("tree has missing, infinite or negative branch lengths; every edge needs a ",
            "finite length of at least 0.")
  }
  if (length(tree$tip.label) < 2L) tw_stop("tree must have at least two tips.")
  if (anyDuplicated(tree$tip.label)) {
    tw_stop("tree has duplicated tip labels (", first_few(unique(
      tree$tip.label[duplicated(tree$tip.label)])), "); tip labels must be unique.")
  }
  # Every function reads a tree from its basal node as stored; an unrooted
  # tree's basal trifurcation is a polytomy at the root (see
  # ?tree_conventions), refused only where bifurcations are needed.
  if (!binary) return(invisible(tree))
  children <- tabulate(tree$edge[, 1L])
  if (any(children == 1L)) {
    tw_stop("tree has nodes with a single child; ", what, " needs a bifurcating tree ",
            "(remove them with ape::collapse.singles(tree)).")
  }
  if (any(children > 2L)) {
    root <- length(tree$tip.label) + 1L
    if (children[root] == 3L && !any(children[-root] > 2L)) {
      tw_stop("tree is unrooted: its basal node has three children, a polytomy at the root; ",
              what, " needs a bifurcating tree (root it, for example with ",
              "ape::root(tree, outgroup, resolve.root = TRUE) or phytools::midpoint.root(tree)).")
    }
    tw_stop("tree has polytomies; ", what, " needs a bifurcating tree ",
            "(resolve them with ape::multi2di(tree)).")
  }
  invisible(tree)
}

# The invariants of ape's phylo that every function relies on (those
# ape::checkValidPhylo reports as fatal): character tip labels, one node
# count, an edge matrix of whole node ids with every tip once as a child and
# never a parent, every node but the root n + 1 once as a child, every
# internal node a parent, all nodes joined to the root, and branch lengths
# and node labels of matching length. Checked before anything reads the
# tree, so that a damaged object is named as such rather than failing
# somewhere inside.
check_phylo_structure <- function(tree) {
  bad <- function(what) {
    tw_stop("tree is not a valid 'phylo': ", what, " (ape::checkValidPhylo(tree) lists its ",
            "faults; a tree read with ape::read.tree() or ape::read.nexus() has none).")
  }
  tips <- tree$tip.label
  if (is.null(tips)) {
    bad("it has no tip.label (a tree taken out of a multiPhylo with unclass() loses its shared labels; use trees[[i]])")
  }
  if (!is.character(tips) || !is.null(dim(tips))) bad("tip.label must be a character vector")
  if (anyNA(tips)) bad(paste0("tip.label has ", count_of(sum(is.na(tips)), "missing label")))
  n <- length(tips)
  m <- tree$Nnode
  if (!is.numeric(m) || length(m) != 1L || !is.finite(m) || m < 1 || m != round(m)) {
    bad("Nnode must be one whole number of at least 1")
  }
  edge <- tree$edge
  if (!is.numeric(edge) || !is.matrix(edge) || ncol(edge) != 2L) {
    bad("edge must be a numeric matrix with two columns (parent, child)")
  }
  total <- n + m
  if (nrow(edge) != total - 1) {
    bad(paste0("edge has ", nrow(edge), " rows; ", n, " tips and ", m, " internal nodes need ",
               total - 1))
  }
  if (anyNA(edge) || any(edge != round(edge)) || any(edge < 1) || any(edge > total)) {
    bad(paste0("edge must hold node numbers from 1 to ", total, " (", n, " tips and ", m,
               " internal nodes)"))
  }
  parent <- as.integer(edge[, 1L])
  child <- as.integer(edge[, 2L])
  if (any(parent <= n)) bad("a tip is the parent of an edge")
  as_child <- tabulate(child, total)
  if (any(as_child[-(n + 1L)] != 1L) || as_child[n + 1L] != 0L) {
    bad(paste0("every node but the root (node ", n + 1L, ") must be the child of exactly one edge"))
  }
  if (any(tabulate(parent, total)[n + seq_len(m)] == 0L)) bad("an internal node has no children")
  # Pointer doubling: every node reaches the root unless some nodes form a
  # cycle apart from it.
  up <- integer(total)
  up[child] <- parent
  up[n + 1L] <- n + 1L
  for (i in seq_len(ceiling(log2(total)) + 1L)) up <- up[up]
  if (any(up != n + 1L)) bad("some nodes form a cycle that does not reach the root")
  len <- tree$edge.length
  if (!is.null(len) && (!is.numeric(len) || length(len) != nrow(edge))) {
    bad(paste0("edge.length must hold one number per edge (", nrow(edge), "); it has ",
               length(len)))
  }
  labels <- tree$node.label
  if (!is.null(labels) && length(labels) != m) {
    bad(paste0("node.label must hold one label per internal node (", m, "); it has ",
               length(labels)))
  }
  invisible(tree)
}

# caper's comparative.data and geiger's treedata() hold a tree and its data
# together ($phy and $data); they are taken as they come. The data argument
# may then be left out (the whole table; for one character, its only
# column), name columns of $data, or be data of the user's own. Returns the
# tree and the data; `data` is NULL when the user left it out. `what` names
# the function when it takes one character.
is_tree_with_data <- function(tree) {
  inherits(tree, "comparative.data") ||
    (is.list(tree) && !inherits(tree, "phylo") && !inherits(tree, "multiPhylo") &&
       setequal(names(tree), c("phy", "data")))
}

tree_and_data <- function(tree, data, arg, what = NULL) {
  if (!is_tree_with_data(tree)) {
    if (is.null(data)) {
      tw_stop(arg, " is missing; give the trait values named by tip label, or pass a ",
              "comparative.data (caper) or treedata() (geiger) result as tree.")
    }
    return(list(tree = tree, data = data))
  }
  table <- tree$data
  if (!inherits(tree$phy, "phylo") || !(is.data.frame(table) || is.matrix(table))) {
    tw_stop("tree holds no phylo in $phy and table in $data; pass them separately ",
            "(tree = obj$phy, ", arg, " = obj$data).")
  }
  if (is.null(data)) {
    if (!is.null(what) && NCOL(table) != 1L) {
      tw_stop(arg, " is missing and tree$data has ", NCOL(table), " columns; ", what,
              " takes one character: name its column, for example ", arg, " = \"",
              colnames(table)[1L], "\".")
    }
    data <- table
  } else if (is.character(data) && is.null(names(data)) && length(data) &&
             all(data %in% colnames(table))) {
    data <- table[, data, drop = FALSE]
  }
  list(tree = tree$phy, data = data)
}

# Turns what the user holds into a data frame with species as row names:
# a named vector, a matrix or a data frame (species as row names or in the
# column named by `species`).
as_species_frame <- function(x, species = NULL, arg = "traits", column = arg, tips = NULL) {
  if (is.data.frame(x)) {
    if (!is.null(species)) {
      if (!is.character(species) || length(species) != 1L || is.na(species)) {
        tw_stop("species must be the name of the species column of ", arg, " (one string).")
      }
      if (!species %in% names(x)) tw_stop("species = '", species, "' is not a column of ", arg, ".")
      ids <- as.character(x[[species]])
      x <- x[setdiff(names(x), species)]
    } else {
      ids <- attr(x, "row.names")
      if (is.integer(ids) && !is.character(attr(x, "row.names"))) {
        found <- species_column(x, tips, arg)
        if (is.null(found)) {
          tw_stop(arg, " has no species names; give the species as row names or name the ",
                  "species column with species = \"...\".")
        }
        ids <- as.character(x[[found]])
        x <- x[setdiff(names(x), found)]
      }
    }
    no_columns(x, arg)
    x <- as.data.frame(x, stringsAsFactors = FALSE)
    species_once(ids, arg, "row")
    rownames(x) <- ids
    return(x)
  }
  if (is.matrix(x)) {
    species_rows(x, arg)
    if (!(is.numeric(x) || is.logical(x) || is.character(x))) {
      if (is.null(colnames(x))) colnames(x) <- paste0("trait", seq_len(ncol(x)))
      out <- as.data.frame(x, stringsAsFactors = FALSE)
      rownames(out) <- rownames(x)
      return(out)
    }
    # Column by column from the bare matrix: as.data.frame() copies the row
    # names into every column first, which dominates a call with thousands
    # of traits.
    return(structure(stats::setNames(matrix_columns(x), trait_labels(x)), class = "data.frame",
                     row.names = rownames(x)))
  }
  if (is.atomic(x) || is.factor(x)) {
    if (is.null(names(x))) {
      tw_stop(arg, " has no names; name it by tip label (names(", arg,
              ") <- tree$tip.label if it is in tip order).")
    }
    species_once(names(x), arg, "value")
    # One plain column: the frame is put together directly (data.frame()
    # costs more than the rest of a small call).
    return(structure(stats::setNames(list(unname(x)), column), class = "data.frame",
                     row.names = names(x)))
  }
  tw_stop(arg, " must be a named vector, a matrix or a data frame with species as row names.")
}

# The checks of a matrix of species (rows) by traits: rows named, each
# species once, at least one column.
species_rows <- function(x, arg) {
  if (is.null(rownames(x))) {
    tw_stop(arg, " has no row names; name the rows by tip label (rownames(", arg,
            ") <- tree$tip.label if they are in tip order).")
  }
  species_once(rownames(x), arg, "row")
  no_columns(x, arg)
}

# The trait names of a matrix's columns: trait1, trait2, ... when it has
# none, V<j> for a column named "".
trait_labels <- function(x) {
  labels <- colnames(x)
  if (is.null(labels)) return(paste0("trait", seq_len(ncol(x))))
  empty <- which(!nzchar(labels))
  labels[empty] <- paste0("V", empty)
  labels
}

# The columns of a matrix as a list of plain vectors, split in one pass (a
# call per column costs more than the copy when there are thousands).
matrix_columns <- function(x) {
  p <- ncol(x)
  by <- structure(rep.int(seq_len(p), rep.int(nrow(x), p)), levels = as.character(seq_len(p)),
                  class = "factor")
  unname(split.default(as.vector(x), by))
}

# The numeric species x trait matrix of what the user holds, as
# numeric_traits(as_species_frame(...)) makes it. A plain numeric matrix is
# taken as it is rather than turned into a table and back: with thousands of
# traits the round trip costs as much as a test of K.
species_values <- function(x, species = NULL, arg = "traits", column = arg, tips = NULL) {
  if (!(is.matrix(x) && is.numeric(x) && !is.object(x))) {
    return(numeric_traits(as_species_frame(x, species, arg, column, tips), arg))
  }
  species_rows(x, arg)
  labels <- list(rownames(x), trait_labels(x))
  # Only dim and these dimnames, in double storage: the user's matrix itself.
  if (!(is.double(x) && length(attributes(x)) == 2L && identical(dimnames(x), labels))) {
    x <- as.double(x)
    dim(x) <- lengths(labels)
    dimnames(x) <- labels
  }
  finite_values(x, arg)
}

# The species column of a table without row names: the column named
# "species" (in any case), else the one whose values are most often tip
# labels (half of them at least, none repeated), which is named in a message.
species_column <- function(x, tips, arg) {
  named <- names(x)[tolower(names(x)) == "species"]
  if (length(named) == 1L) return(named)
  if (is.null(tips)) return(NULL)
  hits <- vapply(x, function(v) {
    if (!(is.character(v) || is.factor(v)) || anyNA(v) || anyDuplicated(v)) return(0)
    sum(as.character(v) %in% tips)
  }, 0)
  if (!length(hits) || max(hits) == 0 || max(hits) < nrow(x) / 2) return(NULL)
  found <- names(x)[which.max(hits)]
  message(arg, ": species taken from its column '", found, "', whose values are tip labels; ",
          "give species = to choose another column.")
  found
}

# Tip labels of a tree or of the first tree of a set, where they can be read
# before the tree is checked.
tip_labels_of <- function(tree) {
  if (inherits(tree, "multiPhylo") || (is.list(tree) && !inherits(tree, "phylo") && length(tree))) {
    tree <- tryCatch(tree[[1L]], error = function(e) NULL)
  }
  tips <- if (is.list(tree)) tree$tip.label
  if (is.character(tips)) tips
}

# One character (the trait of D, the Mk fit and delta) as a one-column
# species frame; `what` is the function that takes it.
character_frame <- function(x, species, arg, what, column = arg, tips = NULL) {
  frame <- as_species_frame(x, species, arg, column, tips)
  if (ncol(frame) != 1L) {
    tw_stop(arg, " has ", ncol(frame), " columns; ", what, " takes one character, ",
            "for example ", arg, " = setNames(df$trait, df$species).")
  }
  frame
}

no_columns <- function(x, arg) {
  if (!ncol(x)) tw_stop(arg, " has no trait columns; give at least one trait.")
  if (is.data.frame(x) && (is.null(names(x)) || anyNA(names(x)) || any(!nzchar(names(x))))) {
    tw_stop(arg, " has unnamed columns; name every trait column.")
  }
}

# Species unnamed or named twice in the user's data (rows of a table or
# names of a vector).
species_once <- function(ids, arg, unit) {
  if (anyNA(ids) || any(!nzchar(ids))) {
    tw_stop(arg, " has ", unit, "s without a species name (NA or \"\"); name every ", unit,
            " by its tip label.")
  }
  if (anyDuplicated(ids)) {
    tw_stop(arg, " names some species more than once (", first_few(unique(ids[duplicated(ids)])),
            "); give one ", unit, " per species.")
  }
}

# Name of a trait given as a plain vector: the variable the user passed,
# or "trait" for an expression.
vector_label <- function(expr) {
  if (is.name(expr)) return(as.character(expr))
  if (is.call(expr) && identical(expr[[1L]], as.name("$"))) return(as.character(expr[[3L]]))
  "trait"
}

# Matches a species frame (or matrix) to the tips by name. Species of the data missing
# from the tree are dropped; tips without data become NA. Both are reported
# once in one message. Returns the frame with one row per tip, in tip order.
match_species <- function(tree, frame, arg = "traits", quiet = FALSE) {
  tips <- tree$tip.label
  ids <- rownames(frame)
  # Tips and species are each unique (checked before): one match in each
  # direction finds the shared, the extra and the absent ones, in the
  # orders set operations would give them.
  row <- match(tips, ids)
  found <- !is.na(row)
  if (!any(found)) {
    tw_stop("no species of ", arg, " match the tip labels of tree (", arg, " has ",
            first_few(ids, 3L), "; tree has ", first_few(tips, 3L),
            "); check that the names are tip labels.")
  }
  in_tree <- logical(length(ids))
  in_tree[row[found]] <- TRUE
  extra <- ids[!in_tree]
  absent <- tips[!found]
  if (!quiet && (length(extra) || length(absent))) {
    parts <- c(
      if (length(extra)) sprintf("%d species of %s not in the tree %s dropped (%s)",
                                 length(extra), arg, were(extra), first_few(extra)),
      if (length(absent)) sprintf("%d tip%s of the tree without data %s dropped (%s)",
                                  length(absent), if (length(absent) == 1L) "" else "s",
                                  were(absent), first_few(absent)))
    message(paste(parts, collapse = "; "), ".")
  }
  # Data already in tip order are taken as they are.
  if (length(ids) == length(tips) && all(found) && !is.unsorted(row, strictly = TRUE)) return(frame)
  out <- frame[row, , drop = FALSE]
  # Rows taken from the data are already named by their tips; naming them
  # again would copy the whole table.
  if (!all(found)) rownames(out) <- tips
  out
}

# Numeric trait matrix (tips x traits) from a matched frame.
numeric_traits <- function(frame, arg = "traits") {
  # Plain numeric columns (the usual table) are laid side by side at once
  # (as.matrix() takes them one by one); classed or matrix columns go
  # through as.matrix(). Columns without attributes are told by their type
  # alone, which spares a call per column of a wide table.
  plain <- !lengths(lapply(frame, attributes)) & vapply(frame, is.numeric, NA)
  if (!all(plain)) {
    plain[!plain] <- vapply(frame[!plain], function(v) is.numeric(v) && !is.object(v) && is.null(dim(v)), NA)
  }
  ok <- plain
  if (!all(ok)) ok[!ok] <- vapply(frame[!ok], function(v) is.numeric(v) || is.logical(v) && all(is.na(v)), NA)
  bad <- names(frame)[!ok]
  if (length(bad)) {
    tw_stop(arg, " must be numeric; ", first_few(bad), if (length(bad) == 1L) " is " else " are ",
            "not (convert with as.numeric() or leave ", if (length(bad) == 1L) "it" else "them",
            " out).")
  }
  if (length(frame) > 0L && all(plain)) {
    X <- unlist(frame, use.names = FALSE)
    dim(X) <- c(nrow(frame), ncol(frame))
    dimnames(X) <- list(if (.row_names_info(frame) > 0L) row.names(frame), names(frame))
  } else {
    X <- as.matrix(frame)
  }
  storage.mode(X) <- "double"
  finite_values(X, arg)
}

# X, refused when it holds an infinite value or NaN.
finite_values <- function(X, arg) {
  # A finite sum and no NaN among the NA rule out both without a pass per test.
  suspect <- !is.finite(sum(X, na.rm = TRUE)) || anyNA(X)
  if (suspect && any(is.infinite(X) | is.nan(X))) {
    tw_stop(arg, " contains infinite or NaN values; use NA for a missing value.")
  }
  X
}

# A tree restricted to the tips in `keep` (logical over tip.label), with
# tip order preserved.
prune_to <- function(tree, keep) {
  if (all(keep)) return(tree)
  ape::keep.tip(tree, tree$tip.label[keep])
}

check_count <- function(x, name, min = 1L, max = .Machine$integer.max) {
  if (!is.numeric(x) || length(x) != 1L || is.na(x) || x < min || x != round(x)) {
    tw_stop(name, " must be a whole number of at least ", min, ".")
  }
  if (x > max) tw_stop(name, " must be a whole number no larger than ", max, ".")
  as.integer(x)
}

# Refuses up front a call whose results alone would pass the memory budget
# (`bytes` of them), naming what would hold them and how to shrink it.
check_memory <- function(bytes, budget, what, fix,
                         setting = "memory_mb, or the option tarnwick.memory_mb") {
  if (bytes > budget) {
    tw_stop(what, " would need ", format_bytes(bytes), ", more than the memory budget of ",
            format_bytes(budget), " (", setting, "); ", fix, ".")
  }
}

# A count as users write it: 1,000,000.
format_count <- function(n) formatC(n, format = "f", digits = 0, big.mark = ",")

format_bytes <- function(bytes) {
  if (bytes >= 2^30) sprintf("%.1f GiB", bytes / 2^30) else sprintf("%.0f MiB", bytes / 2^20)
}

# One of a few named choices, with a message that lists them.
choose_one <- function(value, choices, name) {
  if (!is.character(value) || length(value) < 1L || !value[1L] %in% choices) {
    tw_stop(name, " must be ", paste0("\"", choices, "\"", collapse = " or "), ".")
  }
  value[1L]
}

# Plural of a count and its noun.
count_of <- function(n, noun, plural = paste0(noun, "s")) {
  paste(n, if (n == 1L) noun else plural)
}

check_threads <- function(threads) check_count(threads, "threads", 1L)

# A switch: TRUE or FALSE (or NULL where NULL means "decide for me").
check_flag <- function(x, name, null_ok = FALSE) {
  if (null_ok && is.null(x)) return(x)
  if (!is.logical(x) || length(x) != 1L || is.na(x)) {
    tw_stop(name, " must be TRUE or FALSE", if (null_ok) " (or NULL to decide by the size of the run)", ".")
  }
  x
}

# For the exported functions whose data argument was formerly called `x`,
# called first thing from their frame `env`: a call that still names `x`
# gets one warning and its value as `traits` (giving both is an error).
# Returns the label of the data: the name of a vector given as a symbol.
former_x <- function(env = parent.frame()) {
  if (eval(quote(missing(x)), env)) return(vector_label(eval(quote(substitute(traits)), env)))
  if (!eval(quote(missing(traits)), env)) {
    tw_stop("traits and x are the same argument (x is its former name); give traits only.")
  }
  warning("argument 'x' is deprecated; use 'traits'.", call. = FALSE)
  assign("traits", get("x", envir = env), envir = env)
  vector_label(eval(quote(substitute(x)), env))
}

# Whether a run shows a progress bar: as `progress` says, or when it is NULL,
# when R is interactive, the option tarnwick.progress does not turn bars
# off, and the run is long (its `work` above `threshold`).
show_progress <- function(progress, work = Inf, threshold = 2e7) {
  if (!is.null(progress)) return(isTRUE(progress))
  interactive() && isTRUE(getOption("tarnwick.progress", TRUE)) && work > threshold
}

# The name of the trait a plot method is asked for (a name or a position
# among `traits`), or an error naming it.
trait_name <- function(traits, trait) {
  name <- if (is.character(trait)) trait else traits[trait]
  if (length(name) != 1L || is.na(name) || !name %in% traits) {
    tw_stop("trait '", trait, "' is not among the traits of this result.")
  }
  name
}

# Peak memory, in bytes, that the exported functions let the compiled
# routines hold beyond their inputs.
memory_budget <- function(memory_mb = NULL) {
  if (is.null(memory_mb)) memory_mb <- getOption("tarnwick.memory_mb", 512)
  if (!is.numeric(memory_mb) || length(memory_mb) != 1L || !is.finite(memory_mb) || memory_mb <= 0) {
    tw_stop("memory_mb must be one positive number of MiB.")
  }
  memory_mb * 1048576
}
