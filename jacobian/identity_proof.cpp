/*
 * Checks Jacobian entries numerically by evaluating each stored entry and its plain chain-rule
 * counterpart at the same states and throwing at the first pair that disagrees. prove_identities
 * appends the plain tangents to a copy of the graph, then builds one Evaluator over both sets of
 * stores, so values common to both are computed once per state. The Evaluator sizes its tables
 * from the graph when constructed, so it has to come after the last tangent is added. Each state
 * then overwrites the node values of the one before.
 */
#include "jacobian/identity_proof.hpp"

#include <algorithm>
#include <array>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <stdexcept>

#include "jacobian/forward_mode.hpp"

namespace wbm::jacobian {

using trace::Graph;
using trace::kLanes;
using trace::Node;
using trace::Op;

namespace {

using Lanes = std::array<double, kLanes>;

// Values of the nodes that the stores need, in double: scalars in lane 0,
// vectors in all lanes. Fused operations round once, as emitted. A tangent
// variable has no value (NaN).
class Evaluator {
 public:
  Evaluator(const Graph& g, const std::vector<codegen::Store>& a, const std::vector<codegen::Store>& b)
      : g_(g), needed_(g.size(), false), value_(g.size()) {
    for (const std::vector<codegen::Store>* stores : {&a, &b})
      for (const codegen::Store& s : *stores) needed_[s.id] = true;
    // One descending pass is enough because operands have smaller ids than the nodes that use
    // them: a node's mark is final by the time it is visited.
    for (int id = g.size() - 1; id >= 0; --id) {
      if (!needed_[id]) continue;
      const Node& n = g.node(id);
      // These nodes have no operands to follow; a vconstant's lane values are read straight from
      // the graph in evaluate.
      if (n.op == Op::constant || n.op == Op::input || n.op == Op::tangent_variable || n.op == Op::vconstant)
        continue;
      for (int operand : {n.a, n.b, n.c})
        if (operand >= 0) needed_[operand] = true;
    }
  }

  void evaluate(const std::vector<double>& inputs) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Ascending order has every operand's value ready before its users read it. An input vector
    // that is too short throws std::out_of_range from at().
    for (int id = 0; id < g_.size(); ++id) {
      if (!needed_[id]) continue;
      const Node& n = g_.node(id);
      Lanes& v = value_[id];
      auto lane = [&](int operand, int j) { return value_[operand][j]; };
      auto scalar = [&](int operand) { return value_[operand][0]; };
      switch (n.op) {
        case Op::constant: v[0] = n.value; break;
        case Op::input: v[0] = inputs.at(n.input); break;
        // Sums and products carry the NaN on to any store that still depends on the variable, and
        // the comparison then rejects that entry.
        case Op::tangent_variable: v[0] = nan; break;
        case Op::vconstant:
          for (int j = 0; j < kLanes; ++j) v[j] = g_.lanes(id)[j].value;
          break;
        case Op::vadd:
          for (int j = 0; j < kLanes; ++j) v[j] = lane(n.a, j) + lane(n.b, j);
          break;
        case Op::vsub:
          for (int j = 0; j < kLanes; ++j) v[j] = lane(n.a, j) - lane(n.b, j);
          break;
        case Op::vneg:
          for (int j = 0; j < kLanes; ++j) v[j] = -lane(n.a, j);
          break;
        case Op::vscale:
          for (int j = 0; j < kLanes; ++j) v[j] = lane(n.a, j) * scalar(n.b);
          break;
        case Op::vdivide:
          for (int j = 0; j < kLanes; ++j) v[j] = lane(n.a, j) / scalar(n.b);
          break;
        case Op::vfma:
          for (int j = 0; j < kLanes; ++j) v[j] = std::fma(lane(n.a, j), scalar(n.b), lane(n.c, j));
          break;
        case Op::vfnma:
          for (int j = 0; j < kLanes; ++j) v[j] = std::fma(-lane(n.a, j), scalar(n.b), lane(n.c, j));
          break;
        // The scalar operations take one or two operands; a negative b means there is no second
        // one, and 0.0 fills its place.
        default: v[0] = trace::fold(n.op, scalar(n.a), n.b >= 0 ? scalar(n.b) : 0.0); break;
      }
    }
  }

  // A negative lane marks a scalar store, whose value is in lane 0.
  double operator()(const codegen::Store& s) const { return value_[s.id][s.lane < 0 ? 0 : s.lane]; }

 private:
  const Graph& g_;
  std::vector<bool> needed_;
  std::vector<Lanes> value_;
};

// The shortest decimal form that reads back as v.
std::string number(double v) {
  char buf[40];
  // Seventeen digits identify any finite double, so the loop ends with an exact form; 0.1 already
  // stops at one digit. A NaN never equals itself, so it runs through all passes and keeps the
  // last text.
  for (int digits = 1; digits <= 17; ++digits) {
    std::snprintf(buf, sizeof buf, "%.*g", digits, v);
    if (std::strtod(buf, nullptr) == v) break;
  }
  return buf;
}

}  // namespace

ProofResult prove_identities(const Graph& g, int forward_count, const std::vector<int>& outputs,
                             const std::vector<codegen::Store>& jac_stores, const SparsityPattern& pattern,
                             const std::vector<ProofState>& states, const ProofNames& names, double bound) {
  const long long nnz = static_cast<long long>(pattern.row_index.size());
  if (static_cast<long long>(jac_stores.size()) != nnz || static_cast<long long>(outputs.size()) != pattern.n_row ||
      static_cast<long long>(names.rows.size()) != pattern.n_row ||
      static_cast<long long>(names.columns.size()) != pattern.n_col)
    throw std::logic_error("identity proof: stores, outputs or names do not match the pattern");

  // The plain entries: the chain rule through every operation, four columns
  // at a time, in a copy of the graph so that the emitted nodes stay as
  // they are.
  Graph plain = g;
  std::vector<codegen::Store> plain_stores(nnz);
  // With four lanes and ten columns the groups start at 0, 4 and 8, the last being {8, 9, -1, -1}.
  for (int first = 0; first < pattern.n_col; first += kLanes) {
    ColumnGroup group;
    for (int j = 0; j < kLanes; ++j) group[j] = first + j < pattern.n_col ? first + j : -1;
    const std::vector<int> tangent = group_tangents(plain, forward_count, group, Rules::none);
    for (int j = 0; j < kLanes; ++j) {
      const int c = group[j];
      if (c < 0) continue;
      for (long long k = pattern.col_start[c]; k < pattern.col_start[c + 1]; ++k)
        plain_stores[k] = {tangent[outputs[pattern.row_index[k]]], j};
    }
  }

  // Inverts col_start for the error message: col_start {0, 2, 3} gives column_of {0, 0, 1}.
  std::vector<int> column_of(nnz);
  for (int c = 0; c < pattern.n_col; ++c)
    for (long long k = pattern.col_start[c]; k < pattern.col_start[c + 1]; ++k) column_of[k] = c;

  ProofResult result;
  Evaluator eval(plain, jac_stores, plain_stores);
  std::vector<double> stored(nnz), expected(nnz), scale(pattern.n_row);
  for (size_t s = 0; s < states.size(); ++s) {
    eval.evaluate(states[s].inputs);
    std::fill(scale.begin(), scale.end(), DBL_MIN);
    // Entries are ordered by column, so a row's entries are scattered; its scale is final only
    // after this whole pass, hence the separate comparison loop.
    for (long long k = 0; k < nnz; ++k) {
      stored[k] = eval(jac_stores[k]);
      expected[k] = eval(plain_stores[k]);
      double& sr = scale[pattern.row_index[k]];
      sr = std::max(sr, std::fabs(expected[k]));  // a NaN is caught below, at its entry
    }
    for (long long k = 0; k < nnz; ++k) {
      const int r = static_cast<int>(pattern.row_index[k]);
      const double difference = std::fabs(stored[k] - expected[k]);
      const double ratio = difference / scale[r];
      // A NaN ratio compares false and leaves the result alone. Stored 2.0 against plain 1.5 in a
      // row of scale 4 gives 0.125.
      if (ratio > result.largest_ratio) result = {ratio, k, static_cast<int>(s)};
      // Negated so that a NaN difference also throws. An infinite scale would let any finite
      // difference through, so it is tested separately; the entry named is then the first one
      // reached in that row, not necessarily the infinite one.
      if (!(difference <= bound * scale[r]) || !std::isfinite(scale[r])) {
        const int c = column_of[k];
        throw std::runtime_error(
            "derivative identity disproved for " + names.configuration + ": jac_F entry " + std::to_string(k) +
            " (row " + std::to_string(r) + " " + names.rows[r] + ", column " + std::to_string(c) + " " +
            names.columns[c] + ") at the state " + states[s].name + ": " + number(stored[k]) +
            " as stored (with the identities), " + number(expected[k]) + " by the plain chain rule; |difference| " +
            number(difference) + " exceeds " + number(bound) + " times the row's largest plain entry " +
            number(scale[r]));
      }
    }
  }
  return result;
}

}  // namespace wbm::jacobian
