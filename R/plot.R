# Drawing helpers shared by the plot methods: the histogram of a simulated
# null with the observed value, on an axis that covers both, and the pie
# charts of ancestral states.

# Histogram of `null` with a vertical line at `observed` (or, with `line`
# named differently, any reference value). The axis runs over pretty values
# that cover the line and every bar, so the line never falls off the axis.
plot_null <- function(null, observed, xlab, main, line = "observed", breaks = 30, ...) {
  null <- null[is.finite(null)]
  span <- range(c(null, observed), finite = TRUE)
  cuts <- pretty(span, breaks)
  ticks <- pretty(span)
  graphics::hist(null, breaks = cuts, col = "grey85", border = "white", xlim = range(c(cuts, ticks)),
                 xlab = xlab, main = main, xaxt = "n", ...)
  graphics::axis(1, at = ticks)
  graphics::abline(v = observed, col = "firebrick", lwd = 2)
  # The legend goes to the side away from the bulk of the null.
  side <- if (length(null) && stats::median(null) > mean(range(cuts))) "topleft" else "topright"
  graphics::legend(side, legend = line, col = "firebrick", lwd = 2, bty = "n", cex = 0.85)
}
