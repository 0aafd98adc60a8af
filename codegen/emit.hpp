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
  int inputs_read = 0;
};

// Writes `int name(const double** arg, double** res, long long* iw, double* w, int mem)`
// that reads the inputs through arg[0] (null: all +0.0), evaluates the nodes
// it needs in demand order and stores stores[k] to res[0][k] in ascending k,
// each store behind the null test of res[0].
EmitStats emit_function(std::ostream& out, const trace::Graph& g, const std::string& name, int n_inputs,
                        const std::vector<int>& stores);

// A double literal that parses back to exactly v.
std::string literal(double v);

}  // namespace wbm::codegen
