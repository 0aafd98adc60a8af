/*
 * Records model formulas as a graph in which equal expressions share one node. Each operation
 * first tries to fold constants and drop neutral terms, and what is left goes to intern, which
 * returns the node already filed under the same key or appends a new one. Operands exist before
 * the node that uses them, so ids grow from operands to users. nodes_, lanes_, depends_ and
 * tangent_reads_ are indexed by node id and must grow together. The Expr operators at the end feed
 * the current thread's graph, so ordinary arithmetic on Expr values builds it.
 */
#include "codegen/graph.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

#include "model/scalar_ops.h"

namespace wbm::trace {
namespace {

// Bit patterns serve as keys for constants because comparison by value would merge 0.0 with -0.0.
std::uint64_t bits_of(double v) {
  std::uint64_t b;
  std::memcpy(&b, &v, sizeof b);
  return b;
}

// Decides which operand pairs binary may sort by id. min is not among them, so min(a, b) and
// min(b, a) stay two nodes.
bool commutative(Op op) { return op == Op::add || op == Op::mul; }

}  // namespace

// Folding evaluates exactly what the generated code would evaluate at run time.
double fold(Op op, double a, double b) {
  switch (op) {
    case Op::add: return a + b;
    case Op::sub: return a - b;
    case Op::mul: return a * b;
    case Op::div: return a / b;
    case Op::neg: return -a;
    case Op::sqrt: return std::sqrt(a);
    case Op::sin: return std::sin(a);
    case Op::cos: return std::cos(a);
    case Op::tanh: return std::tanh(a);
    case Op::pow: return std::pow(a, b);
    // The leading :: selects the functions on double from scalar_ops.h; this namespace has its own
    // scalar_min and scalar_square, which take Expr and would hide them.
    case Op::min: return ::scalar_min(a, b);
    case Op::square: return ::scalar_square(a);
    case Op::ge: return a >= b ? 1.0 : 0.0;
    default: break;
  }
  throw std::logic_error("fold: not a scalar operation");
}

size_t Graph::KeyHash::operator()(const Key& k) const {
  size_t h = static_cast<size_t>(k.op);
  h = h * 1000003u ^ static_cast<size_t>(k.a);
  h = h * 1000003u ^ static_cast<size_t>(k.b);
  // Doubles such as 1.0 and 2.0 differ only in their top bits. The shift mixes those into lower
  // positions so that such constants spread over the hash table.
  h = h * 1000003u ^ static_cast<size_t>(k.bits ^ (k.bits >> 29));
  return h;
}

// These shared nodes are made first because the simplifications in binary and vector_op return
// zero_ and zero_vector_ whenever a product vanishes.
Graph::Graph() {
  zero_ = constant(0.0);
  one_ = constant(1.0);
  zero_vector_ = vconstant({});
}

// Callers simplify before they come here, since a key once filed keeps its node. For a vector
// result the caller fills in lanes_ afterwards, as the entry appended here is only a default one.
int Graph::intern(const Node& n, const Key& k) {
  auto it = index_.find(k);
  if (it != index_.end()) return it->second;
  const int id = static_cast<int>(nodes_.size());
  nodes_.push_back(n);
  lanes_.emplace_back();
  InputSet d{};
  if (n.op == Op::input) {
    // The set is two 64-bit words, one bit per input: input 70 sets bit 6 of word 1, and index 128
    // would need a third word.
    if (n.input >= 128) throw std::logic_error("more inputs than the dependency sets hold");
    d[n.input / 64] |= std::uint64_t{1} << (n.input % 64);
  }
  // Operand c is not looked at because only fused vector nodes have one, and vector nodes keep
  // empty dependency sets.
  for (int operand : {n.a, n.b})
    if (operand >= 0 && !is_vector(id))
      d = either_inputs(d, depends_[operand]);
  depends_.push_back(d);
  tangent_reads_.push_back(d);
  index_.emplace(k, id);
  return id;
}

// The running number makes every key new, so two tangent variables are never merged. The node
// starts with an empty dependency set, which its rule fills in later.
int Graph::tangent_variable() {
  Node n{Op::tangent_variable};
  n.input = variables_++;
  return intern(n, Key{Op::tangent_variable, n.input, -1, 0});
}

const char* Graph::describe(Refusal r) {
  switch (r) {
    case Refusal::on_constant: return "on a constant";
    case Refusal::repeated: return "repeating the node's rule";
    case Refusal::differing: return "differing from the node's rule";
    case Refusal::variable_after_node: return "with a tangent variable made after the node as a source";
    case Refusal::source_is_node: return "with the node itself as a source";
    case Refusal::foreign_inputs: return "reading foreign inputs (kept as identities)";
  }
  return "?";
}

// States the tangent of a node as a sum of terms, each a coefficient times the tangent of a
// source. Misuse by the model throws; a rule that merely cannot be applied is counted by its
// reason and the node keeps its ordinary derivative. Checks run from the node itself to its terms
// and last to the inputs they read.
void Graph::set_tangent_rule(int node, std::vector<RuleTerm> terms) {
  auto fail = [&](const std::string& what) {
    throw std::logic_error("tangent rule of node " + std::to_string(node) + ": " + what);
  };
  auto scalar_node = [&](int id) { return id >= 0 && id < size() && !is_vector(id); };
  if (!scalar_node(node)) fail("not a scalar node of the graph");
  for (const RuleTerm& t : terms)
    if (!scalar_node(t.coefficient) || !scalar_node(t.source)) fail("a term is not made of scalar nodes");
  auto refuse = [&](Refusal r) { ++refusals_[static_cast<int>(r)]; };
  const Op op = nodes_[node].op;
  // An input's tangent is its seed: a rule for one is a mistake of the model.
  if (op == Op::input) fail("the node is a model input");
  // A component folded to a constant (such as a rotated zero vector): it
  // has no tangent, whatever the rule states.
  if (op == Op::constant) return refuse(Refusal::on_constant);
  // If every term drops out, the empty list is still filed as a rule, which is not the same as
  // having none.
  std::vector<RuleTerm> kept;
  for (const RuleTerm& t : terms)
    if (!is_zero(t.coefficient) && !is_constant(t.source)) kept.push_back(t);  // no tangent
  const std::vector<RuleTerm>* first = identity(node);
  if (first) {
    // The node is shared, by hash-consing, with a quantity that has its
    // rule already: the same rule where the model forms one quantity twice,
    // another one where it describes it from another frame (the
    // angular velocity of a body whose joint is held at zero, which is its
    // parent's). The first rule is kept.
    auto same = [](const RuleTerm& x, const RuleTerm& y) {
      return x.coefficient == y.coefficient && x.source == y.source && x.negate == y.negate;
    };
    // The comparison goes term by term in order, so the same terms listed in another order count
    // as differing.
    const bool repeated = first->size() == kept.size() && std::equal(kept.begin(), kept.end(), first->begin(), same);
    return refuse(repeated ? Refusal::repeated : Refusal::differing);
  }
  for (const RuleTerm& t : terms) {
    // The node coincides, by folding, with a value formed before the rule's
    // sources, or with a source itself: it keeps its ordinary derivative,
    // which is exact.
    if (t.source == node) return refuse(Refusal::source_is_node);
    // Ids follow the order of creation, so a larger id means a later value. Only a tangent
    // variable may come later without an error, and even then the rule is not used.
    if (t.source > node) {
      if (nodes_[t.source].op != Op::tangent_variable)
        fail("reads the tangent of node " + std::to_string(t.source) + ", a value formed after it");
      return refuse(Refusal::variable_after_node);
    }
  }
  // Collects the inputs that the tangent would read through its coefficients and, via
  // tangent_reads_, through the rules of its sources. If the node depends on inputs 1 and 2 and a
  // coefficient reads input 3, then 3 is foreign and the rule goes to refused_ instead of rules_.
  InputSet reads{};
  for (const RuleTerm& t : kept)
    reads = either_inputs(reads, either_inputs(depends_[t.coefficient], tangent_reads_[t.source]));
  if (op == Op::tangent_variable) {
    // A tangent variable has no formula of its own, so the rule defines what it depends on. intern
    // copies these sets when a node is made, so nodes built on the variable before this point do
    // not see the change.
    depends_[node] = reads;
  } else if (!no_inputs(inputs_outside(reads, depends_[node]))) {
    // Still an identity: it may form derivative factors whose own rule
    // passes the test, and entries rebuilt with those inputs zero.
    refused_.emplace(node, std::move(kept));
    return refuse(Refusal::foreign_inputs);
  }
  tangent_reads_[node] = reads;
  rules_.emplace(node, std::move(kept));
}

// Appends its node without intern, because four lane patterns do not fit in a Key. It therefore
// has to extend all the per-node arrays itself.
int Graph::vconstant(const std::array<double, kLanes>& values) {
  std::array<std::uint64_t, kLanes> key;
  Lanes lanes;
  for (int j = 0; j < kLanes; ++j) {
    if (!std::isfinite(values[j])) throw std::domain_error("non-finite constant in the model graph");
    const double v = values[j] == 0.0 ? 0.0 : values[j];  // zero lanes carry no sign
    key[j] = bits_of(v);
    lanes[j] = v == 0.0 ? Lane{} : Lane{LaneKind::constant, v};
  }
  auto it = vector_constants_.find(key);
  if (it != vector_constants_.end()) return it->second;
  const int id = static_cast<int>(nodes_.size());
  Node n{Op::vconstant};
  n.input = static_cast<int>(vector_constants_.size());
  nodes_.push_back(n);
  lanes_.push_back(lanes);
  depends_.emplace_back();
  tangent_reads_.emplace_back();
  vector_constants_.emplace(key, id);
  return id;
}

// Returns the constant vector when every lane is known, or -1 as soon as one lane varies, which
// tells the caller to make a real node.
int Graph::from_lanes(const Lanes& lanes) {
  std::array<double, kLanes> values{};
  for (int j = 0; j < kLanes; ++j) {
    if (lanes[j].kind == LaneKind::variable) return -1;
    values[j] = lanes[j].value;
  }
  return vconstant(values);
}

namespace {
// With p = 0.1, s = 10 and z = -1 the product rounds to 1 and the plain sum is 0, while fma gives
// about 5.6e-17, so that lane is not folded. The test means something only if the compiler does
// not fuse the right-hand side itself.
bool fused_equals_unfused(double p, double s, double z) { return std::fma(p, s, z) == p * s + z; }
}  // namespace

// Builds a * s + c for vfma and c - a * s for vfnma, with vectors a and c and a scalar s. Cases
// where a term or the factor is trivial are handed to vector_op, so its simplifications apply to
// them too.
int Graph::fused_op(Op op, int a, int s, int c) {
  if (!is_vector(a) || is_vector(s) || !is_vector(c) || (op != Op::vfma && op != Op::vfnma))
    throw std::logic_error("fused_op: operand kinds");
  const bool minus = op == Op::vfnma;
  if (is_zero_vector(a) || is_zero(s)) return c;
  if (is_zero_vector(c)) return vector_op(Op::vscale, a, minus ? unary(Op::neg, s) : s);
  if (is_constant_value(s, 1.0)) return minus ? vector_op(Op::vsub, c, a) : vector_op(Op::vadd, a, c);
  if (is_constant_value(s, -1.0)) return minus ? vector_op(Op::vadd, a, c) : vector_op(Op::vsub, c, a);
  // Moving the sign from the vector into the operation swaps the two fused forms: (-x) * s + c
  // becomes c - x * s.
  if (nodes_[a].op == Op::vneg) return fused_op(minus ? Op::vfma : Op::vfnma, nodes_[a].a, s, c);
  Lanes lanes;
  for (int j = 0; j < kLanes; ++j) {
    const Lane x = lanes_[a][j], z = lanes_[c][j];
    Lane& r = lanes[j];
    if (x.kind == LaneKind::zero) {
      r = z;
    } else if (x.kind == LaneKind::constant && is_constant(s) && z.kind != LaneKind::variable &&
               fused_equals_unfused(minus ? -x.value : x.value, nodes_[s].value, z.value)) {
      // Known only where rounding once or twice gives the same double: the
      // value then holds with and without fused multiply-add.
      r = {LaneKind::constant, std::fma(minus ? -x.value : x.value, nodes_[s].value, z.value)};
    } else {
      r = {LaneKind::variable};
    }
    // A lane that cancels, such as 2 * 3 + (-6), becomes a structural zero again, so later
    // operations can drop it.
    if (r.kind == LaneKind::constant && r.value == 0.0) r = Lane{};
  }
  if (const int folded = from_lanes(lanes); folded >= 0) return folded;
  Node n{op};
  n.a = a;
  n.b = s;
  n.c = c;
  // A Key has just two operand slots, so c travels in the bits field.
  const int id = intern(n, Key{op, a, s, static_cast<std::uint64_t>(c)});
  lanes_[id] = lanes;
  return id;
}

// b is a vector for vadd and vsub, a scalar for vscale and vdivide, and unused for vneg. Rewrites
// call vector_op again with a negation removed, so the simpler form gets the same treatment.
int Graph::vector_op(Op op, int a, int b) {
  const bool scalar_b = op == Op::vscale || op == Op::vdivide;
  if (!is_vector(a) || (op != Op::vneg && is_vector(b) == scalar_b))
    throw std::logic_error("vector_op: operand kinds");
  // Identities that drop a term, as for scalars.
  // A negation is folded into the operation that uses it: exact, as
  // -(x - y) = y - x and x + (-y) = x - y in floating point.
  auto negated = [&](int v) { return nodes_[v].op == Op::vneg ? nodes_[v].a : -1; };
  switch (op) {
    case Op::vadd:
      if (is_zero_vector(a)) return b;
      if (is_zero_vector(b)) return a;
      if (negated(b) >= 0) return vector_op(Op::vsub, a, negated(b));
      if (negated(a) >= 0) return vector_op(Op::vsub, b, negated(a));
      // Sorting by id gives a + b and b + a the same key and hence one node.
      if (a > b) std::swap(a, b);
      break;
    case Op::vsub:
      if (is_zero_vector(b)) return a;
      if (is_zero_vector(a)) return vector_op(Op::vneg, b);
      if (negated(b) >= 0) return vector_op(Op::vadd, a, negated(b));
      break;
    case Op::vneg:
      if (is_zero_vector(a)) return a;
      if (negated(a) >= 0) return negated(a);
      if (nodes_[a].op == Op::vsub) return vector_op(Op::vsub, nodes_[a].b, nodes_[a].a);
      break;
    case Op::vscale:
      if (is_zero_vector(a) || is_zero(b)) return zero_vector_;
      if (is_constant_value(b, 1.0)) return a;
      if (is_constant_value(b, -1.0)) return vector_op(Op::vneg, a);
      if (negated(a) >= 0) return vector_op(Op::vscale, negated(a), unary(Op::neg, b));
      break;
    case Op::vdivide:
      if (is_zero_vector(a)) return zero_vector_;
      if (is_constant_value(b, 1.0)) return a;
      if (negated(a) >= 0) return vector_op(Op::vdivide, negated(a), unary(Op::neg, b));
      break;
    default: throw std::logic_error("vector_op: not a vector operation");
  }
  // What each lane holds: zero lanes stay zero, known lanes fold exactly.
  Lanes lanes;
  const Lanes& la = lanes_[a];
  for (int j = 0; j < kLanes; ++j) {
    const Lane x = la[j];
    // A scalar operand acts alike on all four lanes: known if it is a constant, otherwise
    // variable.
    const Lane y = scalar_b ? (is_constant(b) ? Lane{LaneKind::constant, nodes_[b].value} : Lane{LaneKind::variable})
                 : op == Op::vneg ? Lane{}
                                  : lanes_[b][j];
    Lane& z = lanes[j];
    auto known = [](Lane l) { return l.kind != LaneKind::variable; };
    switch (op) {
      case Op::vadd:
      case Op::vsub:
        if (y.kind == LaneKind::zero) z = x;
        else if (x.kind == LaneKind::zero && op == Op::vadd) z = y;
        else if (known(x) && known(y))
          z = {LaneKind::constant, fold(op == Op::vadd ? Op::add : Op::sub, x.value, y.value)};
        else z = {LaneKind::variable};
        break;
      case Op::vneg:
        z = x.kind == LaneKind::constant ? Lane{LaneKind::constant, -x.value} : x;
        break;
      case Op::vscale:
      case Op::vdivide:
        // The lane counts as zero even for a varying factor. At run time 0 times infinity would
        // give NaN there, which is why the emitter tracks such lanes and clears them where it
        // matters.
        if (x.kind == LaneKind::zero) z = x;
        else if (known(x) && known(y)) z = {LaneKind::constant, fold(op == Op::vscale ? Op::mul : Op::div, x.value, y.value)};
        else z = {LaneKind::variable};
        break;
      default: break;
    }
    if (z.kind == LaneKind::constant && z.value == 0.0) z = Lane{};
  }
  if (const int folded = from_lanes(lanes); folded >= 0) return folded;
  Node n{op};
  n.a = a;
  n.b = b;
  const int id = intern(n, Key{op, a, b, 0});
  lanes_[id] = lanes;
  return id;
}

// Since folded results pass through here, a constant expression such as 1.0 / 0.0 stops generation
// with an exception instead of putting an infinity in the code.
int Graph::constant(double v) {
  if (!std::isfinite(v)) throw std::domain_error("non-finite constant in the model graph");
  Node n{Op::constant};
  n.value = v;
  return intern(n, Key{Op::constant, -1, -1, bits_of(v)});
}

int Graph::input(int index) {
  Node n{Op::input};
  n.input = index;
  return intern(n, Key{Op::input, index, -1, 0});
}

int Graph::unary(Op op, int a) {
  if (is_constant(a)) return constant(fold(op, nodes_[a].value, 0.0));
  if (op == Op::neg && nodes_[a].op == Op::neg) return nodes_[a].a;
  Node n{op};
  n.a = a;
  return intern(n, Key{op, a, -1, 0});
}

int Graph::binary(Op op, int a, int b) {
  const bool ca = is_constant(a), cb = is_constant(b);
  // This comes before the identities, so a constant 0 / 0 is evaluated and rejected as non-finite
  // rather than simplified to zero.
  if (ca && cb) return constant(fold(op, nodes_[a].value, nodes_[b].value));
  // Identities that drop a term; they keep structural zeros out of the
  // graph. No reassociation: the order of every sum and product is kept.
  switch (op) {
    case Op::add:
      if (is_zero(a)) return b;
      if (is_zero(b)) return a;
      break;
    case Op::sub:
      if (is_zero(b)) return a;
      if (is_zero(a)) return unary(Op::neg, b);
      break;
    case Op::mul:
      // The product vanishes whatever the other factor may be at run time, so x * 0 + y reduces to
      // y and x is not read for it.
      if (is_zero(a) || is_zero(b)) return zero_;
      if (is_constant_value(a, 1.0)) return b;
      if (is_constant_value(b, 1.0)) return a;
      if (is_constant_value(a, -1.0)) return unary(Op::neg, b);
      if (is_constant_value(b, -1.0)) return unary(Op::neg, a);
      break;
    case Op::div:
      if (is_zero(a)) return zero_;
      if (is_constant_value(b, 1.0)) return a;
      break;
    default: break;
  }
  if (commutative(op) && a > b) std::swap(a, b);
  Node n{op};
  n.a = a;
  n.b = b;
  return intern(n, Key{op, a, b, 0});
}

namespace {
// One graph per thread lets threads record models independently of each other.
thread_local std::unique_ptr<Graph> graph_of_thread;
}

Graph& current_graph() {
  if (!graph_of_thread) graph_of_thread = std::make_unique<Graph>();
  return *graph_of_thread;
}

// Destroys the old graph, so references to it dangle. Expr values made earlier must not be used
// afterwards, because their ids would name other nodes in the new graph.
void reset_current_graph() { graph_of_thread = std::make_unique<Graph>(); }

namespace {
Expr bin(Op op, const Expr& a, const Expr& b) { return Expr::node(current_graph().binary(op, a.id(), b.id())); }
Expr un(Op op, const Expr& a) { return Expr::node(current_graph().unary(op, a.id())); }
}  // namespace

Expr operator+(const Expr& a, const Expr& b) { return bin(Op::add, a, b); }
Expr operator-(const Expr& a, const Expr& b) { return bin(Op::sub, a, b); }
Expr operator*(const Expr& a, const Expr& b) { return bin(Op::mul, a, b); }
Expr operator/(const Expr& a, const Expr& b) { return bin(Op::div, a, b); }
Expr operator-(const Expr& a) { return un(Op::neg, a); }
Expr sqrt(const Expr& a) { return un(Op::sqrt, a); }
Expr sin(const Expr& a) { return un(Op::sin, a); }
Expr cos(const Expr& a) { return un(Op::cos, a); }
Expr tanh(const Expr& a) { return un(Op::tanh, a); }
Expr pow(const Expr& a, const Expr& b) { return bin(Op::pow, a, b); }
Expr scalar_min(const Expr& a, const Expr& b) { return bin(Op::min, a, b); }
Expr scalar_square(const Expr& a) { return un(Op::square, a); }
// Yields an Expr worth 1.0 or 0.0, not a bool, so a formula uses it as a factor and cannot branch
// on it.
Expr operator>=(const Expr& a, const Expr& b) { return bin(Op::ge, a, b); }

}  // namespace wbm::trace
