// Build-time proof of the derivative identities: the Jacobian entries as
// stored (formed with the model's identities and local maps) are evaluated in
// double at a few states and compared with the same entries formed by the
// chain rule through every operation, with no identity at all.
#pragma once

#include <string>
#include <vector>

#include "codegen/emit.hpp"
#include "codegen/graph.hpp"
#include "interface/sparsity_rule.hpp"

namespace wbm::jacobian {

struct ProofState {
  std::string name;
  std::vector<double> inputs;  // one value per model input
};

// What the proof's messages call things.
struct ProofNames {
  std::string configuration;
  std::vector<std::string> rows, columns;  // outputs and inputs of the function
};

// Where the largest ratio |stored - plain| / row scale was seen.
struct ProofResult {
  double largest_ratio = 0.0;
  long long entry = -1;  // stored index, -1: no ratio above zero
  int state = -1;
};

// The model's graph g (forward nodes 0 .. forward_count-1, outputs[r] the
// node of output r) and jac_stores[k], the stored Jacobian entry k of the
// compressed-column pattern. At every state, entry k in row r must satisfy
//   |stored - plain| <= bound * scale_r,
// scale_r the largest |plain entry| of row r there (at least the smallest
// normal double: a row that is exactly zero by the plain chain rule must be
// zero as stored, up to subnormal noise). Throws std::runtime_error naming
// the configuration, the entry, its row and column, the state and both
// values where an entry is beyond the bound or not finite. g is left as it
// is: the plain tangents are formed in a copy.
ProofResult prove_identities(const trace::Graph& g, int forward_count, const std::vector<int>& outputs,
                             const std::vector<codegen::Store>& jac_stores, const SparsityPattern& pattern,
                             const std::vector<ProofState>& states, const ProofNames& names, double bound);

}  // namespace wbm::jacobian
