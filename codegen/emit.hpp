// Emits straight-line C for a list of graph nodes to be stored in order.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "codegen/graph.hpp"

namespace wbm::codegen {

struct EmitStats {
  int locals = 0;      // one per emitted operation or input read
  int operations = 0;  // arithmetic operations and function calls
  int vector_operations = 0;  // of those, operations on vector values
  int inputs_read = 0;
  // Most bytes of values live at once if the code ran in the emitted order:
  // a guide to the frame the compiler will need.
  long peak_live_bytes = 0;
};

// One stored value: a scalar node, or one lane of a vector node. A
// non-finite value of an input outside `may_change` must leave the stored
// value as it is (all inputs: no such constraint).
struct Store {
  int id;
  int lane = -1;
  trace::Graph::InputSet may_change = trace::kAllInputs;
};

// Writes `int name(const double** arg, double** res, long long* iw, double* w, int mem)`
// that reads the inputs through arg[0] (null: all +0.0), evaluates the nodes
// it needs in demand order and stores stores[k] to res[0][k], each store
// behind the null test of res[0]. The values are computed in `order`
// (empty: ascending k) and stored in ascending k, each as soon as it and
// all before it are ready. Where a store reads a lane, the output first
// includes the header of the vector type wbm_lanes and its forms.
EmitStats emit_function(std::ostream& out, const trace::Graph& g, const std::string& name, int n_inputs,
                        const std::vector<Store>& stores, const std::vector<size_t>& order = {});


// A double literal that parses back to exactly v.
std::string literal(double v);

}  // namespace wbm::codegen
