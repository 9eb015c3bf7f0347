# Clade heterogeneity: the crowns of 6 to 20 species chosen by the clade
# plan and cut out of the tree; Blomberg's K and Pagel's lambda of the two
# continuous traits in every crown (with three values of `mixed` removed, so
# the scan prunes each crown once per missing-data pattern); delta of
# diet_state per crown when the package's delta callbacks are present; and
# the tree map that assigns every edge to its crown.
if (exists("section")) section("Clade scan") else cat("Clade scan\n")
clade_record <- tw_call("compile_tree_cpp", tree$edge, tree$edge.length, length(tree$tip.label))
clade_plan <- tw_call("heterogeneity_plan_cpp", clade_record, tree$tip.label, NULL, 6L, 20L, Inf)
continuous <- cbind(body_size = traits$body_size, mixed = traits$mixed)
continuous[c(3, 17, 40), "mixed"] <- NA
k_scan <- tw_call("heterogeneity_scan_cpp", clade_plan, continuous, "K", 4L, FALSE, NULL, FALSE)
lambda_scan <- tw_call("heterogeneity_scan_cpp", clade_plan, continuous, "lambda", 4L, FALSE, NULL, TRUE)
has_delta <- exists(".heterogeneity_delta_batch", envir = asNamespace("tarnwick"), inherits = FALSE)
if (has_delta) {
  delta_scan <- tw_call("heterogeneity_scan_cpp", clade_plan, cbind(diet_state = traits$diet_state),
                        "Delta", 4L, FALSE, tarnwick::delta_control(sim = 4000L, burn = 200L, thin = 4L),
                        FALSE)
}
cat(sprintf("%d crowns of %s species (%d of %d species covered, overlap %s)\n",
            length(clade_plan$nodes), paste(clade_plan$n_tip, collapse = "/"), sum(clade_plan$covered),
            length(tree$tip.label), clade_plan$overlap))
pair <- function(scan, c, t) {
  r <- (c - 1) * 2 + t
  if (scan$status[r] == "ok") sprintf("%6.3f", scan$estimate[r]) else sprintf("%6s", "-")
}
cat(sprintf("%5s %5s %8s %8s %8s %8s %8s%s\n", "node", "tips", "K_body", "K_mixed", "lam_body", "P_body",
            "n_mixed", if (has_delta) "      delta" else ""))
for (c in seq_along(clade_plan$nodes)) {
  cat(sprintf("%5d %5d %8s %8s %8s %8.3f %8d%s\n", clade_plan$nodes[c], clade_plan$n_tip[c],
              pair(k_scan, c, 1), pair(k_scan, c, 2), pair(lambda_scan, c, 1),
              lambda_scan$P_signal[(c - 1) * 2 + 1], k_scan$n_obs[(c - 1) * 2 + 2],
              if (has_delta) {
                if (delta_scan$status[c] == "ok") sprintf(" %9.3f", delta_scan$estimate[c])
                else sprintf(" %9s", delta_scan$status[c])
              } else ""))
}
clade_map <- tw_call("heterogeneity_tree_map_cpp", clade_record, clade_plan$nodes, unlist(clade_plan$tips),
                     c(0L, cumsum(clade_plan$n_tip)))
owned <- table(factor(clade_map$edge_owner, levels = 0:length(clade_plan$nodes)))
cat("edges per crown on the tree map (0 = outside every crown):",
    paste(names(owned), owned, sep = ":", collapse = " "), "\n")
