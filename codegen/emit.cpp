#include "codegen/emit.hpp"

#include <algorithm>
#include <array>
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
    case Op::add:
    case Op::vadd: return " + ";
    case Op::sub:
    case Op::vsub: return " - ";
    case Op::mul:
    case Op::vscale: return " * ";
    case Op::div:
    case Op::vdivide: return " / ";
    default: return nullptr;
  }
}

// Code with vector nodes takes the lane type and its fused and
// lane-selecting forms from their header.
constexpr const char* kLanesHeader = "#include \"codegen/wbm_lanes.h\"\n";
static_assert(trace::kLanes == 4, "the forms of the lanes header are written for four lanes");

class Emitter {
 public:
  Emitter(std::ostream& out, const trace::Graph& g) : out_(out), g_(g), emitted_(g.size(), false), local_(g.size(), -1) {}

  std::string ref(int id) const {
    const Node& n = g_.node(id);
    if (n.op == Op::constant) return literal(n.value);
    if (n.op == Op::vconstant) {
      std::string s = "((wbm_lanes){";
      for (int j = 0; j < trace::kLanes; ++j) s += (j ? ", " : "") + literal(g_.lanes(id)[j].value);
      return s + "})";
    }
    if (local_[id] < 0) throw std::logic_error("emit: a value is read before it is computed");
    return "v" + std::to_string(local_[id]);
  }

  // Emits id and everything it needs, operands first (iterative, since the
  // graph is deep).
  void demand(int root) {
    std::vector<std::pair<int, bool>> stack{{root, false}};
    while (!stack.empty()) {
      auto [id, expanded] = stack.back();
      stack.pop_back();
      if (ready(id)) continue;
      const Node& n = g_.node(id);
      if (!expanded && n.op != Op::input) {
        stack.push_back({id, true});
        const std::vector<int> reads = operands(n);
        for (auto it = reads.rbegin(); it != reads.rend(); ++it) stack.push_back({*it, false});
        continue;
      }
      emit_node(id, n);
      emitted_[id] = true;
      events_.push_back({id, operands(n)});
      if (++since_boundary_ >= kBlockLength) block_boundary();
    }
  }

  // Emits the scalar nodes that root needs, through its vector operands
  // but not the vector nodes themselves. Done for every store before the
  // vectors, the forward values and derivative factors run as one scalar
  // stretch; each group's vectors then read them from where they are kept,
  // instead of the two kinds interleaving and crowding the registers.
  void demand_scalars(int root) {
    if (passed_.empty()) passed_.assign(g_.size(), false);
    std::vector<int> stack{root};
    while (!stack.empty()) {
      const int id = stack.back();
      stack.pop_back();
      if (passed_[id]) continue;
      passed_[id] = true;
      if (!g_.is_vector(id)) {
        demand(id);
        continue;
      }
      for (int operand : operands(g_.node(id))) stack.push_back(operand);
    }
  }

  bool ready(int id) const { return emitted_[id] || g_.is_constant(id) || g_.node(id).op == Op::vconstant; }

  // Stores o0/jac element k behind the null test of the output pointer.
  // Between two opaque points the compiler tests the pointer once.
  void store(size_t k, const Store& s) {
    out_ << "  if (r) r[" << k << "] = " << ref(s.id);
    if (s.lane >= 0) out_ << "[" << s.lane << "]";
    out_ << ";\n";
    if (++stores_since_opaque_ >= kStoresPerTest) opaque_output_pointer();
    events_.push_back({-1, {s.id}});
  }

  // Live bytes over the emitted statements, each value live from its
  // definition to its last use.
  long peak_live_bytes() const {
    std::vector<int> last_use(g_.size(), -1);
    for (size_t p = 0; p < events_.size(); ++p)
      for (int id : events_[p].reads) last_use[id] = static_cast<int>(p);
    std::vector<long> change(events_.size() + 1, 0);
    for (size_t p = 0; p < events_.size(); ++p) {
      const int id = events_[p].defines;
      if (id < 0 || last_use[id] < 0) continue;
      const long bytes = g_.is_vector(id) ? 8 * trace::kLanes : 8;
      change[p] += bytes;
      change[last_use[id]] -= bytes;
    }
    long live = 0, peak = 0;
    for (long c : change) peak = std::max(peak, live += c);
    return peak;
  }

  // For every lane of every vector node, the inputs whose non-finite
  // values may change all the stored values that the lane reaches.
  void restrict_changes(const std::vector<Store>& stores) {
    may_change_.assign(g_.size(), {});
    for (auto& lanes : may_change_) lanes.fill(trace::kAllInputs);
    for (const Store& s : stores)
      if (s.lane >= 0) may_change_[s.id][s.lane] = trace::common_inputs(may_change_[s.id][s.lane], s.may_change);
    for (int id = g_.size() - 1; id >= 0; --id) {
      if (!g_.is_vector(id)) continue;
      const Node& n = g_.node(id);
      for (int operand : {n.a, n.b, n.c})
        if (operand >= 0 && g_.is_vector(operand))
          for (int j = 0; j < trace::kLanes; ++j)
            may_change_[operand][j] = trace::common_inputs(may_change_[operand][j], may_change_[id][j]);
    }
  }

  EmitStats stats;
  bool vector_code = false;  // uses wbm_lanes

 private:
  static bool calls_library(Op op) { return op == Op::sin || op == Op::cos || op == Op::tanh || op == Op::pow; }

  // The nodes that the emitted form of n reads.
  std::vector<int> operands(const Node& n) const {
    std::vector<int> reads;
    for (int operand : {n.a, n.b, n.c})
      if (operand >= 0) reads.push_back(operand);
    return reads;
  }

  // The known zero lanes of vector u, as a bit mask.
  unsigned zero_lanes(int u) const {
    unsigned m = 0;
    for (int j = 0; j < trace::kLanes; ++j)
      if (g_.lanes(u)[j].kind == trace::LaneKind::zero) m |= 1u << j;
    return m;
  }

  // The lanes of mask where vector `other` holds something: there a zero
  // turned NaN at run time (0 * inf in a product with a non-finite factor)
  // would reach a column whose tangent does not depend on that factor.
  std::vector<bool> against(unsigned mask, int other) const {
    std::vector<bool> lanes(trace::kLanes, false);
    const unsigned occupied = ~zero_lanes(other);
    for (int j = 0; j < trace::kLanes; ++j) lanes[j] = ((mask & occupied) >> j) & 1;
    return lanes;
  }

  // The known zero lanes of vector v that a product with a non-finite
  // factor can have turned into NaN, as a bit mask. Literal zeros, and
  // zeros that only ever met finite constants, stay zeros.
  unsigned may_hold_nan(int v) {
    if (dirty_.empty()) dirty_.assign(g_.size(), -1);
    if (dirty_[v] >= 0) return static_cast<unsigned>(dirty_[v]);
    const Node& n = g_.node(v);
    unsigned d = 0;
    switch (n.op) {
      case Op::vscale:
      case Op::vdivide: d = may_hold_nan(n.a) | product_spoils(v, n); break;
      case Op::vfma:
      case Op::vfnma:
        d = (may_hold_nan(n.a) | may_hold_nan(n.c) | product_spoils(v, n)) & zero_lanes(n.a) & zero_lanes(n.c);
        break;
      case Op::vadd:
      case Op::vsub: d = (may_hold_nan(n.a) | may_hold_nan(n.b)) & zero_lanes(n.a) & zero_lanes(n.b); break;
      case Op::vneg: d = may_hold_nan(n.a); break;
      default: d = 0; break;  // vector constants
    }
    dirty_[v] = static_cast<int>(d);
    return d;
  }

  // The zero lanes of a product's vector operand that a varying factor can
  // turn into NaN (a constant factor is finite), where that NaN could reach
  // a stored value that the factor's inputs must leave as it is. A factor
  // is taken to be non-finite only through extreme values of the inputs it
  // reads: the model divides by nothing that finite inputs make zero.
  unsigned product_spoils(int id, const Node& n) const {
    if (g_.is_constant(n.b)) return 0u;
    unsigned m = 0;
    for (int j = 0; j < trace::kLanes; ++j)
      if (!trace::no_inputs(trace::inputs_outside(g_.depends(n.b), may_change_[id][j]))) m |= 1u << j;
    return zero_lanes(n.a) & m;
  }

  static bool any(const std::vector<bool>& lanes) { return std::find(lanes.begin(), lanes.end(), true) != lanes.end(); }

  // An operand with the given lanes set to zero (one bitwise and).
  std::string cleaned(int v, const std::vector<bool>& lanes) const {
    if (!any(lanes)) return ref(v);
    std::string s = "WBM_CLEAR(" + ref(v);
    for (bool clear : lanes) s += clear ? ", 1" : ", 0";
    return s + ")";
  }

  // The right-hand side of a vector operation that combines two vectors.
  std::string combined(int id, const Node& n) {
    if (n.op == Op::vadd || n.op == Op::vsub)
      return cleaned(n.a, against(may_hold_nan(n.a), n.b)) + infix(n.op) + cleaned(n.b, against(may_hold_nan(n.b), n.a));
    // x * s + c: where x is zero the lane is c's, whatever the product gave.
    const bool named = !g_.is_constant(n.b);
    const std::vector<bool> keep = against(may_hold_nan(n.a) | product_spoils(id, n), n.c);
    const std::string form = std::string(n.op == Op::vfma ? "WBM_FMA" : "WBM_FNMA") + (named ? "_OF" : "");
    const std::string operands = ref(n.a) + ", " + ref(n.b) + ", " + cleaned(n.c, against(may_hold_nan(n.c), n.a));
    if (!any(keep)) return form + "(" + operands + ")";
    std::string s = form + "_KEEP(" + operands;
    for (bool k : keep) s += k ? ", 1" : ", 0";
    return s + ")";
  }

  void emit_node(int id, const Node& n) {
    // Locals are numbered in the order they are emitted, not by node, so
    // that two generators that emit the same program emit the same text.
    local_[id] = stats.locals++;
    if (vector_code && calls_library(n.op)) out_ << "  WBM_CLEAN_UPPER();\n";
    out_ << (g_.is_vector(id) ? "  const wbm_lanes v" : "  const double v") << local_[id] << " = ";
    if (n.op == Op::input) {
      out_ << "x[" << n.input << "];\n";
      ++stats.inputs_read;
      return;
    }
    ++stats.operations;
    if (g_.is_vector(id)) ++stats.vector_operations;
    if (n.op == Op::vadd || n.op == Op::vsub || n.op == Op::vfma || n.op == Op::vfnma) {
      out_ << combined(id, n) << ";\n";
    } else if (n.op == Op::vscale && !g_.is_constant(n.b)) {
      out_ << "WBM_SCALE_OF(" << ref(n.a) << ", " << ref(n.b) << ");\n";
    } else if (const char* op = infix(n.op)) {
      out_ << ref(n.a) << op << ref(n.b) << ";\n";
    } else if (n.op == Op::neg || n.op == Op::vneg) {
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
  // point, so the null test after it stays a real branch. Otherwise it
  // merges the whole routine into one basic block, whose register
  // allocation takes time that grows with the square of its length.
  void opaque_output_pointer() {
    out_ << "  __asm__(\"\" : \"+r\"(r));\n";
    since_boundary_ = 0;
    stores_since_opaque_ = 0;
  }

  // A branch in a long stretch without stores, for the same reason.
  void block_boundary() {
    out_ << "  if (r) __asm__ volatile(\"\");\n";
    opaque_output_pointer();
  }

  static constexpr int kBlockLength = 1000;
  static constexpr int kStoresPerTest = 16;
  int stores_since_opaque_ = 0;
  std::ostream& out_;
  const trace::Graph& g_;
  std::vector<bool> emitted_;
  std::vector<int> local_;  // number of the local that holds each node, -1 until emitted
  std::vector<int> dirty_;     // may_hold_nan per node, -1 until known
  std::vector<bool> passed_;  // visited by demand_scalars
  std::vector<std::array<trace::Graph::InputSet, trace::kLanes>> may_change_;
  struct Event {
    int defines;             // node emitted, or -1 for a store
    std::vector<int> reads;  // nodes read
  };
  std::vector<Event> events_;
  int since_boundary_ = 0;
};

}  // namespace

EmitStats emit_function(std::ostream& out, const trace::Graph& g, const std::string& name, int n_inputs,
                        const std::vector<Store>& stores, const std::vector<size_t>& order) {
  if (!order.empty() && order.size() != stores.size()) throw std::logic_error("emit: store order of the wrong size");
  Emitter e(out, g);
  for (const Store& s : stores) e.vector_code = e.vector_code || s.lane >= 0;
  if (e.vector_code) e.restrict_changes(stores);
  if (e.vector_code) out << kLanesHeader << "\n";
  out << "static const double " << name << "_zero_input[" << n_inputs << "];\n\n";
  out << "int " << name << "(const double** arg, double** res, long long* iw, double* w, int mem) {\n";
  // Through volatile pointers each input element is read exactly once and
  // the stores reach memory in the emitted order: otherwise the compiler
  // may read an input again instead of keeping its value, and reorder
  // stores to different elements.
  out << "  const volatile double* x = arg[0] ? arg[0] : " << name << "_zero_input;\n";
  out << "  volatile double* r = res[0];\n";
  out << "  (void)iw;\n  (void)w;\n  (void)mem;\n";
  if (e.vector_code)
    for (const Store& s : stores) e.demand_scalars(s.id);
  // The values are computed in `order`; each is stored in ascending index
  // order as soon as it and every value before it are ready.
  size_t next = 0;
  for (size_t n = 0; n < stores.size(); ++n) {
    e.demand(stores[order.empty() ? n : order.at(n)].id);
    for (; next < stores.size() && e.ready(stores[next].id); ++next) e.store(next, stores[next]);
  }
  if (next != stores.size()) throw std::logic_error("emit: the order leaves values uncomputed");
  if (e.vector_code) out << "  WBM_CLEAN_UPPER();\n";
  out << "  return 0;\n}\n";
  e.stats.peak_live_bytes = e.peak_live_bytes();
  return e.stats;
}


}  // namespace wbm::codegen
