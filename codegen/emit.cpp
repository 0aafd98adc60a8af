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
      if (++since_boundary_ >= kBlockLength) block_boundary();
    }
  }

  // Stores o0/jac element k behind the null test of the output pointer.
  void store(size_t k, int id) {
    out_ << "  if (r) r[" << k << "] = " << ref(id) << ";\n";
    opaque_output_pointer();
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

  // The compiler may not assume the output pointer unchanged across this
  // point, so every null test stays a real branch. Otherwise it merges the
  // whole routine into one basic block, whose register allocation takes
  // time that grows with the square of its length.
  void opaque_output_pointer() {
    out_ << "  __asm__(\"\" : \"+r\"(r));\n";
    since_boundary_ = 0;
  }

  // A branch in a long stretch without stores, for the same reason.
  void block_boundary() {
    out_ << "  if (r) __asm__ volatile(\"\");\n";
    opaque_output_pointer();
  }

  static constexpr int kBlockLength = 1000;
  std::ostream& out_;
  const trace::Graph& g_;
  std::vector<bool> emitted_;
  int since_boundary_ = 0;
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
    e.store(k, stores[k]);
  }
  out << "  return 0;\n}\n";
  return e.stats;
}

}  // namespace wbm::codegen
