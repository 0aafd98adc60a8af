#include "jacobian/forward_mode.hpp"

#include <stdexcept>

namespace wbm::jacobian {

using trace::Graph;
using trace::Node;
using trace::Op;

namespace {

// The derivative rule of one operation. `self` is the forward node, da and db
// the tangents of its operands (either may be zero, not both).
int tangent_of(Graph& g, int self, const Node& n, int da, int db) {
  auto add = [&](int x, int y) { return g.binary(Op::add, x, y); };
  auto sub = [&](int x, int y) { return g.binary(Op::sub, x, y); };
  auto mul = [&](int x, int y) { return g.binary(Op::mul, x, y); };
  auto div = [&](int x, int y) { return g.binary(Op::div, x, y); };
  switch (n.op) {
    case Op::add: return add(da, db);
    case Op::sub: return sub(da, db);
    case Op::mul: return add(mul(da, n.b), mul(n.a, db));
    case Op::div:
      // A constant divisor is a multiplication by its folded reciprocal.
      if (g.is_constant(n.b)) return mul(da, g.constant(1.0 / g.node(n.b).value));
      // du / v - ((u / v) / v) dv, with u / v the forward quotient itself.
      return sub(div(da, n.b), mul(div(self, n.b), db));
    case Op::neg: return g.unary(Op::neg, da);
    case Op::sqrt: return div(da, add(self, self));
    case Op::sin: return mul(g.unary(Op::cos, n.a), da);
    case Op::cos: return mul(g.unary(Op::neg, g.unary(Op::sin, n.a)), da);
    case Op::tanh:
      // Slope from the rounded forward value: exactly 0 where tanh saturates.
      return mul(sub(g.one(), g.unary(Op::square, self)), da);
    case Op::square: return mul(add(n.a, n.a), da);
    case Op::pow: {
      if (!g.is_constant_value(n.b, 1.5) || !g.is_zero(db))
        throw std::logic_error("pow is differentiated only as b^1.5 with a constant exponent");
      return mul(mul(g.constant(1.5), g.unary(Op::sqrt, n.a)), da);
    }
    case Op::min: {
      // Slope of the first operand where it is kept or tied (b >= a), of the
      // second otherwise; a NaN comparison gives 0.0 for the first.
      const int m = g.binary(Op::ge, n.b, n.a);
      int t = mul(m, da);
      if (!g.is_zero(db)) t = add(t, mul(sub(g.one(), m), db));
      return t;
    }
    case Op::ge: return g.zero();
    case Op::constant:
    case Op::input: break;
  }
  throw std::logic_error("tangent_of: leaf node");
}

}  // namespace

std::vector<int> column_tangents(Graph& g, int forward_count, int column) {
  std::vector<int> tangent(forward_count, g.zero());
  for (int i = 0; i < forward_count; ++i) {
    const Node n = g.node(i);  // copy: the graph grows while we work
    if (n.op == Op::input) {
      if (n.input == column) tangent[i] = g.one();
      continue;
    }
    if (n.op == Op::constant) continue;
    const int da = n.a >= 0 ? tangent[n.a] : g.zero();
    const int db = n.b >= 0 ? tangent[n.b] : g.zero();
    if (g.is_zero(da) && g.is_zero(db)) continue;
    tangent[i] = tangent_of(g, i, n, da, db);
  }
  return tangent;
}

}  // namespace wbm::jacobian
