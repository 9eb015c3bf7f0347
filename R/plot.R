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

# A continuous colour bar in the bottom margin: `palette` spread over
# `span`, ticks at round values inside it, and, when some clades have no
# value, a grey key for them beside the bar.
colour_bar <- function(palette, span, title, missing_colour = NULL, missing_label = "not computed") {
  usr <- graphics::par("usr")
  bottom <- graphics::grconvertY(usr[3], "user", "inches")
  at <- function(inches) graphics::grconvertY(bottom - inches, "inches", "user")
  y1 <- at(0.25)
  y0 <- at(0.4)
  x0 <- usr[1] + 0.3 * diff(usr[1:2])
  x1 <- usr[1] + 0.7 * diff(usr[1:2])
  cuts <- seq(x0, x1, length.out = length(palette) + 1L)
  graphics::rect(cuts[-length(cuts)], y0, cuts[-1L], y1, col = palette, border = NA, xpd = NA)
  graphics::rect(x0, y0, x1, y1, border = "grey30", xpd = NA)
  ticks <- pretty(span)
  ticks <- ticks[ticks >= span[1L] & ticks <= span[2L]]
  if (length(ticks) < 2L) ticks <- signif(span, 3)
  tx <- x0 + (ticks - span[1L]) / diff(span) * (x1 - x0)
  graphics::segments(tx, y0, tx, at(0.45), xpd = NA)
  graphics::text(tx, at(0.45), format(ticks), pos = 1, cex = 0.7, xpd = NA)
  graphics::text(x0, (y0 + y1) / 2, title, pos = 2, cex = 0.75, xpd = NA)
  if (!is.null(missing_colour)) {
    w <- 0.04 * diff(usr[1:2])
    graphics::rect(x1 + w, y0, x1 + 2 * w, y1, col = missing_colour, border = "grey30", xpd = NA)
    graphics::text(x1 + 2 * w, (y0 + y1) / 2, missing_label, pos = 4, cex = 0.7, xpd = NA)
  }
}
