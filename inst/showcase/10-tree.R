# Compile the tree once; every tree routine takes the compiled record.
check <- tw_call("tree_core_validate_cpp", tree$edge, tree$edge.length, length(tree$tip.label))
compiled <- tw_call("compile_tree_cpp", tree$edge, tree$edge.length, length(tree$tip.label))
cat("Tree: valid =", check$valid, "| tips", compiled$n_tip, "| internal nodes", compiled$n_node,
    "| binary", check$binary, "| root", compiled$root,
    "| height", format(max(compiled$root_distance), digits = 4), "\n\n")
