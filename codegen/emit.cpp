#include "codegen/emit.hpp"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace wbm::codegen {

using trace::Node;
using trace::Op;

std::string literal(double v) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%.17g", v);
  std::string s(buf);
  if (s.find_first_of(".en") == std::string::npos) s += ".0";
  if (v < 0 || (v == 0 && std::signbit(v))) s = "(" + s + ")";
  return s;
}

namespace {

const char* function_name(Op op) {
  switch (op) {
    case Op::sqrt: return "sqrt";
    case Op::sin: return "sin";
    case Op::cos: return "cos";
    case Op::tanh: return "tanh";
    case Op::pow: return "pow";
    case Op::min: return "scalar_min";
    case Op::square: return "scalar_square";
    default: return nullptr;
  }
}

const char* infix(Op op) {
  switch (op) {
    case Op::add: return " + ";
    case Op::sub: return " - ";
    case Op::mul: return " * ";
    case Op::div: return " / ";
    default: return nullptr;
  }
}

class Emitter {
 public:
  Emitter(std::ostream& out, const trace::Graph& g) : out_(out), g_(g), emitted_(g.size(), false) {}

  std::string ref(int id) const {
    const Node& n = g_.node(id);
    if (n.op == Op::constant) return literal(n.value);
    return "v" + std::to_string(id);
  }

  // Emits id and everything it needs, operands first (iterative, since the
  // graph is deep).
  void demand(int root) {
    std::vector<std::pair<int, bool>> stack{{root, false}};
    while (!stack.empty()) {
      auto [id, expanded] = stack.back();
      stack.pop_back();
      if (emitted_[id] || g_.is_constant(id)) continue;
      const Node& n = g_.node(id);
      if (!expanded && n.op != Op::input) {
        stack.push_back({id, true});
        if (n.b >= 0) stack.push_back({n.b, false});
        if (n.a >= 0) stack.push_back({n.a, false});
        continue;
      }
      emit_node(id, n);
      emitted_[id] = true;
    }
  }

  EmitStats stats;

 private:
  void emit_node(int id, const Node& n) {
    ++stats.locals;
    out_ << "  const double v" << id << " = ";
    if (n.op == Op::input) {
      out_ << "x[" << n.input << "];\n";
      ++stats.inputs_read;
      return;
    }
    ++stats.operations;
    if (const char* op = infix(n.op)) {
      out_ << ref(n.a) << op << ref(n.b) << ";\n";
    } else if (n.op == Op::neg) {
      out_ << "-" << ref(n.a) << ";\n";
    } else if (n.op == Op::ge) {
      out_ << "(double)(" << ref(n.a) << " >= " << ref(n.b) << ");\n";
    } else if (const char* f = function_name(n.op)) {
      out_ << f << "(" << ref(n.a);
      if (n.b >= 0) out_ << ", " << ref(n.b);
      out_ << ");\n";
    } else {
      throw std::logic_error("emit: unknown operation");
    }
  }

  std::ostream& out_;
  const trace::Graph& g_;
  std::vector<bool> emitted_;
};

}  // namespace

EmitStats emit_function(std::ostream& out, const trace::Graph& g, const std::string& name, int n_inputs,
                        const std::vector<int>& stores) {
  out << "static const double " << name << "_zero_input[" << n_inputs << "];\n\n";
  out << "int " << name << "(const double** arg, double** res, long long* iw, double* w, int mem) {\n";
  out << "  const double* x = arg[0] ? arg[0] : " << name << "_zero_input;\n";
  out << "  double* r = res[0];\n";
  out << "  (void)iw;\n  (void)w;\n  (void)mem;\n";
  Emitter e(out, g);
  for (size_t k = 0; k < stores.size(); ++k) {
    e.demand(stores[k]);
    out << "  if (r) r[" << k << "] = " << e.ref(stores[k]) << ";\n";
  }
  out << "  return 0;\n}\n";
  return e.stats;
}

}  // namespace wbm::codegen
