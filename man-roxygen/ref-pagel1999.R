#' @references Pagel, M. (1999) Inferring the historical patterns of biological
#'   evolution. *Nature* 401, 877-884. \doi{10.1038/44766}
