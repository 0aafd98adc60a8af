// Forward-mode differentiation of the model graph. Tangent nodes go into the
// same hash-consed graph, so forward values and derivative factors are
// shared by every column.
#pragma once

#include <array>
#include <vector>

#include "codegen/graph.hpp"

namespace wbm::jacobian {

// Which of the model's derivative identities a sweep uses.
enum class Rules {
  none,        // the chain rule through every operation
  accepted,    // the rules that read no input their node does not depend on
  identities,  // every identity of the model (rules and refused identities)
};

// Tangents of the nodes 0 .. forward_count-1 for the seed e_column: one node
// id per node (the zero constant where the node does not depend on the
// column). Only nodes that the column reaches are visited.
std::vector<int> column_tangents(trace::Graph& g, int forward_count, int column, Rules rules = Rules::accepted);

// Gives the outputs of every local map of g a rule made of their local
// derivatives: d output_i = sum over j of (d output_i / d input_j) d input_j,
// the factors computed once as forward nodes. Call before the sweeps; the
// first forward_count nodes are the model's.
void attach_local_derivatives(trace::Graph& g, int forward_count);

// Input columns whose tangents are carried side by side, one per lane of a
// vector value; -1 marks an unused lane.
using ColumnGroup = std::array<int, trace::kLanes>;

// The same tangents for the columns of a group at once: one vector node per
// node (the zero vector where no column of the group reaches it). Lane j
// holds the tangent for column group[j].
std::vector<int> group_tangents(trace::Graph& g, int forward_count, const ColumnGroup& group,
                                Rules rules = Rules::accepted);

// The model inputs that a node reads, through its operands and the forward
// values it uses: a non-finite input can reach the node only if it is among
// them. Remembers what it has worked out.
class InputReads {
 public:
  explicit InputReads(const trace::Graph& g);
  const trace::Graph::InputSet& operator()(int node);

 private:
  const trace::Graph& g_;
  std::vector<bool> known_;
  std::vector<trace::Graph::InputSet> reads_;
};

// Node `root` rebuilt with the model inputs in `zeroed` replaced by zero,
// folding as it goes. Where a quantity does not depend on those inputs at
// all, neither do its derivatives: the rebuilt tangent is the same
// derivative, but cannot read the zeroed inputs. This takes the model's
// identities to hold, with finite factors, at zero in those inputs (its
// divisors are bounded away from zero).
int with_inputs_zeroed(trace::Graph& g, int root, const trace::Graph::InputSet& zeroed,
                       InputReads& reads);

// Groups every column once, putting together columns that reach much the
// same part of the graph, so that few lanes compute structural zeros.
// reached[c][i] tells whether column c reaches node i of g.
std::vector<ColumnGroup> group_columns(const trace::Graph& g, const std::vector<std::vector<bool>>& reached);

}  // namespace wbm::jacobian
