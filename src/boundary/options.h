// Package options that routines read from R (calling thread only).
#ifndef TARNWICK_BOUNDARY_OPTIONS_H
#define TARNWICK_BOUNDARY_OPTIONS_H

namespace tarnwick::options {

// The fused-block memory budget of the K permutation kernels in bytes, from
// the option `tarnwick.k_block_memory_mb` (MiB; 64 MiB unless it is one
// finite positive number).
double k_block_budget_bytes();

}  // namespace tarnwick::options

#endif
