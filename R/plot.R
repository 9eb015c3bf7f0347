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

# Pie charts of state probabilities at points (one row of `probs` per
# point), `radius` in inches so they stay round whatever the scales of the
# axes. Slices too thin to see are left out and slices have no borders, so
# a state of probability near 0 leaves no stray radius line; one outline
# is drawn round each pie.
draw_pies <- function(x, y, probs, radius, colors) {
  usr <- graphics::par("usr")
  pin <- graphics::par("pin")
  rx <- radius * diff(usr[1:2]) / pin[1]
  ry <- radius * diff(usr[3:4]) / pin[2]
  circle <- seq(0, 2 * pi, length.out = 61)
  for (i in seq_along(x)) {
    p <- probs[i, ]
    if (!all(is.finite(p)) || sum(p) <= 0) next
    p <- p / sum(p)
    p[p < 0.005] <- 0
    ends <- 2 * pi * cumsum(p / sum(p))
    starts <- c(0, ends[-length(ends)])
    for (s in which(p > 0)) {
      t <- seq(starts[s], ends[s], length.out = max(2, ceiling(60 * p[s])))
      graphics::polygon(x[i] + c(0, rx * cos(t)), y[i] + c(0, ry * sin(t)), col = colors[s], border = NA)
    }
    if (radius >= 0.03) {
      graphics::lines(x[i] + rx * cos(circle), y[i] + ry * sin(circle), col = "grey20", lwd = 0.6)
    }
  }
}
