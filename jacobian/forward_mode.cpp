#include "jacobian/forward_mode.hpp"

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <unordered_map>
#include <utility>

namespace wbm::jacobian {

using trace::Graph;
using trace::Node;
using trace::Op;

namespace {

// Tangent arithmetic of one column: tangents are scalar nodes.
struct ScalarTangents {
  Graph& g;
  int zero() const { return g.zero(); }
  bool is_zero(int t) const { return g.is_zero(t); }
  int add(int t, int u) { return g.binary(Op::add, t, u); }
  int sub(int t, int u) { return g.binary(Op::sub, t, u); }
  int neg(int t) { return g.unary(Op::neg, t); }
  int scale(int t, int factor) { return g.binary(Op::mul, t, factor); }
  int divide(int t, int divisor) { return g.binary(Op::div, t, divisor); }
  int fma(int t, int factor, int u) { return add(scale(t, factor), u); }
  int fnma(int t, int factor, int u) { return sub(u, scale(t, factor)); }
};

// Tangent arithmetic of a group of columns: tangents are vector nodes.
struct LaneTangents {
  Graph& g;
  int zero() const { return g.zero_vector(); }
  bool is_zero(int t) const { return g.is_zero_vector(t); }
  int add(int t, int u) { return g.vector_op(Op::vadd, t, u); }
  int sub(int t, int u) { return g.vector_op(Op::vsub, t, u); }
  int neg(int t) { return g.vector_op(Op::vneg, t); }
  int scale(int t, int factor) { return g.vector_op(Op::vscale, t, factor); }
  int divide(int t, int divisor) { return g.vector_op(Op::vdivide, t, divisor); }
  // t * factor + u and u - t * factor, rounded once.
  int fma(int t, int factor, int u) { return g.fused_op(Op::vfma, t, factor, u); }
  int fnma(int t, int factor, int u) { return g.fused_op(Op::vfnma, t, factor, u); }
};

// The derivative rule of one operation. `self` is the forward node, da and db
// the tangents of its operands (either may be zero, not both). Every rule is
// linear in the tangents, with factors built from forward values only. A sum
// of two terms adds the first product to the second in one fused step; the
// choice depends only on the rule, so a column's tangent is the same whatever
// columns share its vector.
template <class Tangents>
int tangent_of(Graph& g, Tangents& t, int self, const Node& n, int da, int db) {
  auto mul = [&](int x, int y) { return g.binary(Op::mul, x, y); };
  auto div = [&](int x, int y) { return g.binary(Op::div, x, y); };
  switch (n.op) {
    case Op::add: return t.add(da, db);
    case Op::sub: return t.sub(da, db);
    case Op::mul: return t.fma(da, n.b, t.scale(db, n.a));
    case Op::div:
      // A constant divisor is a multiplication by its folded reciprocal.
      if (g.is_constant(n.b)) return t.scale(da, g.constant(1.0 / g.node(n.b).value));
      // du / v - ((u / v) / v) dv, with u / v the forward quotient itself.
      return t.fnma(db, div(self, n.b), t.divide(da, n.b));
    case Op::neg: return t.neg(da);
    case Op::sqrt: return t.divide(da, g.binary(Op::add, self, self));
    case Op::sin: return t.scale(da, g.unary(Op::cos, n.a));
    case Op::cos: return t.scale(da, g.unary(Op::neg, g.unary(Op::sin, n.a)));
    case Op::tanh:
      // Slope from the rounded forward value: exactly 0 where tanh saturates.
      return t.scale(da, g.binary(Op::sub, g.one(), g.unary(Op::square, self)));
    case Op::square: return t.scale(da, g.binary(Op::add, n.a, n.a));
    case Op::pow: {
      if (!g.is_constant_value(n.b, 1.5) || !t.is_zero(db))
        throw std::logic_error("pow is differentiated only as b^1.5 with a constant exponent");
      return t.scale(da, mul(g.constant(1.5), g.unary(Op::sqrt, n.a)));
    }
    case Op::min: {
      // Slope of the first operand where it is kept or tied (b >= a), of the
      // second otherwise; a NaN comparison gives 0.0 for the first.
      const int m = g.binary(Op::ge, n.b, n.a);
      int r = t.scale(da, m);
      if (!t.is_zero(db)) r = t.fma(db, g.binary(Op::sub, g.one(), m), r);
      return r;
    }
    case Op::ge: return t.zero();
    default: break;
  }
  throw std::logic_error("tangent_of: not a differentiable operation");
}

// Carries the seeds through the forward nodes in creation (topological)
// order. seed(i, n) gives the tangent of a seeded node, or -1; nodes that
// visit(i) refuses keep a zero tangent. `rules` chooses the identities that
// stand in for the derivatives of operations.
template <class Tangents, class Seed, class Visit>
std::vector<int> sweep(Graph& g, Tangents t, int forward_count, Seed seed, Visit visit, Rules rules) {
  std::vector<int> tangent(forward_count, t.zero());
  for (int i = 0; i < forward_count; ++i) {
    if (!visit(i)) continue;
    const Node n = g.node(i);  // copy: the graph grows while we work
    if (const int s = seed(i, n); s >= 0) {
      tangent[i] = s;
      continue;
    }
    if (n.op == Op::input) continue;
    if (n.op == Op::constant) continue;
    const std::vector<Graph::RuleTerm>* rule = rules == Rules::identities ? g.identity(i)
                                               : rules == Rules::accepted ? g.tangent_rule(i)
                                                                          : nullptr;
    if (rule) {
      // An identity of the model stands for the derivative of the operation.
      int sum = t.zero();
      for (const Graph::RuleTerm& term : *rule) {
        const int source = tangent[term.source];
        if (t.is_zero(source)) continue;
        sum = term.negate ? t.fnma(source, term.coefficient, sum) : t.fma(source, term.coefficient, sum);
      }
      tangent[i] = sum;
      continue;
    }
    if (n.op == Op::tangent_variable) continue;  // no rule: no tangent
    const int da = n.a >= 0 ? tangent[n.a] : t.zero();
    const int db = n.b >= 0 ? tangent[n.b] : t.zero();
    if (t.is_zero(da) && t.is_zero(db)) continue;
    tangent[i] = tangent_of(g, t, i, n, da, db);
  }
  return tangent;
}

// The nodes each column reaches, as bit sets.
using ReachSets = std::vector<std::vector<std::uint64_t>>;

ReachSets reach_sets(const std::vector<std::vector<bool>>& reached) {
  ReachSets bits(reached.size());
  for (size_t c = 0; c < reached.size(); ++c) {
    bits[c].assign((reached[c].size() + 63) / 64, 0);
    for (size_t i = 0; i < reached[c].size(); ++i)
      if (reached[c][i]) bits[c][i / 64] |= std::uint64_t{1} << (i % 64);
  }
  return bits;
}

// Estimated vector operations of a group's sweep: per reached node, one per
// operand that carries a tangent, none where a sum only passes one on.
class SweepCost {
 public:
  SweepCost(const Graph& g, const ReachSets& reach, int node_count) : reach_(reach) {
    for (int i = 0; i < node_count; ++i) nodes_.push_back(g.node(i));
  }

  long operator()(const ColumnGroup& group) const {
    std::vector<std::uint64_t> u(reach_.empty() ? 0 : reach_[0].size(), 0);
    for (int c : group)
      if (c >= 0)
        for (size_t w = 0; w < u.size(); ++w) u[w] |= reach_[c][w];
    auto has = [&](int id) { return id >= 0 && ((u[id / 64] >> (id % 64)) & 1); };
    long ops = 0;
    for (size_t i = 0; i < nodes_.size(); ++i) {
      if (!has(static_cast<int>(i))) continue;
      const Node& n = nodes_[i];
      const int varying = has(n.a) + has(n.b);
      const bool sum = n.op == Op::add || n.op == Op::sub;
      ops += sum ? varying - 1 : varying;
    }
    return ops;
  }

 private:
  const ReachSets& reach_;
  std::vector<Node> nodes_;
};

// Swaps columns, or a column and an unused lane, between two groups while
// that lowers the estimated cost of the two sweeps.
void improve_by_swaps(const SweepCost& cost, std::vector<ColumnGroup>& groups) {
  std::vector<long> group_cost;
  for (const ColumnGroup& group : groups) group_cost.push_back(cost(group));
  for (bool improved = true; improved;) {
    improved = false;
    for (size_t a = 0; a < groups.size(); ++a)
      for (size_t b = a + 1; b < groups.size(); ++b)
        for (int i = 0; i < trace::kLanes; ++i)
          for (int j = 0; j < trace::kLanes; ++j) {
            if (groups[a][i] < 0 && groups[b][j] < 0) continue;
            std::swap(groups[a][i], groups[b][j]);
            const long ca = cost(groups[a]), cb = cost(groups[b]);
            if (ca + cb < group_cost[a] + group_cost[b]) {
              group_cost[a] = ca;
              group_cost[b] = cb;
              improved = true;
            } else {
              std::swap(groups[a][i], groups[b][j]);
            }
          }
  }
}

}  // namespace

std::vector<int> column_tangents(Graph& g, int forward_count, int column, Rules rules) {
  return sweep(
      g, ScalarTangents{g}, forward_count,
      [&](int, const Node& n) {
        if (n.op != Op::input) return -1;
        return n.input == column ? g.one() : g.zero();
      },
      [](int) { return true; }, rules);
}

std::vector<int> group_tangents(Graph& g, int forward_count, const ColumnGroup& group, Rules rules) {
  return sweep(
      g, LaneTangents{g}, forward_count,
      [&](int, const Node& n) {
        if (n.op != Op::input) return -1;
        std::array<double, trace::kLanes> seed{};
        for (int j = 0; j < trace::kLanes; ++j) seed[j] = group[j] == n.input ? 1.0 : 0.0;
        return g.vconstant(seed);
      },
      [](int) { return true; }, rules);
}

InputReads::InputReads(const Graph& g) : g_(g) {}

const Graph::InputSet& InputReads::operator()(int root) {
  if (static_cast<int>(known_.size()) < g_.size()) known_.resize(g_.size()), reads_.resize(g_.size());
  std::vector<int> stack{root};
  while (!stack.empty()) {
    const int id = stack.back();
    if (known_[id]) {
      stack.pop_back();
      continue;
    }
    if (!g_.is_vector(id)) {
      reads_[id] = g_.depends(id);
      known_[id] = true;
      stack.pop_back();
      continue;
    }
    const Node& n = g_.node(id);
    bool ready = true;
    for (int operand : {n.a, n.b, n.c})
      if (operand >= 0 && !known_[operand]) ready = false, stack.push_back(operand);
    if (!ready) continue;
    Graph::InputSet r{};
    for (int operand : {n.a, n.b, n.c})
      if (operand >= 0) r = trace::either_inputs(r, reads_[operand]);
    reads_[id] = r;
    known_[id] = true;
    stack.pop_back();
  }
  return reads_[root];
}

namespace {

// The nodes whose tangents carry those of m's inputs to its outputs: from
// the outputs back to the inputs, through the sources of a node's identity
// where it has one and through its operands otherwise. Throws where this
// meets an input of the model: then the outputs depend on more than m's
// inputs.
std::vector<bool> local_cone(const Graph& g, const Graph::LocalMap& m, const std::vector<int>& inputs) {
  std::vector<bool> cone(g.size(), false), stop(g.size(), false);
  for (int in : inputs) stop[in] = true;
  for (int h : m.held) stop[h] = true;
  std::vector<int> stack(m.outputs.begin(), m.outputs.end());
  while (!stack.empty()) {
    const int id = stack.back();
    stack.pop_back();
    if (cone[id] || stop[id]) continue;
    cone[id] = true;
    const Node& n = g.node(id);
    if (n.op == Op::input) throw std::logic_error("a local map's outputs depend on more than its inputs");
    if (const std::vector<Graph::RuleTerm>* rule = g.identity(id)) {
      for (const Graph::RuleTerm& term : *rule) stack.push_back(term.source);
    } else {
      for (int operand : {n.a, n.b})
        if (operand >= 0) stack.push_back(operand);
    }
  }
  return cone;
}

}  // namespace

void attach_local_derivatives(Graph& g, int forward_count) {
  // All factors first: a rule attached early would stand in for the
  // derivatives that the later maps' factors are made of.
  std::vector<std::pair<int, std::vector<Graph::RuleTerm>>> rules;  // output, its terms
  for (const Graph::LocalMap& m : g.local_maps()) {
    if ((!m.through.empty() && m.through.size() != m.inputs.size()) ||
        (!m.extra.empty() && m.extra.size() != m.outputs.size()))
      throw std::logic_error("a local map's tangent sources or extra terms do not match its inputs or outputs");
    // A constant input has no tangent (one taken through another node may
    // have), and an input named twice is one input.
    std::vector<int> inputs, through;
    for (size_t k = 0; k < m.inputs.size(); ++k) {
      const int in = m.inputs[k];
      const int source = m.through.empty() ? in : m.through[k];
      if (g.is_constant(source) || std::find(inputs.begin(), inputs.end(), in) != inputs.end()) continue;
      inputs.push_back(in);
      through.push_back(source);
    }
    const std::vector<bool> cone = local_cone(g, m, inputs);
    std::vector<std::vector<Graph::RuleTerm>> terms(m.outputs.size());
    for (size_t k = 0; k < inputs.size(); ++k) {
      const int in = inputs[k];
      // Partial derivatives: the other inputs held fixed, even where one
      // input is formed from another.
      const std::vector<int> tangent = sweep(
          g, ScalarTangents{g}, forward_count, [&](int i, const Node&) { return i == in ? g.one() : -1; },
          [&](int i) { return cone[i] || i == in; }, Rules::identities);
      for (size_t o = 0; o < m.outputs.size(); ++o) terms[o].push_back({tangent[m.outputs[o]], through[k], false});
    }
    for (size_t o = 0; o < m.extra.size(); ++o) terms[o].insert(terms[o].end(), m.extra[o].begin(), m.extra[o].end());
    for (size_t o = 0; o < m.outputs.size(); ++o) rules.emplace_back(m.outputs[o], std::move(terms[o]));
  }
  for (auto& [out, terms] : rules) g.set_tangent_rule(out, std::move(terms));
}

int with_inputs_zeroed(Graph& g, int root, const Graph::InputSet& zeroed, InputReads& reads) {
  std::unordered_map<int, int> done;
  auto touched = [&](int id) { return !trace::no_inputs(trace::common_inputs(reads(id), zeroed)); };
  std::vector<int> stack{root};
  while (!stack.empty()) {
    const int id = stack.back();
    if (done.count(id)) {
      stack.pop_back();
      continue;
    }
    const Node n = g.node(id);
    if (!touched(id)) {
      done[id] = id;
      stack.pop_back();
      continue;
    }
    if (n.op == Op::input) {
      done[id] = g.zero();
      stack.pop_back();
      continue;
    }
    bool ready = true;
    for (int operand : {n.a, n.b, n.c})
      if (operand >= 0 && !done.count(operand)) ready = false, stack.push_back(operand);
    if (!ready) continue;
    auto arg = [&](int operand) { return operand >= 0 ? done[operand] : -1; };
    int rebuilt;
    switch (n.op) {
      case Op::vfma:
      case Op::vfnma: rebuilt = g.fused_op(n.op, arg(n.a), arg(n.b), arg(n.c)); break;
      case Op::vadd:
      case Op::vsub:
      case Op::vneg:
      case Op::vscale:
      case Op::vdivide: rebuilt = g.vector_op(n.op, arg(n.a), arg(n.b)); break;
      default: rebuilt = n.b >= 0 ? g.binary(n.op, arg(n.a), arg(n.b)) : g.unary(n.op, arg(n.a)); break;
    }
    done[id] = rebuilt;
    stack.pop_back();
  }
  return done[root];
}

std::vector<ColumnGroup> group_columns(const Graph& g, const std::vector<std::vector<bool>>& reached) {
  const int n = static_cast<int>(reached.size());
  const ReachSets reach = reach_sets(reached);
  const size_t words = reach.empty() ? 0 : reach[0].size();
  auto count = [&](const std::vector<std::uint64_t>& set, const std::vector<std::uint64_t>& with, bool inside) {
    long k = 0;
    for (size_t w = 0; w < words; ++w) k += __builtin_popcountll(set[w] & (inside ? with[w] : ~with[w]));
    return k;
  };
  const std::vector<std::uint64_t> none(words, 0);
  std::vector<int> order(n);
  std::vector<long> size(n);
  for (int c = 0; c < n; ++c) order[c] = c, size[c] = count(reach[c], none, false);
  // Widest reach first; each group then takes the columns that share the
  // most nodes with what the group already reaches.
  std::stable_sort(order.begin(), order.end(), [&](int x, int y) { return size[x] > size[y]; });
  std::vector<bool> taken(n, false);
  std::vector<ColumnGroup> groups;
  for (int first : order) {
    if (taken[first]) continue;
    ColumnGroup group;
    group.fill(-1);
    group[0] = first;
    taken[first] = true;
    std::vector<std::uint64_t> group_reach = reach[first];
    for (int lane = 1; lane < trace::kLanes; ++lane) {
      // The column sharing most with the group: it would cost the most
      // anywhere else. Ties go to the one adding fewer nodes.
      int best = -1;
      long best_shared = 0, best_added = 0;
      for (int c : order) {
        if (taken[c]) continue;
        const long shared = count(reach[c], group_reach, true), added = count(reach[c], group_reach, false);
        if (best < 0 || shared > best_shared || (shared == best_shared && added < best_added))
          best = c, best_shared = shared, best_added = added;
      }
      if (best < 0) break;
      group[lane] = best;
      taken[best] = true;
      for (size_t w = 0; w < words; ++w) group_reach[w] |= reach[best][w];
    }
    groups.push_back(group);
  }
  improve_by_swaps(SweepCost(g, reach, reached.empty() ? 0 : static_cast<int>(reached[0].size())), groups);
  for (ColumnGroup& group : groups)
    std::sort(group.begin(), group.end(), [](int x, int y) { return (x < 0 ? 1 << 30 : x) < (y < 0 ? 1 << 30 : y); });
  return groups;
}

}  // namespace wbm::jacobian
