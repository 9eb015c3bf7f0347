# The tree the traits are measured on.
section("The tree")
cat(sprintf("%d species, %s, %s; root-to-tip height %.3f\n", length(tree$tip.label),
            if (ape::is.binary(tree)) "fully bifurcating" else "with polytomies",
            if (ape::is.ultrametric(tree)) "ultrametric" else "not ultrametric",
            max(ape::node.depth.edgelength(tree))))
cat("traits:", paste(setdiff(names(traits), "species"), collapse = ", "), "\n")
