// Reads a compiled tree record (an R list) into the lambda tree, for every
// routine that takes one: element lookup by name, NULL counted as absent,
// and the alias names of the offsets and branch lengths.
#ifndef TARNWICK_LAMBDA_RECORD_R_H
#define TARNWICK_LAMBDA_RECORD_R_H

#include <Rcpp.h>

#include "lambda/tree_reader.h"

namespace tarnwick::lambda {

// Throws the reader's messages (std::runtime_error) for an invalid record.
LambdaTree read_lambda_tree_record(const Rcpp::List& record);

}  // namespace tarnwick::lambda

#endif
