#' @references Borges, R., Machado, J. P., Gomes, C., Rocha, A. P. and Antunes, A.
#'   (2019) Measuring phylogenetic signal between categorical traits and
#'   phylogenies. *Bioinformatics* 35, 1862-1869. \doi{10.1093/bioinformatics/bty800}
