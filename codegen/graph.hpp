// Expression graph of the model: hash-consed nodes with exact constant
// folding, and the traced scalar whose arithmetic records into it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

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
};

struct Node {
  Op op;
  int a = -1, b = -1;  // operands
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

  std::vector<Node> nodes_;
  std::unordered_map<Key, int, KeyHash> index_;
  int zero_ = -1, one_ = -1;
};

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
