// Forward-mode differentiation of the model graph, one input column at a
// time. Tangent nodes go into the same hash-consed graph, so forward values
// and derivative factors are shared by every column.
#pragma once

#include <vector>

#include "codegen/graph.hpp"

namespace wbm::jacobian {

// Tangents of the nodes 0 .. forward_count-1 for the seed e_column: one node
// id per node (the zero constant where the node does not depend on the
// column). Only nodes that the column reaches are visited.
std::vector<int> column_tangents(trace::Graph& g, int forward_count, int column);

}  // namespace wbm::jacobian
