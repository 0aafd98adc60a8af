// The generator's identity proof and its handling of the rules that the
// graph does not take, on graphs of a few nodes.
#include "jacobian/identity_proof.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "codegen/graph.hpp"
#include "jacobian/forward_mode.hpp"

namespace {

using wbm::trace::Expr;
using wbm::trace::Graph;
using Refusal = Graph::Refusal;

// --- the proof -------------------------------------------------------------

// F(x, y, z) = (x * y, (x * y) * z, x - x) with a rule for each output that
// the case states; the entries are formed as the generator forms them, with
// every identity, and proved at two states.
struct ProofCase {
  const char* name;
  // Rule terms per output, given the nodes x, y, z and the outputs.
  std::function<void(Graph&, int x, int y, int z, const std::vector<int>& out)> rules;
  // The parts are looked for separately, so a case can pin the figures that matter and leave the
  // wording between them open.
  const char* fails_with;  // parts of the message, "|"-separated; null: the proof passes
};

// What one run of the proof gave. largest_ratio stays 0 when the proof throws, so it means
// something only with an empty message.
struct Outcome {
  std::string message;  // empty: passed
  double largest_ratio = 0.0;
};

// Builds the three outputs in a fresh graph, lets the case attach its rules, forms the nine
// Jacobian entries from them and runs the proof. A runtime_error from the proof becomes the
// message; other exceptions reach the test.
Outcome check(const ProofCase& c) {
  // The Expr operators take no graph argument and record into the current one, so each case needs
  // it emptied before any node is made.
  wbm::trace::reset_current_graph();
  Graph& g = wbm::trace::current_graph();
  const Expr x = Expr::node(g.input(0)), y = Expr::node(g.input(1)), z = Expr::node(g.input(2));
  const Expr p = x * y;
  const std::vector<int> out = {p.id(), (p * z).id(), (x - x).id()};
  // This must come before forward_count is read: a rule may create coefficient nodes such as p /
  // x, and these have to lie below that count.
  c.rules(g, x.id(), y.id(), z.id(), out);
  const int forward_count = g.size();

  // The pattern is dense, 3 by 3 in compressed columns, with col_start 0, 3, 6, 9. Entry numbers
  // in the expected messages follow from it as 3 * col + row, so entry 4 is row 1, column 1.
  wbm::SparsityPattern pattern;
  pattern.n_row = 3;
  pattern.n_col = 3;
  for (int col = 0; col < 3; ++col) {
    pattern.col_start.push_back(3 * col);
    for (int r = 0; r < 3; ++r) pattern.row_index.push_back(r);
  }
  pattern.col_start.push_back(9);
  const std::vector<int> tangent =
      wbm::jacobian::group_tangents(g, forward_count, {0, 1, 2, -1}, wbm::jacobian::Rules::identities);
  std::vector<wbm::codegen::Store> stores;
  // Columns run outermost so that the stores stand in the order of the pattern's entries. An
  // output has one tangent node for all three columns, and col tells its stores apart.
  for (int col = 0; col < 3; ++col)
    for (int r = 0; r < 3; ++r) stores.push_back({tangent[out[r]], col});

  // Two states are needed because x = y = 1.5 hides a mix-up of x and y; 0.1 and 0.7 expose it.
  const std::vector<wbm::jacobian::ProofState> states = {{"equal", {1.5, 1.5, 1.5}}, {"distinct", {0.1, 0.7, 1.9}}};
  const wbm::jacobian::ProofNames names{"tiny", {"p", "pz", "zero"}, {"x", "y", "z"}};
  // Taken after the tangents are built, so the comparison below covers only what the proof itself
  // might add, whether it returns or throws.
  const int size = g.size();
  Outcome outcome;
  try {
    outcome.largest_ratio =
        wbm::jacobian::prove_identities(g, forward_count, out, stores, pattern, states, names, 1e-12).largest_ratio;
  } catch (const std::runtime_error& e) {
    outcome.message = e.what();
  }
  EXPECT_EQ(g.size(), size) << "the proof must leave the graph as it is";
  return outcome;
}

using Terms = std::vector<Graph::RuleTerm>;

// The right rule of p.
void right_p(Graph& g, int x, int y, const std::vector<int>& out) {
  // Each term is coefficient, source and a flag that subtracts it: dp = y dx + x dy.
  g.set_tangent_rule(out[0], Terms{{y, x, false}, {x, y, false}});
}

const ProofCase proof_cases[] = {
    {"right rules",
     [](Graph& g, int x, int y, int z, const std::vector<int>& out) {
       // dp = (p / x) dx + (p / y) dy: rounded otherwise than the chain
       // rule, within the bound.
       g.set_tangent_rule(out[0], Terms{{g.binary(wbm::trace::Op::div, out[0], x), x, false},
                                        {g.binary(wbm::trace::Op::div, out[0], y), y, false}});
       // The last term has p as its source, so this rule builds on p's own tangent only for dz;
       // the dx and dy parts are written out directly.
       g.set_tangent_rule(out[1], Terms{{g.binary(wbm::trace::Op::mul, y, z), x, false},
                                        {g.binary(wbm::trace::Op::mul, x, z), y, false},
                                        {out[0], z, false}});
     },
     nullptr},
    {"coefficient of dy is y, not x: holds only where x = y",
     [](Graph& g, int x, int y, int, const std::vector<int>& out) {
       // Entry 3 is dp/dy. At the state equal both coefficients are 1.5 and the rule passes; at
       // distinct it stores y = 0.7 where the chain rule gives x = 0.1.
       g.set_tangent_rule(out[0], Terms{{y, x, false}, {y, y, false}});
     },
     "tiny: jac_F entry 3 (row 0 p, column 1 y) at the state distinct: 0.7 as stored|, 0.1 by the plain chain rule"},
    {"sign of a term",
     [](Graph& g, int x, int y, int, const std::vector<int>& out) {
       g.set_tangent_rule(out[0], Terms{{y, x, false}, {x, y, true}});
     },
     "entry 3 (row 0 p, column 1 y) at the state equal: -1.5 as stored|, 1.5 by the plain chain rule"},
    {"a missing term",
     [](Graph& g, int x, int y, int z, const std::vector<int>& out) {
       right_p(g, x, y, out);
       // Leaves out (x * z) dy, so entry 4 is stored as 0 where the chain rule gives 1.5 * 1.5 =
       // 2.25.
       g.set_tangent_rule(out[1], Terms{{g.binary(wbm::trace::Op::mul, y, z), x, false}, {out[0], z, false}});
     },
     "entry 4 (row 1 pz, column 1 y) at the state equal: 0 as stored"},
    {"a coefficient off by one part in 1e9",
     [](Graph& g, int x, int y, int, const std::vector<int>& out) {
       // The relative error of 1e-9 is far below what printed values usually show but a thousand
       // times the bound of 1e-12 passed to the proof.
       g.set_tangent_rule(out[0],
                          Terms{{g.binary(wbm::trace::Op::mul, y, g.constant(1.0 + 1e-9)), x, false}, {x, y, false}});
     },
     "entry 0 (row 0 p, column 0 x) at the state equal"},
    // A row that the chain rule makes exactly zero admits no value of any
    // size, however small.
    {"a tiny value in a zero row",
     [](Graph& g, int x, int, int, const std::vector<int>& out) {
       // The expected message shows the row's scale as the smallest normal double, not 0. Against
       // about 2.2e-308 even 1e-200 is enormous, so it cannot pass as rounding.
       g.set_tangent_rule(out[2], Terms{{g.constant(1e-200), x, false}});
     },
     "entry 2 (row 2 zero, column 0 x) at the state equal: 1e-200 as stored|, 0 by the plain chain rule|"
     "row's largest plain entry 2.2250738585072014e-308"},
};

TEST(IdentityProof, PassesRightRulesAndNamesTheEntryOfAWrongOne) {
  for (const ProofCase& c : proof_cases) {
    SCOPED_TRACE(c.name);
    const Outcome outcome = check(c);
    const std::string& message = outcome.message;
    if (!c.fails_with) {
      EXPECT_EQ(message, "");
      // A ratio of exactly 0 would suggest that the entries came from the plain chain rule and the
      // case's rules were never used.
      EXPECT_GT(outcome.largest_ratio, 0.0) << "the case should differ from the chain rule by rounding";
      continue;
    }
    std::string parts = c.fails_with;
    // For "a|b" the passes start at 0 and 2, and the next start, 4, is past the size of 3 and ends
    // the loop. The last part has no separator, hence the min with the size.
    for (size_t start = 0; start <= parts.size();) {
      const size_t end = std::min(parts.find('|', start), parts.size());
      EXPECT_NE(message.find(parts.substr(start, end - start)), std::string::npos) << message;
      start = end + 1;
    }
  }
}

// --- rules the graph does not take -----------------------------------------

// Nodes x = input 0, y = input 1, p = x * y, v = a tangent variable made
// after p.
struct Nodes {
  int x, y, p, v;
};

struct RefusalCase {
  const char* name;
  std::function<void(Graph&, const Nodes&)> rules;
  std::vector<Refusal> counted;  // the kinds counted, once each
  size_t p_rule_terms;           // terms of p's rule afterwards (0: none)
  // When set, the rules must throw std::logic_error, and neither counted nor p_rule_terms is
  // looked at.
  bool error = false;
};

const RefusalCase refusal_cases[] = {
    {"taken",
     [](Graph& g, const Nodes& n) {
       g.set_tangent_rule(n.p, {{n.y, n.x, false}, {n.x, n.y, false}});
     },
     {},
     2},
    {"on a constant",
     [](Graph& g, const Nodes& n) {
       g.set_tangent_rule(g.constant(2.0), {{n.y, n.x, false}});
     },
     {Refusal::on_constant},
     0},
    {"on an input",
     [](Graph& g, const Nodes& n) {
       g.set_tangent_rule(n.x, {{n.y, n.y, false}});
     },
     {},
     0,
     true},
    {"the same rule twice",
     [](Graph& g, const Nodes& n) {
       for (int i = 0; i < 2; ++i) g.set_tangent_rule(n.p, {{n.y, n.x, false}, {n.x, n.y, false}});
     },
     {Refusal::repeated},
     2},
    {"the same rule with a term that has no tangent",
     [](Graph& g, const Nodes& n) {
       g.set_tangent_rule(n.p, {{n.y, n.x, false}, {n.x, n.y, false}});
       // The term with a zero coefficient contributes nothing, so this must compare equal to the
       // rule above and count as repeated, not differing.
       g.set_tangent_rule(n.p, {{n.y, n.x, false}, {g.zero(), n.x, false}, {n.x, n.y, false}});
     },
     {Refusal::repeated},
     2},
    {"another rule after the first",
     [](Graph& g, const Nodes& n) {
       // The first rule stays in force: two terms are expected afterwards, not the single one of
       // the later rule.
       g.set_tangent_rule(n.p, {{n.y, n.x, false}, {n.x, n.y, false}});
       g.set_tangent_rule(n.p, {{n.y, n.x, false}});
     },
     {Refusal::differing},
     2},
    {"a rule after an identity",
     [](Graph& g, const Nodes& n) {
       const int w = g.binary(wbm::trace::Op::mul, n.x, n.x);  // does not depend on y
       g.set_tangent_rule(w, {{n.y, n.x, false}});
       // The first rule for w reads y and is refused as a rule, yet it still occupies w: this
       // correct one, 2x dx, is counted as differing. p never gets a rule here, so 0 terms are
       // expected.
       g.set_tangent_rule(w, {{g.binary(wbm::trace::Op::add, n.x, n.x), n.x, false}});
     },
     {Refusal::foreign_inputs, Refusal::differing},
     0},
    {"a tangent variable made after the node",
     [](Graph& g, const Nodes& n) {
       g.set_tangent_rule(n.p, {{n.y, n.v, false}});
     },
     {Refusal::variable_after_node},
     0},
    {"the node itself as a source",
     [](Graph& g, const Nodes& n) {
       g.set_tangent_rule(n.p, {{g.one(), n.p, false}});
     },
     {Refusal::source_is_node},
     0},
    {"a value formed after the node",
     [](Graph& g, const Nodes& n) {
       // Unlike p itself as a source, which is only counted, a source computed from p after p was
       // made is an error.
       g.set_tangent_rule(n.p, {{g.one(), g.binary(wbm::trace::Op::add, n.p, n.x), false}});
     },
     {},
     0,
     true},
    {"reading an input the node does not depend on",
     [](Graph& g, const Nodes& n) {
       g.set_tangent_rule(g.binary(wbm::trace::Op::mul, n.x, n.x), {{n.y, n.x, false}});
     },
     {Refusal::foreign_inputs},
     0},
};

TEST(TangentRules, EveryRuleNotTakenIsCountedByKindOrIsAnError) {
  for (const RefusalCase& c : refusal_cases) {
    SCOPED_TRACE(c.name);
    Graph g;
    const int x = g.input(0), y = g.input(1);
    // A braced list is evaluated left to right, so p is made before v. The case of a variable made
    // after the node relies on that order.
    const Nodes n{x, y, g.binary(wbm::trace::Op::mul, x, y), g.tangent_variable()};
    if (c.error) {
      EXPECT_THROW(c.rules(g, n), std::logic_error);
      continue;
    }
    c.rules(g, n);
    // Goes through every kind, not just the expected ones, so a refusal counted under a wrong or
    // additional kind fails too.
    for (int k = 0; k < Graph::kRefusalKinds; ++k) {
      const auto kind = static_cast<Refusal>(k);
      const bool counted = std::find(c.counted.begin(), c.counted.end(), kind) != c.counted.end();
      EXPECT_EQ(g.refused(kind), counted ? 1 : 0) << Graph::describe(kind);
    }
    const std::vector<Graph::RuleTerm>* rule = g.tangent_rule(n.p);
    EXPECT_EQ(rule ? rule->size() : 0u, c.p_rule_terms);
  }
}

// An identity refused for reading foreign inputs stays available to the
// sweeps that use identities.
TEST(TangentRules, AnIdentityReadingForeignInputsIsKeptForTheSweeps) {
  Graph g;
  const int x = g.input(0), y = g.input(1);
  const int w = g.binary(wbm::trace::Op::mul, x, x);
  g.set_tangent_rule(w, {{y, x, false}});
  // Both lookups matter: the rule must be absent for ordinary use while identity() still returns
  // it with its coefficient y unchanged.
  EXPECT_EQ(g.tangent_rule(w), nullptr);
  ASSERT_NE(g.identity(w), nullptr);
  EXPECT_EQ(g.identity(w)->at(0).coefficient, y);
}

}  // namespace
