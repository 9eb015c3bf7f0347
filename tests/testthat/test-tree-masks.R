group_masks <- function(present) tw_call("group_na_masks_cpp", present)

# Keys name masks: one per group, and the same mask gets the same key in any
# matrix of the same height.
expect_keys_name_masks <- function(out, present, info = NULL) {
  expect_length(out$key, out$n_group)
  expect_false(anyDuplicated(out$key) > 0, info = info)
  for (g in seq_len(out$n_group)) {
    alone <- group_masks(present[, out$columns[[g]][1], drop = FALSE])
    expect_identical(alone$key, out$key[g], info = info)
  }
}

test_that("grouping agrees with a plain R reference for every storage", {
  set.seed(42)
  shapes <- list(c(1, 7), c(5, 30), c(63, 20), c(64, 25), c(65, 25), c(130, 40), c(200, 1))
  for (shape in shapes) {
    present <- random_presence(shape[1], shape[2], n_pattern = 4)
    present[, 1] <- 0L  # a column with no present rows
    info <- paste(shape, collapse = "x")
    ref <- ref_mask_groups(present)
    as_double <- present + 0
    as_logical <- present == 1L
    out <- group_masks(present)
    expect_identical(out[names(ref)], ref, info = info)
    expect_identical(out$n_word, as.integer((shape[1] + 63) %/% 64), info = info)
    expect_keys_name_masks(out, present, info)
    expect_identical(group_masks(as_double), out)
    expect_identical(group_masks(as_logical), out)
  }
})

test_that("small cases: first-appearance order, word boundaries, signed zero, empty shapes", {
  # patterns A, B, A: the group number is fixed by the first column
  aba <- matrix(c(1, 0, 1, 0, 1, 1, 1, 0, 1), 3)
  out <- group_masks(aba)
  expect_identical(out$group_id, c(1L, 2L, 1L))
  expect_identical(out$columns, list(c(1L, 3L), 2L))
  expect_identical(out$keep, list(c(1L, 3L), 2:3))
  # The key format of the routine's documentation: rows 1 and 3 of 3 are word 5.
  expect_identical(out$key[1], "n=3;0000000000000005")

  # Columns that differ only in the 65th row, the first of a second word,
  # are different groups; the same rows in a taller matrix get another key.
  boundary <- cbind(rep(TRUE, 65), c(rep(TRUE, 64), FALSE), rep(TRUE, 65))
  b <- group_masks(boundary)
  expect_identical(b$group_id, c(1L, 2L, 1L))
  expect_identical(b$keep, list(1:65, 1:64))
  expect_false(identical(group_masks(boundary[1:64, 2, drop = FALSE])$key, b$key[2]))
  last <- group_masks(matrix(c(rep(FALSE, 64), TRUE), 65, 1))
  expect_identical(last$keep, list(65L))
  expect_match(last$key, "^n=65;[0-9a-f]{16}:[0-9a-f]{16}$")

  # negative zero is absent; logical values are read as written
  expect_identical(group_masks(matrix(c(-0, 1), 2))$keep, list(2L))

  no_rows <- group_masks(matrix(integer(0), 0, 3))
  expect_identical(no_rows[c("group_id", "columns", "keep", "n_keep", "n_group")],
                   list(group_id = rep(1L, 3), columns = list(1:3), keep = list(integer(0)), n_keep = 0L,
                        n_group = 1L))
  expect_length(no_rows$key, 1L)

  no_cols <- group_masks(matrix(logical(0), 70, 0))
  expect_identical(no_cols[c("group_id", "columns", "keep", "count", "n_keep", "key", "n_group")],
                   list(group_id = integer(0), columns = list(), keep = list(), count = integer(0),
                        n_keep = integer(0), key = character(0), n_group = 0L))
})

test_that("invalid input fails with the message of the first bad cell", {
  not_matrix <- "present must be a logical or numeric matrix."
  not_2d <- "present must be a matrix with two dimensions."
  na <- "present contains NA; presence masks must be complete."
  non_finite <- "present contains NA/non-finite values; presence masks must be complete."
  not_binary <- "numeric presence masks must contain only 0 and 1."
  cases <- list(
    list(data.frame(a = 1:2), not_matrix),
    list(matrix("1", 2, 2), not_matrix),
    list(NULL, not_matrix),
    list(list(1, 0), not_matrix),
    list(sum, not_matrix),
    list(matrix(1 + 0i, 1, 1), not_matrix),
    list(c(1, 0, 1), not_2d),
    list(factor(c("a", "b")), not_2d),
    list(array(1L, c(2, 2, 2)), not_2d),
    list(matrix(c(TRUE, NA), 2), na),
    list(matrix(c(1L, NA), 2), na),
    list(matrix(c(1, NA), 2), non_finite),
    list(matrix(c(NaN, 1), 2), non_finite),
    list(matrix(c(1, -Inf), 2), non_finite),
    list(matrix(c(0, 0.5), 2), not_binary),
    list(matrix(c(2, 1), 2), not_binary),
    list(matrix(c(2L, 1L), 2), not_binary),
    list(matrix(c(-1L, 1L), 2), not_binary),
    # column-major order, not row order, decides which bad cell is reported
    list(matrix(c(1, NA, 2, 1), 2, byrow = TRUE), not_binary),
    list(matrix(c(1, 2, NA, 1), 2, byrow = TRUE), non_finite),
    list(matrix(c(1L, 3L, NA, 1L), 2), not_binary),
    # a bad cell after many valid columns still stops the call
    list(cbind(matrix(1L, 3, 50), c(1L, 1L, NA)), na))
  for (case in cases) {
    expect_error(group_masks(case[[1]]), case[[2]], fixed = TRUE, info = case[[2]])
  }
})
