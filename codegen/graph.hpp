// Expression graph of the model: hash-consed nodes with exact constant
// folding, and the traced scalar whose arithmetic records into it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <unordered_map>
#include <vector>

#include "jacobian/tangent_rules.hpp"

namespace wbm::trace {

enum class Op : std::uint8_t {
  constant,
  input,
  add,
  sub,
  mul,
  div,
  neg,
  sqrt,
  sin,
  cos,
  tanh,
  pow,
  min,     // scalar_min(a, b)
  square,  // scalar_square(a)
  ge,      // 1.0 when a >= b, else 0.0 (also for NaN operands)
  tangent_variable,  // has a tangent by rule, no value: never emitted
  // Vector values: the tangents of up to kLanes input columns side by side.
  vconstant,  // lane values in the graph's table of vector constants
  vadd,       // vector a + vector b
  vsub,       // vector a - vector b
  vneg,       // -vector a
  vscale,     // vector a * scalar b
  vdivide,    // vector a / scalar b
  vfma,       // vector a * scalar b + vector c, rounded once
  vfnma,      // vector c - vector a * scalar b, rounded once
};

// A scalar operation on doubles as the generated code evaluates it (b unused
// by unary operations).
double fold(Op op, double a, double b);

inline constexpr int kLanes = 4;

// What is known at generation time of one lane of a vector value.
enum class LaneKind : std::uint8_t { zero, constant, variable };
struct Lane {
  LaneKind kind = LaneKind::zero;
  double value = 0.0;  // for constant lanes (never +-0.0: those are zero lanes)
};
using Lanes = std::array<Lane, kLanes>;

struct Node {
  Op op;
  int a = -1, b = -1;  // operands
  int c = -1;          // third operand of the fused operations
  double value = 0.0;  // constants
  int input = -1;      // input index
};

// Nodes are numbered in creation order, which is a topological order:
// every node's operands have smaller numbers.
class Graph {
 public:
  Graph();

  int constant(double v);
  int input(int index);
  int unary(Op op, int a);
  int binary(Op op, int a, int b);

  // Derivative identities: the tangent of a node, for every input column,
  // as a sum of coefficients (forward nodes) times tangents of earlier nodes.
  struct RuleTerm {
    int coefficient, source;
    bool negate;
  };
  int tangent_variable();
  // The model inputs a node's value reads, as a bit set (empty for vectors).
  using InputSet = std::array<std::uint64_t, 2>;
  const InputSet& depends(int node) const { return depends_[node]; }
  // Keeps the first rule of a node. Constants, nodes that have a rule or an
  // identity already, and nodes not younger than a source of the rule take
  // none; nodes that do not depend on every input that the rule's terms read
  // keep it as an identity only: through the terms a non-finite input would
  // reach a tangent that does not depend on it. Each such case is counted
  // by kind; a rule for an input, or one that reads the tangent of a value
  // formed after its node, is an error (std::logic_error).
  void set_tangent_rule(int node, std::vector<RuleTerm> terms);
  enum class Refusal : std::uint8_t {
    on_constant,         // the node is a constant
    repeated,            // the node has the same rule or identity already
    differing,           // the node has another rule or identity already
    variable_after_node, // a source is a tangent variable made after the node
    source_is_node,      // a source is the node itself
    foreign_inputs,      // kept as an identity: reads inputs the node does not depend on
  };
  static constexpr int kRefusalKinds = 6;
  static const char* describe(Refusal r);
  int refused(Refusal r) const { return refusals_[static_cast<int>(r)]; }
  const std::vector<RuleTerm>* tangent_rule(int node) const {
    auto it = rules_.find(node);
    return it == rules_.end() ? nullptr : &it->second;
  }
  // The rule of a node, or else the identity it was refused for reading
  // inputs the node does not depend on. Such an identity still holds: it
  // may form derivative factors whose own rule passes the test.
  const std::vector<RuleTerm>* identity(int node) const {
    if (const std::vector<RuleTerm>* rule = tangent_rule(node)) return rule;
    auto it = refused_.find(node);
    return it == refused_.end() ? nullptr : &it->second;
  }
  // Nodes (outputs) that depend on the rest of the graph only through a few
  // earlier nodes (inputs); the differentiator gives the outputs rules made
  // of their local derivatives.
  // With `through`, the tangent of input k is that of through[k] (a
  // tangent the model forms more cheaply); nodes in `held` stop the walk
  // back from the outputs and take no term; extra[o] are further terms of
  // output o.
  struct LocalMap {
    std::vector<int> outputs, inputs;
    std::vector<int> through, held;
    std::vector<std::vector<RuleTerm>> extra;
  };
  void add_local_map(LocalMap m) { local_maps_.push_back(std::move(m)); }
  const std::vector<LocalMap>& local_maps() const { return local_maps_; }

  // Vector values. Each lane is known to be zero, a constant or variable;
  // operations fold lane by lane, and a vector whose lanes are all known is
  // a constant. At run time a zero lane holds a zero of either sign, or a
  // NaN where a non-finite factor multiplied it; the emitted code clears it
  // wherever it meets a lane that is not zero.
  int vconstant(const std::array<double, kLanes>& lanes);
  int vector_op(Op op, int a, int b = -1);
  // a * s + c (vfma) or c - a * s (vfnma), with vectors a, c and scalar s.
  int fused_op(Op op, int a, int s, int c);
  bool is_vector(int id) const { return nodes_[id].op >= Op::vconstant; }
  const Lanes& lanes(int id) const { return lanes_[id]; }
  bool is_zero_vector(int id) const { return id == zero_vector_; }
  int zero_vector() const { return zero_vector_; }

  const Node& node(int id) const { return nodes_[id]; }
  int size() const { return static_cast<int>(nodes_.size()); }
  bool is_constant(int id) const { return nodes_[id].op == Op::constant; }
  // True for the constants +0.0 and -0.0.
  bool is_zero(int id) const { return is_constant(id) && nodes_[id].value == 0.0; }
  bool is_constant_value(int id, double v) const { return is_constant(id) && nodes_[id].value == v; }
  int zero() const { return zero_; }
  int one() const { return one_; }

 private:
  struct Key {
    Op op;
    int a, b;
    std::uint64_t bits;
    bool operator==(const Key& o) const { return op == o.op && a == o.a && b == o.b && bits == o.bits; }
  };
  struct KeyHash {
    size_t operator()(const Key& k) const;
  };
  int intern(const Node& n, const Key& k);

  int from_lanes(const Lanes& lanes);

  std::vector<Node> nodes_;
  std::unordered_map<int, std::vector<RuleTerm>> rules_;
  std::vector<LocalMap> local_maps_;
  std::unordered_map<int, std::vector<RuleTerm>> refused_;
  std::array<int, kRefusalKinds> refusals_{};
  // Inputs each node depends on, and those its tangent reads (the same but
  // for nodes with a rule).
  std::vector<InputSet> depends_, tangent_reads_;
  int variables_ = 0;
  std::vector<Lanes> lanes_;  // per node; meaningful for vector nodes
  std::unordered_map<Key, int, KeyHash> index_;
  std::map<std::array<std::uint64_t, kLanes>, int> vector_constants_;
  int zero_ = -1, one_ = -1, zero_vector_ = -1;
};

// Sets of model inputs.
inline constexpr Graph::InputSet kAllInputs = {~std::uint64_t{0}, ~std::uint64_t{0}};
inline Graph::InputSet inputs_outside(const Graph::InputSet& a, const Graph::InputSet& b) {
  return {a[0] & ~b[0], a[1] & ~b[1]};
}
inline Graph::InputSet common_inputs(const Graph::InputSet& a, const Graph::InputSet& b) {
  return {a[0] & b[0], a[1] & b[1]};
}
inline Graph::InputSet either_inputs(const Graph::InputSet& a, const Graph::InputSet& b) {
  return {a[0] | b[0], a[1] | b[1]};
}
inline bool no_inputs(const Graph::InputSet& a) { return (a[0] | a[1]) == 0; }

// The graph that traced arithmetic records into (one per thread).
Graph& current_graph();
// Starts a new, empty graph for this thread.
void reset_current_graph();

// A traced scalar: a node of the current graph.
class Expr {
 public:
  Expr() : id_(current_graph().zero()) {}
  Expr(double v) : id_(current_graph().constant(v)) {}  // NOLINT: constants convert implicitly
  static Expr node(int id) {
    Expr e;
    e.id_ = id;
    return e;
  }
  int id() const { return id_; }

 private:
  int id_;
};

Expr operator+(const Expr& a, const Expr& b);
Expr operator-(const Expr& a, const Expr& b);
Expr operator*(const Expr& a, const Expr& b);
Expr operator/(const Expr& a, const Expr& b);
Expr operator-(const Expr& a);
Expr sqrt(const Expr& a);
Expr sin(const Expr& a);
Expr cos(const Expr& a);
Expr tanh(const Expr& a);
Expr pow(const Expr& a, const Expr& b);
Expr scalar_min(const Expr& a, const Expr& b);
Expr scalar_square(const Expr& a);

// Comparisons of traced values give a traced 0.0/1.0, never a bool, so an
// accidental `if` on a traced value does not compile.
Expr operator>=(const Expr& a, const Expr& b);

}  // namespace wbm::trace

namespace wbm {

// Traced scalars record the model's derivative identities in their graph.
template <>
struct TangentRules<trace::Expr> {
  static constexpr bool recorded = true;
  static trace::Expr variable() { return trace::Expr::node(trace::current_graph().tangent_variable()); }
  static void rule(const trace::Expr& node, const std::vector<TangentTerm<trace::Expr>>& terms) {
    std::vector<trace::Graph::RuleTerm> t;
    for (const TangentTerm<trace::Expr>& term : terms)
      t.push_back({term.coefficient.id(), term.source.id(), term.negate});
    trace::current_graph().set_tangent_rule(node.id(), std::move(t));
  }
  static void local_map(const std::vector<trace::Expr>& outputs, const std::vector<trace::Expr>& inputs) {
    local_map(outputs, inputs, {}, {}, {});
  }
  static void local_map(const std::vector<trace::Expr>& outputs, const std::vector<trace::Expr>& inputs,
                        const std::vector<trace::Expr>& through, const std::vector<trace::Expr>& held,
                        const std::vector<std::vector<TangentTerm<trace::Expr>>>& extra) {
    trace::Graph::LocalMap m;
    for (const trace::Expr& e : outputs) m.outputs.push_back(e.id());
    for (const trace::Expr& e : inputs) m.inputs.push_back(e.id());
    for (const trace::Expr& e : through) m.through.push_back(e.id());
    for (const trace::Expr& e : held) m.held.push_back(e.id());
    for (const std::vector<TangentTerm<trace::Expr>>& terms : extra) {
      m.extra.emplace_back();
      for (const TangentTerm<trace::Expr>& t : terms)
        m.extra.back().push_back({t.coefficient.id(), t.source.id(), t.negate});
    }
    trace::current_graph().add_local_map(std::move(m));
  }
};

}  // namespace wbm
