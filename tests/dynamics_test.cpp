// Kinematic tree, mass properties and inverse dynamics of the whole-body
// model: reference values of the generalized forces evaluated through the
// loaded libraries, the structural identities of the equations of motion
// (mass matrix, velocity and gravity terms), the forward kinematics and mass
// constants of the double model, and agreement of the generated code with
// the double model.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <iterator>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "host.hpp"
#include "model/model.hpp"

namespace {

using wbm_test::Deliverable;
using wbm_test::ParamSet;

// Each check starts from a state in one common 31-coordinate numbering, packs it into the shorter
// or longer input of the library under test, and unpacks the leading output rows into that
// numbering again. Further quantities come from differences of such evaluations: mass matrix
// columns from unit accelerations, velocity terms from runs with and without speeds, gradients
// from small steps in the coordinates. These are held against tables, against each other, or
// against the double model called directly. Toe coordinates must be zeroed before a state goes to
// a library without toe joints and to the model together. Random states come from fixed seeds, and
// the helpers keep no state between calls.
constexpr int kN = 31;  // coordinates with toe joints
using Vec = std::array<double, kN>;
using Mat = std::array<Vec, kN>;
using V3 = std::array<double, 3>;

// A model state in the with-toe numbering of the coordinates.
struct ToeState {
  // The empty braces zero the arrays, so a test sets just the entries it needs and the rest
  // describe a body at rest in the zero pose.
  Vec q{}, qd{}, qdd{};
};

// p2 is reached through the default branch, so a further ParamSet value would silently be treated
// as set 2 until it gets its own case.
wbm::SetId set_id(ParamSet s) {
  switch (s) {
    case ParamSet::p1: return wbm::SetId::parameter_set_1;
    case ParamSet::p1b: return wbm::SetId::parameter_set_1b;
    default: return wbm::SetId::parameter_set_2;
  }
}

// Translates the library's description into the double model's terms, so that both can be
// evaluated on the same input vector.
wbm::Configuration configuration(const Deliverable& d) {
  return {d.toe ? wbm::Structure::with_toe_joints : wbm::Structure::without_toe_joints,
          d.contact ? wbm::Layout::contact_layout : wbm::Layout::body_point_layout, set_id(d.set)};
}

// Guards row_of, which does no check of its own. Without toe joints, coordinate 18 would map to
// row 16, the row that already belongs to coordinate 16.
bool has(const Deliverable& d, int k) { return d.toe || (k != wbm::toe_dorsi_l && k != wbm::toe_dorsi_r); }
int n_coords(const Deliverable& d) { return d.toe ? 31 : 29; }
// Output row (and coordinate number) of with-toe coordinate k in a deliverable.
int row_of(const Deliverable& d, int k) { return d.toe || k < 18 ? k : k - 2; }

// Lists the coordinates a deliverable has, in ascending with-toe numbers. Looping over this list
// keeps row_of valid: without toe joints 17 stays at row 17, 18 and 19 are left out, and 20 moves
// to row 18, which leaves 29 rows without a gap.
std::vector<int> coords(const Deliverable& d) {
  std::vector<int> ks;
  for (int k = 0; k < kN; ++k)
    if (has(d, k)) ks.push_back(k);
  return ks;
}

// Without toe joints the toe coordinates are held at zero.
ToeState fit(const Deliverable& d, ToeState s) {
  // The library input drops these values anyway, but a state may also go to the 31-coordinate
  // double model, as in the potential. A leftover toe angle there would move the toes' mass
  // centres while the library holds them at zero.
  if (!d.toe)
    for (int k : {int(wbm::toe_dorsi_l), int(wbm::toe_dorsi_r)}) s.q[k] = s.qd[k] = s.qdd[k] = 0.0;
  return s;
}

std::vector<double> input(const Deliverable& d, const ToeState& s) {
  const int n = n_coords(d);
  // Length is 93 with toe joints and 87 without. Each row of the deliverable is written once
  // below, so no element keeps its initial zero by accident.
  std::vector<double> x(3 * n);
  for (int k : coords(d)) {
    const int j = row_of(d, k);
    // Position and speed of a row sit side by side in the first 2n elements, and the accelerations
    // follow as a block of their own. Without toe joints (n = 29), coordinate 20 has j = 18 and
    // lands in x[36], x[37] and x[76].
    x[2 * j] = s.q[k];
    x[2 * j + 1] = s.qd[k];
    x[2 * n + j] = s.qdd[k];
  }
  return x;
}

// Generalized forces from the library, in the with-toe numbering (0 in the
// rows that the deliverable does not have).
Vec forces(const Deliverable& d, const ToeState& s) {
  // The output vector can be longer than the number of coordinates, since the reported vectors
  // follow the forces. The loop below reads just the force rows.
  const std::vector<double> o = wbm_test::library(d).eval(input(d, s));
  Vec f{};
  for (int k : coords(d)) f[k] = o[row_of(d, k)];
  return f;
}

double max_abs(const Vec& v) {
  double m = 0.0;
  // A NaN entry is skipped, because std::max keeps its first argument when the comparison is
  // false. The maximum is therefore a scale for tolerances, not a check that the values are
  // finite.
  for (double x : v) m = std::max(m, std::fabs(x));
  return m;
}

// Largest magnitude among the rows of k's half of the body: the root and legs
// carry the contact forces, the trunk and arms never do.
double half_scale(const Vec& v, int k) {
  // Starting at 1 keeps a tolerance from shrinking to nothing when a half carries tiny forces.
  // With separate scales, leg rows near 1e6 in contact get a bound near 1e-6 from a factor of
  // 1e-12, while arm rows keep one set by their own small values.
  double m = 1.0;
  for (int i = 0; i < kN; ++i)
    if ((i >= wbm::lumbar_ext) == (k >= wbm::lumbar_ext)) m = std::max(m, std::fabs(v[i]));
  return m;
}

// M q for the deliverable: the forces at acceleration v minus those at zero
// acceleration, at rest.
Vec mass_times(const Deliverable& d, const Vec& q, const Vec& v) {
  ToeState s;
  s.q = q;
  const Vec base = forces(d, s);
  s.qdd = v;
  Vec f = forces(d, s);
  // Gravity and any contact force depend here on the same q at zero speed, so they are equal in
  // both runs and cancel. What remains is linear in v.
  for (int k = 0; k < kN; ++k) f[k] -= base[k];
  return f;
}

// Columns of M from unit accelerations.
Mat mass_matrix(const Deliverable& d, const Vec& q) {
  ToeState s;
  s.q = q;
  // One base run serves all columns, so a matrix costs one evaluation per coordinate plus one: 32
  // with toe joints, 30 without.
  const Vec base = forces(d, s);
  Mat m{};
  for (int j : coords(d)) {
    ToeState sj = s;
    sj.qdd[j] = 1.0;
    const Vec f = forces(d, sj);
    // A row that makes no use of acceleration j evaluates to the same double as in the base run,
    // so its difference is exactly 0.0. The coupling test relies on this. Rows and columns of
    // absent toe coordinates also stay zero, which makes the full 31 by 31 matrix singular without
    // toe joints.
    for (int i : coords(d)) m[i][j] = f[i] - base[i];
  }
  return m;
}

// Fourth-order central difference d/dt f(t) at t = 0.
template <class Fn>
Vec derivative(Fn f, double h) {
  // The weights remove the cubic error term. For f = t the numerator is 8 * 2h - 4h = 12h, giving
  // slope 1; for f = t^3 it is 16h^3 - 16h^3 = 0. The remaining error grows with h^4, while
  // rounding grows with 1/h, so a smaller step is not automatically more accurate.
  const Vec a = f(h), b = f(-h), c = f(2 * h), e = f(-2 * h);
  Vec r{};
  for (int k = 0; k < kN; ++k) r[k] = (8.0 * (a[k] - b[k]) - (c[k] - e[k])) / (12.0 * h);
  return r;
}

template <class Fn>
double derivative_scalar(Fn f, double h) {
  // Same stencil as derivative, for functions that return one number. It calls f four times, which
  // matters where each call runs a library twice.
  return (8.0 * (f(h) - f(-h)) - (f(2 * h) - f(-2 * h))) / (12.0 * h);
}

// --- states -----------------------------------------------------------------

ToeState lifted_rest() {
  ToeState s;
  // In the zero pose the calcaneus and toe origins lie about 0.92 below the pelvis, so this height
  // puts them about 0.58 above zero.
  s.q[wbm::pelvis_y] = 1.5;
  return s;
}

// Every value 0.1 except pelvis_x = pelvis_z = 0 and pelvis_y = 1.5, every
// speed 0.5, every acceleration 1: turns every axis, feet off the ground.
ToeState general_state() {
  ToeState s;
  // The fills come first and the root translations are overwritten afterwards. Reversing the order
  // would put the pelvis at 0.1 and press the feet into the ground. Speeds and accelerations of
  // the translations keep 0.5 and 1.
  s.q.fill(0.1);
  s.qd.fill(0.5);
  s.qdd.fill(1.0);
  s.q[wbm::pelvis_x] = 0.0;
  s.q[wbm::pelvis_z] = 0.0;
  s.q[wbm::pelvis_y] = 1.5;
  return s;
}

// Relies on the three root translations having consecutive numbers, with pelvis_y between the
// other two.
bool is_translation(int k) { return k >= wbm::pelvis_x && k <= wbm::pelvis_z; }

// Angles within +-1 rad with the pelvis at 2.5 m: every sphere far above the
// ground.
std::vector<ToeState> random_lifted(int count, unsigned seed) {
  // A fixed seed gives the same states on each run with a given standard library. The engine's
  // sequence is standardised but the distribution's mapping is not, so another library may produce
  // different states; the tests therefore compare against computed values here, never against
  // tables.
  std::mt19937_64 gen(seed);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  std::vector<ToeState> out(count);
  for (auto& s : out) {
    for (int k = 0; k < kN; ++k) {
      s.q[k] = u(gen);
      s.qd[k] = u(gen);
      s.qdd[k] = u(gen);
    }
    // Overwrites a value already drawn, so the number of draws per state stays at three per
    // coordinate. The other two translations keep their random values within +-1.
    s.q[wbm::pelvis_y] = 2.5;
  }
  return out;
}

// Small angles with the pelvis at 0.90..0.95 m: the feet are in the ground.
std::vector<ToeState> random_contact(int count, unsigned seed) {
  std::mt19937_64 gen(seed);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  std::vector<ToeState> out(count);
  for (auto& s : out) {
    for (int k = 0; k < kN; ++k) {
      s.q[k] = 0.1 * u(gen);
      // Speeds are non-zero in contact, so contact terms that depend on speed take part as well.
      s.qd[k] = 0.5 * u(gen);
      s.qdd[k] = u(gen);
    }
    s.q[wbm::pelvis_x] = 0.5 * u(gen);
    // The factor 0.025 turns the draw from [-1, 1) into heights from 0.90 to 0.95. This draw and
    // the one for pelvis_x come on top of those in the loop; adding or removing one shifts every
    // later state of the same seed.
    s.q[wbm::pelvis_y] = 0.925 + 0.025 * u(gen);
  }
  return out;
}

// The named lifted states and a few dozen random lifted ones.
std::vector<ToeState> identity_states(const Deliverable& d) {
  // This state must stay first in the list: MassMatrixCouplings treats index 0 as the zero pose
  // and does not demand non-zero couplings there. It has speeds but no accelerations, so velocity
  // terms are exercised at the zero pose too.
  ToeState rest = lifted_rest();
  rest.qd.fill(0.5);
  std::vector<ToeState> states = {rest, general_state()};
  for (const auto& s : random_lifted(30, 20240611u)) states.push_back(s);
  for (auto& s : states) s = fit(d, s);
  return states;
}

// Filters the shared list instead of naming libraries, so a new deliverable with toe joints joins
// the general-state test by itself.
std::vector<Deliverable> with_toe_deliverables() {
  std::vector<Deliverable> out;
  for (const auto& d : wbm_test::deliverables())
    if (d.toe) out.push_back(d);
  return out;
}

// GoogleTest builds the test name from this, so each deliverable's name must be unique and consist
// of letters, digits and underscores.
std::string param_name(const ::testing::TestParamInfo<Deliverable>& info) { return info.param.name; }

// --- reference tables of the generalized forces -------------------------------

struct RestRow {
  // The suffix is the parameter set. Rows from 20 on hold the same numbers in the lifted and null
  // columns, as contact does not reach them. Row 4 lifted is the body weight: for set 1, 62 *
  // 9.80665 = 608.0123.
  double lifted_1, lifted_2, null_1, null_2;
};

// With-toe rows: lifted at rest (pelvis_y = 1.5) and the all-zero input.
const RestRow kRest[kN] = {
    {-53.9198922046547, -55.84724970685738, -12323.67385311345, -12533.10414788831},
    {0, 0, 0, 0},
    {0, 0, 0, 0},
    {0, 0, 0, 0},
    {608.0123000000001, 608.0127417909557, -947339.2766452946, -964801.6047804516},
    {0, 0, 0, 0},
    {0.5445331420046817, 0.49566757906015824, -38496.21023099231, -39196.155255741185},
    {-0.059577879682891494, -0.0542314605395526, 10585.648230849121, 10779.850339197545},
    {0, 0, 0, 0},
    {0.5445331420046817, 0.49566757906015824, -38496.21023099231, -39196.155255741185},
    {-0.059577879682891494, -0.0542314605395526, 10585.648230849121, 10779.850339197545},
    {0, 0, 0, 0},
    {0.7370357768115345, 0.670895560483219, -40634.68634668343, -41374.04661348355},
    {0.7370357768115345, 0.670895560483219, -40634.68634668343, -41374.04661348355},
    {0.72790760911844, 0.6625865363507474, -40898.127216489906, -41642.448163028566},
    {0.72790760911844, 0.6625865363507474, -40898.127216489906, -41642.448163028566},
    {-0.13240223074695182, -0.12052069094705689, 13102.113210801885, 13341.730864610707},
    {-0.13240223074695182, -0.12052069094705689, 13102.113210801885, 13341.730864610707},
    {0.05540434530522462, 0.05043251318512389, -8310.321714683276, -8459.631721822127},
    {0.05540434530522462, 0.05043251318512389, -8310.321714683276, -8459.631721822127},
    {-5.471584118829007, -6.440419929392991, -5.471584118829007, -6.440419929392991},
    {0, 0, 0, 0},
    {0, 0, 0, 0},
    {0.0833854324859753, 0.07601987866296203, 0.0833854324859753, 0.07601987866296203},
    {-0.020898947058973077, -0.018841477557169625, -0.020898947058973077, -0.018841477557169625},
    {0, 0, 0, 0},
    {0.0833854324859753, 0.07601987866296203, 0.0833854324859753, 0.07601987866296203},
    {-0.020898947058973077, -0.018841477557169625, -0.020898947058973077, -0.018841477557169625},
    {0, 0, 0, 0},
    {-0.131617170505575, -0.11965079949456925, -0.131617170505575, -0.11965079949456925},
    {-0.131617170505575, -0.11965079949456925, -0.131617170505575, -0.11965079949456925},
};

// The general lifted state, twelve significant digits: {set 1, set 2}.
const std::array<double, 2> kGeneral[kN] = {
    {-33.0475665099, -42.286922027},      {7.94015897894, 6.35290602386},
    {7.71229174015, 7.95702161104},       {73.9954665095, 72.5906806798},
    {669.21537683, 663.160169122},        {69.5655976772, 73.6906176552},
    {20.8197367469, 18.9487182424},       {4.55783831746, 4.14768212738},
    {0.133852909547, 0.122097067891},     {18.8886003524, 17.1912564309},
    {10.7649239892, 9.79637152367},       {0.587664999049, 0.536601086337},
    {7.88284747301, 7.17260544835},       {7.37411935858, 6.70962890951},
    {0.95671231519, 0.868092002684},      {0.978774226446, 0.888134220455},
    {-0.076792735367, -0.0699524352507},  {0.0567924379386, 0.0517695517256},
    {0.0558873732712, 0.0479630486141},   {0.0619504411116, 0.0534212810299},
    {-19.5422448892, -24.1285588717},     {3.33572375044, 2.96584476362},
    {2.39436720765, 1.89021650774},       {4.58589123357, 4.17202042866},
    {0.753459946968, 0.686200315994},     {-0.0137590239746, -0.0125577054179},
    {4.50189988409, 4.096185141},         {2.81467508702, 2.56010383523},
    {0.102363061644, 0.0929971786001},    {1.33037619441, 1.20916662796},
    {1.46750247897, 1.33382898375},
};

// The trailing digits matter, because the mass tests compare with EXPECT_EQ. Neighbouring doubles
// near 62 are about 7.1e-15 apart, so writing plain 62 would name a different double and fail.
constexpr double kTotalMass1 = 62.000000000000014;
constexpr double kTotalMass2 = 62.000045050140045;

// Diagonal of M at the zero pose, twelve significant digits: {set 1, set 2}.
const std::array<double, 2> kMassDiagonal[kN] = {
    {11.0769388257, 10.8963270385},     {10.8912770212, 10.610446173},
    {1.63079918573, 1.46287675421},     {kTotalMass1, kTotalMass2},
    {kTotalMass1, kTotalMass2},         {kTotalMass1, kTotalMass2},
    {2.29090743771, 2.0847634696},      {2.27618259954, 2.07192443424},
    {0.0423368706193, 0.0385376548006}, {2.29090743771, 2.0847634696},
    {2.27618259954, 2.07192443424},     {0.0423368706193, 0.0385376548006},
    {0.387673332898, 0.352320116366},   {0.387673332898, 0.352320116366},
    {0.010791047868, 0.0092815722234},  {0.010791047868, 0.0092815722234},
    {0.00543590697698, 0.00493984454701}, {0.00543590697698, 0.00493984454701},
    {0.000872992665928, 0.000230225297132}, {0.000872992665928, 0.000230225297132},
    {3.4825240453, 3.60289703748},      {3.64210995762, 3.71180510204},
    {0.7914691346, 0.608510551083},     {0.379632705339, 0.345261395748},
    {0.378723530802, 0.344432627169},   {0.00522827491566, 0.00475545694037},
    {0.379632705339, 0.345261395748},   {0.378723530802, 0.344432627169},
    {0.00522827491566, 0.00475545694037}, {0.0582013447217, 0.0528411805914},
    {0.0582013447217, 0.0528411805914},
};

// Tolerance of a value tabled with twelve significant digits, plus the
// rounding of the terms that form it.
double twelve_digits(double v, double terms) { return 1e-11 * std::fabs(v) + 1e-12 * terms; }

// Sets 1 and 1b share column 0, since they have the same masses and the tabled states that use
// this column index are lifted, where the spheres play no part.
int set_column(ParamSet s) { return s == ParamSet::p2 ? 1 : 0; }

// --- generalized forces at the tabled states, through the libraries ----------

class InverseDynamicsValues : public ::testing::TestWithParam<Deliverable> {};

// Lifted at rest only gravity acts; set 1b has the masses of set 1.
TEST_P(InverseDynamicsValues, LiftedAtRest) {
  const Deliverable& d = GetParam();
  const Vec f = forces(d, lifted_rest());
  const bool set2 = d.set == ParamSet::p2;
  // About 1.2e-9 for each row, set by the body weight rather than by the row's own value. Small
  // rows and rows tabled as zero are thus checked to an absolute bound, not to a number of digits.
  const double tol = 2e-12 * 608.0;
  for (int k : coords(d)) {
    const double expected = set2 ? kRest[k].lifted_2 : kRest[k].lifted_1;
    EXPECT_NEAR(f[k], expected, tol) << "coordinate " << k;
  }
}

// The all-zero input puts the feet deep in the ground. The trunk and arm rows
// feel no contact and keep the lifted values and their scale.
TEST_P(InverseDynamicsValues, NullInput) {
  const Deliverable& d = GetParam();
  // The raw output is read here, so the coordinate has to go through row_of when it is compared,
  // unlike in the tests that use forces.
  const std::vector<double> o = wbm_test::library(d).eval_null_input();
  const bool set2 = d.set == ParamSet::p2;
  for (int k : coords(d)) {
    const bool trunk = k >= wbm::lumbar_ext;
    // Set 1b has lower spheres: only its contact-free rows are tabled.
    if (d.set == ParamSet::p1b && !trunk) continue;
    const double expected = set2 ? kRest[k].null_2 : kRest[k].null_1;
    // The contact rows reach almost 1e6, which makes their bound about 1.9e-6. Applying that to
    // the trunk and arms would hide real differences in values as small as 0.02, so those keep the
    // bound of the lifted test.
    double tol = trunk ? 2e-12 * 608.0 : 2e-12 * 964801.6;
    // These rows get a much narrower absolute bound than the other root and leg rows.
    if (k == wbm::pelvis_x || k == wbm::hip_introt_l || k == wbm::hip_introt_r) tol = 1e-9;
    EXPECT_NEAR(o[row_of(d, k)], expected, tol) << "coordinate " << k;
  }
}

// Mass-matrix diagonal at the zero pose (lifted; M does not depend on the root
// translations).
TEST_P(InverseDynamicsValues, MassMatrixDiagonalAtZeroPose) {
  const Deliverable& d = GetParam();
  // Starts from the lifted pose so that no contact force enters the subtraction; large contact
  // values would cost digits of the small diagonal entries.
  const Vec q = lifted_rest().q;
  ToeState rest;
  rest.q = q;
  const Vec base = forces(d, rest);
  const int col = set_column(d.set);
  for (int k : coords(d)) {
    ToeState s = rest;
    s.qdd[k] = 1.0;
    const Vec f = forces(d, s);
    const double expected = kMassDiagonal[k][col];
    // The subtraction loses digits when both forces are large, so the bound also follows the
    // terms. For pelvis_y in set 1 the base is 608 and a unit acceleration adds 62, giving 670;
    // the bound is 1e-11 * 62 + 1e-12 * 670, about 1.3e-9.
    EXPECT_NEAR(f[k] - base[k], expected,
                twelve_digits(expected, std::max(std::fabs(f[k]), std::fabs(base[k]))))
        << "coordinate " << k;
  }
}

INSTANTIATE_TEST_SUITE_P(AllDeliverables, InverseDynamicsValues,
                         ::testing::ValuesIn(wbm_test::deliverables()), param_name);

// The general lifted state turns the toe joints too: with toe joints only.
class InverseDynamicsGeneralState : public ::testing::TestWithParam<Deliverable> {};

TEST_P(InverseDynamicsGeneralState, TwelveDigits) {
  const Deliverable& d = GetParam();
  const Vec f = forces(d, general_state());
  const int col = set_column(d.set);
  // Running over all 31 coordinates without has is allowed because this suite is instantiated with
  // toe-joint deliverables alone, where row and coordinate number agree.
  for (int k = 0; k < kN; ++k) {
    const double expected = kGeneral[k][col];
    // Mostly relative, so small rows are checked to their tabled digits: for the entry -0.01376
    // the bound is about 2.4e-13. The constant part covers rounding where the relative part
    // becomes tiny.
    EXPECT_NEAR(f[k], expected, 1e-11 * std::fabs(expected) + 1e-13) << "coordinate " << k;
  }
}

INSTANTIATE_TEST_SUITE_P(WithToeJoints, InverseDynamicsGeneralState,
                         ::testing::ValuesIn(with_toe_deliverables()), param_name);

// --- identities of the equations of motion -----------------------------------

class InverseDynamicsIdentities : public ::testing::TestWithParam<Deliverable> {};

// Branches of the kinematic tree, used to decide which entries of the mass matrix can differ from
// zero.
enum Group { root, leg_l, leg_r, lumbar, arm_l, arm_r };

// The lists use with-toe numbers, so callers pass coordinates and not output rows. The default
// covers the remaining right-arm coordinates 26, 27, 28 and 30. A renumbering of the coordinates
// has to be carried over here by hand.
Group group_of(int k) {
  switch (k) {
    case 0: case 1: case 2: case 3: case 4: case 5: return root;
    case 6: case 7: case 8: case 12: case 14: case 16: case 18: return leg_l;
    case 9: case 10: case 11: case 13: case 15: case 17: case 19: return leg_r;
    case 20: case 21: case 22: return lumbar;
    case 23: case 24: case 25: case 29: return arm_l;
    default: return arm_r;
  }
}

// The root pairs whose coupling vanishes at every pose.
bool root_zero(int i, int j) {
  // Sorting the pair makes the test independent of argument order. Pairs among 3, 4 and 5 vanish
  // because translations along perpendicular axes share no inertia. Pair (0, 5) is the rotation
  // about the ground's z axis with the translation along z: such a turn moves no mass along z.
  const int a = std::min(i, j), b = std::max(i, j);
  return (a == 0 && b == 5) || (a == 3 && b == 4) || (a == 3 && b == 5) || (a == 4 && b == 5);
}

// Two joints couple when some body is moved by both, which means one lies on the path from the
// root to the other. So (20, 23), lumbar and left arm, may couple, while (23, 26), the two arms,
// and (6, 20), a leg and the lumbar joint, may not. The root pairs must be ruled out first, since
// the next condition accepts everything that involves the root.
bool may_couple(int i, int j) {
  if (root_zero(i, j)) return false;
  const Group a = group_of(i), b = group_of(j);
  if (a == root || b == root || a == b) return true;
  if (a == lumbar) return b == arm_l || b == arm_r;
  if (b == lumbar) return a == arm_l || a == arm_r;
  return false;
}

TEST_P(InverseDynamicsIdentities, MassMatrixIsSymmetricAndPositiveDefinite) {
  const Deliverable& d = GetParam();
  const std::vector<int> ks = coords(d);
  // The factorisation works on positions in ks, not on coordinate numbers. Using all 31 would
  // bring in the empty toe rows of a deliverable without toe joints, and their pivots would be
  // zero.
  const int n = static_cast<int>(ks.size());
  int index = 0;
  for (const ToeState& s : identity_states(d)) {
    SCOPED_TRACE("state " + std::to_string(index++));
    const Mat m = mass_matrix(d, s.q);
    double largest = 0.0;
    for (int i : ks)
      for (int j : ks) largest = std::max(largest, std::fabs(m[i][j]));
    for (int i : ks)
      for (int j : ks) EXPECT_NEAR(m[i][j], m[j][i], 1e-12 * largest) << i << "," << j;

    // Cholesky of the symmetric part: every pivot positive.
    std::vector<std::vector<double>> l(n, std::vector<double>(n, 0.0));
    // Works column by column. In each column r starts at c, so the diagonal l[c][c] is set before
    // the entries below divide by it.
    for (int c = 0; c < n; ++c) {
      for (int r = c; r < n; ++r) {
        // Averages the two mirrored entries, because the measured matrix is symmetric only up to
        // rounding, then subtracts what the finished columns already account for.
        double sum = 0.5 * (m[ks[r]][ks[c]] + m[ks[c]][ks[r]]);
        for (int p = 0; p < c; ++p) sum -= l[r][p] * l[c][p];
        if (r == c) {
          // Has to be an ASSERT: going on with a pivot that is not positive would take the root of
          // a negative number or divide by zero, and fill later pivots with NaN.
          ASSERT_GT(sum, 0.0) << "pivot of coordinate " << ks[c];
          l[c][c] = std::sqrt(sum);
        } else {
          l[r][c] = sum / l[c][c];
        }
      }
    }
  }
}

// Structural zeros are exact; every root row couples with every coordinate
// except those zeros; the translational block is total_mass times identity.
TEST_P(InverseDynamicsIdentities, MassMatrixCouplings) {
  const Deliverable& d = GetParam();
  // The reference mass comes from the double model, so the translational diagonal ties the library
  // to the model's mass constants.
  const double total = wbm::total_mass(wbm::parameter_set(set_id(d.set)));
  const std::vector<ToeState> states = identity_states(d);
  for (size_t n = 0; n < states.size(); ++n) {
    SCOPED_TRACE("state " + std::to_string(n));
    const Mat m = mass_matrix(d, states[n].q);
    const bool general_pose = n > 0;  // state 0 is the zero pose
    for (int i : coords(d))
      for (int j : coords(d)) {
        if (!may_couple(i, j)) {
          // Exact equality is intended. A tolerance would let through a small false coupling
          // between separate limbs.
          EXPECT_EQ(m[i][j], 0.0) << i << "," << j;
        } else if (general_pose && (group_of(i) == root || group_of(j) == root)) {
          // In the zero pose, symmetry and aligned axes make some permitted couplings vanish,
          // hence the restriction to general poses. Pairs without a root coordinate are not
          // required to be non-zero.
          EXPECT_NE(m[i][j], 0.0) << i << "," << j;
        }
      }
    for (int k : {3, 4, 5}) EXPECT_NEAR(m[k][k], total, 1e-12 * total) << k;
  }
}

// c(q, qd) = F(q, qd, 0) - F(q, 0, 0) equals the Christoffel terms of M:
// (dM/dt) qd - 1/2 d(qd' M qd)/dq, both from finite differences of M qd.
TEST_P(InverseDynamicsIdentities, VelocityTermsAreChristoffelTermsOfM) {
  const Deliverable& d = GetParam();
  // With a fourth-order stencil the truncation error is of order 1e-12 times a fifth derivative,
  // and rounding is amplified by about a thousand. The tolerance of 1e-9 below leaves room for
  // both.
  const double h = 1e-3;
  int index = 0;
  for (const ToeState& s : identity_states(d)) {
    SCOPED_TRACE("state " + std::to_string(index++));
    ToeState moving = s, still = s;
    moving.qdd.fill(0.0);
    still.qdd.fill(0.0);
    still.qd.fill(0.0);
    const Vec fm = forces(d, moving), fs = forces(d, still);
    Vec c{};
    // Both runs have zero acceleration and the same pose, so the subtraction removes gravity and
    // leaves the part caused by speed.
    for (int k = 0; k < kN; ++k) c[k] = fm[k] - fs[k];

    const Vec& qd = s.qd;
    // Moves the pose along the speed direction while the qd multiplied by M stays fixed, so the
    // derivative is (dM/dt) qd without any acceleration term. With a single coordinate, M' = 2 and
    // qd = 3, this term is 18, the energy term below is 9, and their difference 9 is the velocity
    // force.
    const Vec term1 = derivative(
        [&](double t) {
          Vec q = s.q;
          for (int k = 0; k < kN; ++k) q[k] += t * qd[k];
          return mass_times(d, q, qd);
        },
        h);
    Vec expected{};
    for (int i : coords(d)) {
      double term2 = 0.0;
      // M does not depend on the root translations, so their energy gradient is zero. Skipping
      // them also saves eight library evaluations per coordinate: four stencil points with two
      // runs each.
      if (!is_translation(i)) {
        term2 = 0.5 * derivative_scalar(
                          [&](double t) {
                            Vec q = s.q;
                            q[i] += t;
                            const Vec mv = mass_times(d, q, qd);
                            double e = 0.0;
                            // Forms qd' M qd, twice the kinetic energy; the factor 0.5 outside
                            // makes up for it. Absent toe coordinates add nothing, as both their
                            // speed and their row of mv are zero.
                            for (int k = 0; k < kN; ++k) e += qd[k] * mv[k];
                            return e;
                          },
                          h);
      }
      expected[i] = term1[i] - term2;
    }
    const double tol = 1e-9 * std::max(1.0, max_abs(expected));
    for (int i : coords(d)) EXPECT_NEAR(c[i], expected[i], tol) << "coordinate " << i;
  }
}

// Potential V = -sum w_b y_b over the mass centres, from the double model's
// forward kinematics and mass constants.
double potential(const wbm::ParameterSet& ps, const Vec& q) {
  // Speeds and accelerations stay zero, since only the positions of the bodies are used.
  wbm::State<double> st{};
  st.q = q;
  const auto kin = wbm::forward_kinematics(ps, st);
  double v = 0.0;
  for (int b = 0; b < wbm::body_count; ++b) {
    const auto& held = ps.bodies[b];
    const auto& k = kin[b];
    // Height of the mass centre: the body origin plus the second row of R times the centre in body
    // axes. The other two ground components do not affect the potential.
    const double y = k.p[1] + (k.R[1][0] * held.com[0] + k.R[1][1] * held.com[1] + k.R[1][2] * held.com[2]);
    // The held weight is negative, -(mass * 9.80665), so subtracting it makes the potential rise
    // with height: a body of mass 1 at y = 2 adds 19.6133.
    v -= held.weight * y;
  }
  return v;
}

TEST_P(InverseDynamicsIdentities, GravityTermsAreGradientOfPotential) {
  const Deliverable& d = GetParam();
  const wbm::ParameterSet& ps = wbm::parameter_set(set_id(d.set));
  const double h = 1e-3;
  int index = 0;
  for (const ToeState& s : identity_states(d)) {
    SCOPED_TRACE("state " + std::to_string(index++));
    ToeState rest;
    rest.q = s.q;
    // With speeds and accelerations at zero and the feet lifted, the generalized forces consist of
    // gravity alone and can be compared with the gradient.
    const Vec g = forces(d, rest);
    const double tol = 1e-10 * std::max(1.0, max_abs(g));
    for (int i : coords(d)) {
      const double grad = derivative_scalar(
          [&](double t) {
            Vec q = s.q;
            q[i] += t;
            // Passes q to the model without going through input, which is why the states must have
            // been through fit. For pelvis_y the gradient is simply the total weight, about 608.
            return potential(ps, q);
          },
          h);
      EXPECT_NEAR(g[i], grad, tol) << "coordinate " << i;
    }
  }
}

// In and out of contact F(q, qd, qdd) = F(q, qd, 0) + M(q) qdd: the contact
// forces do not depend on the accelerations.
TEST_P(InverseDynamicsIdentities, LinearInAccelerations) {
  const Deliverable& d = GetParam();
  std::vector<ToeState> states = random_lifted(3, 5u);
  for (const auto& s : random_contact(5, 6u)) states.push_back(s);
  int index = 0;
  for (ToeState s : states) {
    SCOPED_TRACE("state " + std::to_string(index++));
    s = fit(d, s);
    // The matrix is measured at zero speed, while the forces it has to explain include speeds.
    // Agreement therefore also shows that speed does not change the acceleration part.
    const Mat m = mass_matrix(d, s.q);
    ToeState no_acc = s;
    no_acc.qdd.fill(0.0);
    const Vec f = forces(d, s), f0 = forces(d, no_acc);
    for (int i : coords(d)) {
      double expected = f0[i];
      for (int j : coords(d)) expected += m[i][j] * s.qdd[j];
      // Scaling by the coordinate's own half keeps the trunk and arm rows tightly bounded in the
      // contact states, where root and leg rows lose digits to the large contact forces.
      EXPECT_NEAR(f[i], expected, 1e-12 * half_scale(f0, i)) << "coordinate " << i;
    }
  }
}

// Lifted, the generalized forces do not depend on the root translations.
TEST_P(InverseDynamicsIdentities, LiftedForcesIgnoreRootTranslations) {
  const Deliverable& d = GetParam();
  const std::array<V3, 3> moves = {V3{3.0, 1.5, -2.0}, V3{-4.0, 3.0, 5.0}, V3{0.25, 10.0, 0.5}};
  int index = 0;
  for (const ToeState& s : identity_states(d)) {
    SCOPED_TRACE("state " + std::to_string(index++));
    const Vec f = forces(d, s);
    const double tol = 1e-12 * std::max(1.0, max_abs(f));
    for (const V3& m : moves) {
      ToeState moved = s;
      moved.q[wbm::pelvis_x] = m[0];
      // Gives pelvis heights of 3.5, 5 and 12. The height must stay well above the feet's reach,
      // as contact would make the forces depend on position.
      moved.q[wbm::pelvis_y] = 2.0 + m[1];
      moved.q[wbm::pelvis_z] = m[2];
      const Vec g = forces(d, moved);
      for (int k : coords(d)) EXPECT_NEAR(g[k], f[k], tol) << "coordinate " << k;
    }
  }
}

// Left/right twins and the coordinates that a mirror image reverses.
constexpr std::array<std::array<int, 2>, 11> kTwins = {{{6, 9}, {7, 10}, {8, 11}, {12, 13}, {14, 15},
                                                        {16, 17}, {18, 19}, {23, 26}, {24, 27},
                                                        {25, 28}, {29, 30}}};
// The mirror image reverses z. Two of the root rotations, the sideways translation 5 and two
// lumbar coordinates change sign under it, so they have to be zero in a symmetric state.
constexpr std::array<int, 5> kMirrorOdd = {1, 2, 5, 21, 22};

TEST_P(InverseDynamicsIdentities, MirrorSymmetricStateGivesMirroredForces) {
  const Deliverable& d = GetParam();
  std::vector<ToeState> states = random_lifted(5, 7u);
  for (const auto& s : random_contact(5, 8u)) states.push_back(s);
  int index = 0;
  for (ToeState s : states) {
    SCOPED_TRACE("state " + std::to_string(index++));
    // Copies the left value onto the right twin, after which both sides move alike. Without this
    // step and the zeroing below, the random state would have no symmetry to check.
    for (const auto& t : kTwins) {
      s.q[t[1]] = s.q[t[0]];
      s.qd[t[1]] = s.qd[t[0]];
      s.qdd[t[1]] = s.qdd[t[0]];
    }
    for (int k : kMirrorOdd) s.q[k] = s.qd[k] = s.qdd[k] = 0.0;
    s = fit(d, s);
    const Vec f = forces(d, s);
    const double tol = 1e-12 * std::max(1.0, max_abs(f));
    for (const auto& t : kTwins)
      if (has(d, t[0])) {
        EXPECT_NEAR(f[t[1]], f[t[0]], tol) << "twins " << t[0] << "," << t[1];
      }
    // Mirroring leaves the state as it is but reverses the sign of these forces. A value equal to
    // its own negative must be zero.
    for (int k : kMirrorOdd) EXPECT_NEAR(f[k], 0.0, tol) << "coordinate " << k;
  }
}

// A NaN acceleration of knee_ext_l reaches the forces of the left leg chain
// and the root, and no other output.
TEST_P(InverseDynamicsIdentities, NanKneeAccelerationReachesOnlyItsChain) {
  const Deliverable& d = GetParam();
  std::vector<ToeState> states = {general_state(), random_contact(1, 9u)[0]};
  for (ToeState s : states) {
    // fit comes before the NaN is set and works on a copy, so the two steps do not disturb each
    // other.
    s = fit(d, s);
    s.qdd[wbm::knee_ext_l] = std::numeric_limits<double>::quiet_NaN();
    // Reads the raw output instead of using forces, so the reported vectors after the force rows
    // are checked as well: they must stay free of NaN.
    const std::vector<double> o = wbm_test::library(d).eval(input(d, s));
    std::vector<bool> expect_nan(o.size(), false);
    // Root coordinates plus the left leg. NaN times zero is still NaN, so the test also notices an
    // acceleration that enters another row with a zero factor, which a finite value would not
    // reveal.
    for (int k : {0, 1, 2, 3, 4, 5, 6, 7, 8, 12, 14, 16, 18})
      if (has(d, k)) expect_nan[row_of(d, k)] = true;
    for (size_t r = 0; r < o.size(); ++r)
      EXPECT_EQ(std::isnan(o[r]), bool(expect_nan[r])) << "output " << r;
  }
}

INSTANTIATE_TEST_SUITE_P(AllDeliverables, InverseDynamicsIdentities,
                         ::testing::ValuesIn(wbm_test::deliverables()), param_name);

// Both output layouts report the same generalized forces, in and out of
// contact.
TEST(InverseDynamicsLayouts, SameForcesInBothLayouts) {
  std::vector<ToeState> states = random_lifted(3, 3u);
  for (const auto& s : random_contact(5, 4u)) states.push_back(s);
  for (const auto& d : wbm_test::deliverables()) {
    if (!d.contact) continue;
    for (const auto& e : wbm_test::deliverables()) {
      // Pairs each contact-layout library with the body-point library of the same structure and
      // parameter set. Because the structure agrees, fit(d, s) is valid for both.
      if (e.contact || e.toe != d.toe || e.set != d.set) continue;
      SCOPED_TRACE(std::string(d.name) + " against " + e.name);
      for (const ToeState& s : states) {
        const Vec a = forces(d, fit(d, s)), b = forces(e, fit(d, s));
        for (int k : coords(d)) EXPECT_NEAR(b[k], a[k], 1e-12 * half_scale(a, k)) << "coordinate " << k;
      }
    }
  }
}

// --- kinematic tree (double model) -------------------------------------------

constexpr std::array<wbm::SetId, 3> kSets = {wbm::SetId::parameter_set_1, wbm::SetId::parameter_set_1b,
                                             wbm::SetId::parameter_set_2};

// Calls the double model directly with all 31 coordinates; no library and no fit are involved, so
// toe values take effect here.
std::array<wbm::BodyKinematics<double>, wbm::body_count> body_kinematics(wbm::SetId id, const ToeState& s) {
  wbm::State<double> st{};
  st.q = s.q;
  st.qd = s.qd;
  st.qdd = s.qdd;
  return wbm::forward_kinematics(wbm::parameter_set(id), st);
}

// The sideways axis is z, with right-hand bodies at positive z, so a left-hand reference is the
// right-hand one with z negated.
V3 mirror(const V3& p) { return {p[0], p[1], -p[2]}; }

void expect_point(const V3& got, const V3& expected, double tol) {
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(got[i], expected[i], tol) << "component " << i;
}

// One row serves both sides: the points are given for the right body, and the left one is expected
// at their mirror image. The torso names itself twice, which works because its z is zero.
struct ZeroOrigin {
  wbm::Body right, left;
  V3 set1, set2;
  // Values with ten decimals can be off by 5e-11 from their own rounding, hence 6e-11; rows with
  // full digits use 1e-12.
  double tol;  // ten decimals or every digit
};

const ZeroOrigin kZeroOrigins[] = {
    {wbm::femur_r, wbm::femur_l, {-0.0682778002, -0.0638353973, 0.0823306940}, {-0.0682778002, -0.0638353973, 0.0823306940}, 6e-11},
    {wbm::tibia_r, wbm::tibia_l, {-0.0727900102, -0.4607426373, 0.0823306940}, {-0.0727900125, -0.4607426433, 0.0823306940}, 6e-11},
    {wbm::talus_r, wbm::talus_l, {-0.0727900102, -0.8764374665, 0.0823306940}, {-0.0727900125, -0.8764374686, 0.0823306940}, 6e-11},
    {wbm::calcaneus_r, wbm::calcaneus_l, {-0.11736210208285, -0.9147765941781313, 0.08956897507908831},
     {-0.11736210440431798, -0.9147765962817195, 0.08956897507908836}, 1e-12},
    {wbm::toes_r, wbm::toes_l, {0.0460475767, -0.9166044429, 0.0905560134}, {0.0460475744, -0.9166044450, 0.0905560134}, 6e-11},
    {wbm::torso, wbm::torso, {-0.0972499926, 0.0787077894, 0}, {-0.0972499926, 0.0787077894, 0}, 6e-11},
    {wbm::humerus_r, wbm::humerus_l, {-0.0944357046, 0.4345411000, 0.1516415117}, {-0.0944357046, 0.4345411000, 0.1516415117}, 6e-11},
    {wbm::ulna_r, wbm::ulna_l, {-0.0809296350, 0.1403823160, 0.1417822042}, {-0.0809296350, 0.1403823160, 0.1417822042}, 6e-11},
    {wbm::radius_r, wbm::radius_l, {-0.0875396313, 0.1276015486, 0.1674115388}, {-0.0875310615, 0.1276181186, 0.1673783108}, 6e-11},
    {wbm::hand_r, wbm::hand_l, {-0.0868101255, -0.1046312151, 0.1625196003}, {-0.0868025015, -0.1043135588, 0.1624927146}, 6e-11},
};

TEST(KinematicTree, ZeroStateOrigins) {
  for (wbm::SetId id : kSets) {
    SCOPED_TRACE("set " + std::to_string(static_cast<int>(id)));
    const auto kin = body_kinematics(id, ToeState{});
    // Zero tolerance: the pelvis origin has to sit exactly at the ground origin.
    expect_point(kin[wbm::pelvis].p, {0, 0, 0}, 0.0);
    for (const auto& row : kZeroOrigins) {
      const V3& right = id == wbm::SetId::parameter_set_2 ? row.set2 : row.set1;
      SCOPED_TRACE("body " + std::to_string(row.right));
      expect_point(kin[row.right].p, right, row.tol);
      expect_point(kin[row.left].p, mirror(right), row.tol);
    }
  }
}

// At the zero state every frame is the ground frame except the radius and the
// hand, which carry the weld rotation; nothing moves.
TEST(KinematicTree, ZeroStateFramesAndRates) {
  // Just the left rotation is taken from the model. The right one is derived from it by flipping
  // the entries with exactly one index equal to 2: (0, 2) changes sign, (2, 2) does not.
  const wbm::Mat3<double>& sl = wbm::radius_weld_rotation_l;
  for (wbm::SetId id : kSets) {
    const auto kin = body_kinematics(id, ToeState{});
    for (int b = 0; b < wbm::body_count; ++b) {
      SCOPED_TRACE("body " + std::to_string(b));
      const bool left_weld = b == wbm::radius_l || b == wbm::hand_l;
      const bool right_weld = b == wbm::radius_r || b == wbm::hand_r;
      for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
          double expected = i == j ? 1.0 : 0.0;
          if (left_weld) expected = sl[i][j];
          // S_R = D S_L D with D = diag(1, 1, -1).
          if (right_weld) expected = ((i == 2) != (j == 2)) ? -sl[i][j] : sl[i][j];
          EXPECT_NEAR(kin[b].R[i][j], expected, 1e-15) << i << "," << j;
        }
      for (int i = 0; i < 3; ++i) {
        // Compared exactly, since with zero speeds and accelerations each product in the rates is
        // zero and no rounding can arise.
        EXPECT_EQ(kin[b].omega[i], 0.0);
        EXPECT_EQ(kin[b].alpha[i], 0.0);
        EXPECT_EQ(kin[b].v[i], 0.0);
        EXPECT_EQ(kin[b].a[i], 0.0);
      }
    }
  }
}

// Coordinates missing from q stay at zero. The body is named separately, so one pose can serve
// several bodies along the chain.
struct PoseCase {
  const char* name;
  wbm::SetId set;
  std::vector<std::pair<int, double>> q;
  wbm::Body body;
  V3 origin;
};

// Given for the right leg in the pose kLegR. The left-leg cases use the mirrored points with
// kLegL, which sets the same angles on the other side.
const V3 kLegTibia = {0.11804983033020237, -0.41431753855271236, 0.08233069400586876};
const V3 kLegTalus = {-0.08124488705052056, -0.7791240717202789, 0.08233069400586876};
const V3 kLegCalcaneus = {-0.1329846374128812, -0.8071979071264451, 0.0889496665544454};
const V3 kLegToes = {0.025501284295824933, -0.8453813559081492, 0.07749212527809109};
// kPoses copies these vectors during its own initialisation. Objects like these are initialised in
// order of definition within a file, so they have to stand above it.
const std::vector<std::pair<int, double>> kLegR = {{wbm::hip_flex_r, 0.5}, {wbm::knee_ext_r, -1.0},
                                                   {wbm::ankle_dorsi_r, 0.3}, {wbm::subtalar_inv_r, 0.2}};
const std::vector<std::pair<int, double>> kLegL = {{wbm::hip_flex_l, 0.5}, {wbm::knee_ext_l, -1.0},
                                                   {wbm::ankle_dorsi_l, 0.3}, {wbm::subtalar_inv_l, 0.2}};
constexpr wbm::SetId kSet1 = wbm::SetId::parameter_set_1;
constexpr wbm::SetId kSet2 = wbm::SetId::parameter_set_2;

const PoseCase kPoses[] = {
    {"pitch calcaneus_r", kSet1, {{wbm::pelvis_pitch, 0.5}}, wbm::calcaneus_r,
     {0.3355723271516621, -0.8590583760789858, 0.08956897507908831}},
    {"pitch calcaneus_l", kSet1, {{wbm::pelvis_pitch, 0.5}}, wbm::calcaneus_l,
     {0.3355723271516621, -0.8590583760789858, -0.08956897507908831}},
    {"leg tibia_r", kSet1, kLegR, wbm::tibia_r, kLegTibia},
    {"leg talus_r", kSet1, kLegR, wbm::talus_r, kLegTalus},
    {"leg calcaneus_r", kSet1, kLegR, wbm::calcaneus_r, kLegCalcaneus},
    {"leg toes_r", kSet1, kLegR, wbm::toes_r, kLegToes},
    {"leg calcaneus_r set 2", kSet2, kLegR, wbm::calcaneus_r,
     {-0.13298463478088912, -0.8071979100854885, 0.08894966655444544}},
    {"left leg tibia_l", kSet1, kLegL, wbm::tibia_l, mirror(kLegTibia)},
    {"left leg talus_l", kSet1, kLegL, wbm::talus_l, mirror(kLegTalus)},
    {"left leg calcaneus_l", kSet1, kLegL, wbm::calcaneus_l, mirror(kLegCalcaneus)},
    {"left leg toes_l", kSet1, kLegL, wbm::toes_l, mirror(kLegToes)},
};

TEST(KinematicTree, OriginsInPoses) {
  for (const auto& c : kPoses) {
    SCOPED_TRACE(c.name);
    ToeState s;
    for (const auto& [k, v] : c.q) s.q[k] = v;
    expect_point(body_kinematics(c.set, s)[c.body].p, c.origin, 1e-12);
  }
}

// Pitch and roll speeds at zero angles: the cross term of the roll axis
// turning with the pitch gives alpha; every other body shares both.
TEST(KinematicTree, PelvisAngularVelocityAndAcceleration) {
  // Pitch turns about z and roll about x, so the speeds add up to (1, 0, 1). The pitch carries the
  // roll axis along, and z cross x gives the expected acceleration along y although both joint
  // accelerations are zero.
  ToeState s;
  s.qd[wbm::pelvis_pitch] = 1.0;
  s.qd[wbm::pelvis_roll] = 1.0;
  const auto kin = body_kinematics(kSet1, s);
  for (int b = 0; b < wbm::body_count; ++b) {
    SCOPED_TRACE("body " + std::to_string(b));
    expect_point(kin[b].omega, {1, 0, 1}, 1e-15);
    expect_point(kin[b].alpha, {0, 1, 0}, 1e-15);
  }
}

// Positive adduction moves either knee toward the midline by the same amount.
TEST(KinematicTree, HipAdductionMovesKneesTowardMidline) {
  ToeState s;
  s.q[wbm::hip_add_l] = 0.3;
  s.q[wbm::hip_add_r] = 0.3;
  const auto rest = body_kinematics(kSet1, ToeState{});
  const auto kin = body_kinematics(kSet1, s);
  // Measured against the zero pose, because the left knee starts at negative z and the right one
  // at positive z. Toward the midline therefore means an increase on the left and a decrease on
  // the right.
  const double left = kin[wbm::tibia_l].p[2] - rest[wbm::tibia_l].p[2];
  const double right = kin[wbm::tibia_r].p[2] - rest[wbm::tibia_r].p[2];
  // A threshold for direction, not for size: the knee lies about 0.4 below the hip, so 0.3 rad
  // moves it by roughly 0.12.
  EXPECT_GT(left, 0.01);
  EXPECT_LT(right, -0.01);
  EXPECT_NEAR(left, -right, 1e-15);
}

// --- mass properties (double model) ------------------------------------------

TEST(MassProperties, TotalAndSubtreeMassesBitExact) {
  // Floating-point sums depend on the order of addition. Comparing them exactly also fixes the
  // order in which subtree_mass and total_mass add the bodies; a reordering could change the last
  // digits and fail here.
  struct Sum {
    wbm::Body body;
    double set1, set2;
  };
  const Sum sums[] = {
      {wbm::radius_l, 0.8784720466815499, 0.799639986407453},
      {wbm::ulna_l, 1.3795722986618706, 1.255772654710296},
      {wbm::humerus_l, 3.0560928947935606, 2.781891200036426},
      {wbm::calcaneus_l, 1.2097343696367708, 1.101175590671521},
      {wbm::talus_l, 1.2922200078228319, 1.176259157470343},
      {wbm::tibia_l, 4.350375043571044, 3.9599823965366627},
      {wbm::femur_l, 12.022694193809322, 10.943805278762273},
      {wbm::torso, 28.240278003208967, 31.269842830718254},
      {wbm::pelvis, kTotalMass1, kTotalMass2},
  };
  // Right members of the pairs, in the same order as sums[0..6].
  const wbm::Body right[] = {wbm::radius_r, wbm::ulna_r, wbm::humerus_r, wbm::calcaneus_r,
                             wbm::talus_r, wbm::tibia_r, wbm::femur_r};
  for (wbm::SetId id : kSets) {
    SCOPED_TRACE("set " + std::to_string(static_cast<int>(id)));
    const auto& ps = wbm::parameter_set(id);
    const bool set2 = id == kSet2;
    EXPECT_EQ(wbm::total_mass(ps), set2 ? kTotalMass2 : kTotalMass1);
    for (size_t i = 0; i < std::size(sums); ++i) {
      const double expected = set2 ? sums[i].set2 : sums[i].set1;
      EXPECT_EQ(wbm::subtree_mass(ps, sums[i].body), expected) << "body " << sums[i].body;
      // The torso and pelvis at the end of sums have no counterpart, so the comparison stops after
      // the seven paired entries.
      if (i < std::size(right)) {
        EXPECT_EQ(wbm::subtree_mass(ps, right[i]), expected) << "body " << right[i];
      }
    }
    for (wbm::Body leaf : {wbm::toes_l, wbm::toes_r, wbm::hand_l, wbm::hand_r})
      EXPECT_EQ(wbm::subtree_mass(ps, leaf), ps.bodies[leaf].mass) << "body " << leaf;
  }
}

// Derived constants: weights, trace terms and the doubled toe entries are
// exact doubles of the held values.
TEST(MassProperties, DerivedConstantsBitExact) {
  for (wbm::SetId id : kSets) {
    SCOPED_TRACE("set " + std::to_string(static_cast<int>(id)));
    const auto& ps = wbm::parameter_set(id);
    for (int b = 0; b < wbm::body_count; ++b) {
      SCOPED_TRACE("body " + std::to_string(b));
      const auto& h = ps.bodies[b];
      EXPECT_EQ(h.weight, -(h.mass * 9.80665));
      EXPECT_EQ(wbm::mass_properties(ps, static_cast<wbm::Body>(b)).weight, h.weight);
      // Picks the two axes other than base_axis: 0 gives 1 and 2, 1 gives 0 and 2, 2 gives 0 and
      // 1.
      const int a1 = h.base_axis == 0 ? 1 : 0, a2 = h.base_axis == 2 ? 1 : 2;
      // The entries are differences relative to the base axis, so its own entry is zero and the
      // trace term needs just the other two.
      EXPECT_EQ(h.diff[h.base_axis], 0.0);
      EXPECT_EQ(h.trace, h.diff[a1] + h.diff[a2]);
      // Doubling a double is exact in binary, so equality holds without a tolerance.
      EXPECT_EQ(h.xz2, 2.0 * h.xz);
      EXPECT_EQ(h.yz2, 2.0 * h.yz);
    }
    // The tabled doubled entries of the left toes; the right toes are negated.
    const bool set2 = id == kSet2;
    const auto& tl = ps.bodies[wbm::toes_l];
    const auto& tr = ps.bodies[wbm::toes_r];
    EXPECT_EQ(tl.xz2, set2 ? -0.00101149916532 : -0.0010114971577479084);
    EXPECT_EQ(tl.yz2, set2 ? -0.00017540450727 : -0.0001754041314013714);
    EXPECT_EQ(tr.xz2, -tl.xz2);
    EXPECT_EQ(tr.yz2, -tl.yz2);
  }
}

TEST(MassProperties, TalusIsIsotropicPointMass) {
  for (wbm::SetId id : kSets) {
    const auto& ps = wbm::parameter_set(id);
    for (wbm::Body b : {wbm::talus_l, wbm::talus_r}) {
      const auto mp = wbm::mass_properties(ps, b);
      // The same number has to appear on the diagonal for all three axes, with the mass centre at
      // the body origin. That is what makes the rotated inertia independent of the pose.
      const double g0 = ps.bodies[b].g0;
      for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(mp.com[i], 0.0);
        for (int j = 0; j < 3; ++j) EXPECT_EQ(mp.unit_inertia[i][j], i == j ? g0 : 0.0);
      }
      EXPECT_EQ(mp.mass * g0, id == kSet2 ? 0.00062714132461258 : 0.0006889677009101822);
    }
  }
}

// Whatever the talus rotation, its ground-frame unit inertia is g0 * 1 and its
// mass centre stays at the origin.
TEST(MassProperties, TalusGroundInertiaIgnoresRotation) {
  for (wbm::SetId id : kSets) {
    const auto& ps = wbm::parameter_set(id);
    // The random states serve merely to give the talus many rotations; speeds and accelerations
    // have no bearing on the result.
    for (const ToeState& s : random_lifted(10, 13u)) {
      const auto kin = body_kinematics(id, s);
      for (wbm::Body b : {wbm::talus_l, wbm::talus_r}) {
        const auto& h = ps.bodies[b];
        const wbm::Mat3<double> g = wbm::ground_unit_inertia(h, kin[b].R);
        const wbm::Vec3<double> c = wbm::operator*(kin[b].R, h.com);
        for (int i = 0; i < 3; ++i) {
          EXPECT_EQ(c[i], 0.0);
          // A full product R G R' would leave rounding in the last digits. Exact equality
          // therefore demands that the rotation does not enter the result for this body.
          for (int j = 0; j < 3; ++j) EXPECT_EQ(g[i][j], i == j ? h.g0 : 0.0) << i << j;
        }
      }
    }
  }
}

// Right bodies differ from the left only in c_z, G_xz and G_yz (nonzero for
// the toes alone).
TEST(MassProperties, RightBodiesMirrorLeft) {
  // Pelvis and torso are absent because they lie on the midline and have no twin.
  const std::array<std::array<wbm::Body, 2>, 9> pairs = {{{wbm::femur_l, wbm::femur_r},
                                                          {wbm::tibia_l, wbm::tibia_r},
                                                          {wbm::talus_l, wbm::talus_r},
                                                          {wbm::calcaneus_l, wbm::calcaneus_r},
                                                          {wbm::toes_l, wbm::toes_r},
                                                          {wbm::humerus_l, wbm::humerus_r},
                                                          {wbm::ulna_l, wbm::ulna_r},
                                                          {wbm::radius_l, wbm::radius_r},
                                                          {wbm::hand_l, wbm::hand_r}}};
  for (wbm::SetId id : kSets) {
    const auto& ps = wbm::parameter_set(id);
    for (const auto& p : pairs) {
      SCOPED_TRACE("pair " + std::to_string(p[0]));
      const auto l = wbm::mass_properties(ps, p[0]);
      const auto r = wbm::mass_properties(ps, p[1]);
      EXPECT_EQ(r.mass, l.mass);
      EXPECT_EQ(r.weight, l.weight);
      EXPECT_EQ(r.com[0], l.com[0]);
      EXPECT_EQ(r.com[1], l.com[1]);
      EXPECT_EQ(r.com[2], -l.com[2]);
      for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
          // Mirroring z negates a product of coordinates when exactly one factor is z: the entries
          // (0, 2) and (1, 2) flip, while (0, 1) and (2, 2) stay.
          const bool odd = (i == 2) != (j == 2);
          EXPECT_EQ(r.unit_inertia[i][j], odd ? -l.unit_inertia[i][j] : l.unit_inertia[i][j]) << i << j;
        }
      if (p[0] != wbm::toes_l) {
        EXPECT_EQ(l.com[2], 0.0);
        EXPECT_EQ(l.unit_inertia[0][2], 0.0);
        EXPECT_EQ(l.unit_inertia[1][2], 0.0);
      }
    }
  }
}

// The central inertia m (G - (|c|^2 1 - c c')) is diagonal in every body frame.
TEST(MassProperties, BodyAxesArePrincipalAtMassCentre) {
  for (wbm::SetId id : kSets) {
    const auto& ps = wbm::parameter_set(id);
    for (int b = 0; b < wbm::body_count; ++b) {
      const auto mp = wbm::mass_properties(ps, static_cast<wbm::Body>(b));
      const auto& c = mp.com;
      for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
          EXPECT_EQ(mp.unit_inertia[i][j], mp.unit_inertia[j][i]);
          if (i == j) continue;
          // Off the diagonal the |c|^2 term drops out, so G - (-c c') becomes G + c_i c_j. The two
          // parts must cancel, and the bound below allows for their rounding.
          const double central = mp.mass * (mp.unit_inertia[i][j] + c[i] * c[j]);
          EXPECT_LT(std::fabs(central), 1e-16) << "set " << int(id) << " body " << b << " " << i << j;
        }
    }
  }
}

TEST(MassProperties, SumOfBodyWeights) {
  for (wbm::SetId id : kSets) {
    const auto& ps = wbm::parameter_set(id);
    double sum = 0.0;
    // Held weights are negative, so the sum is minus the body weight. It adds rounded products
    // rather than multiplying the total mass once, which is why it is compared with a tolerance.
    for (const auto& h : ps.bodies) sum += h.weight;
    if (id == kSet2)
      EXPECT_NEAR(sum, -608.01274179096, 1e-11);
    else
      EXPECT_NEAR(sum, -608.0123, 1e-12 * 608.0);
  }
}

// --- generated code against the double model ---------------------------------

class GeneratedVersusModel : public ::testing::TestWithParam<Deliverable> {};

// Output groups: root and legs, trunk and arms, then one group per reported
// vector (3 values in the contact layout, x and z in the body-point layout).
std::vector<std::pair<int, int>> output_groups(const Deliverable& d) {
  // Each group gets its own tolerance scale. Without toe joints the groups start {0, 18}, {18,
  // 29}; in the contact layout {29, 32} follows.
  const int n = n_coords(d);
  const int trunk = row_of(d, wbm::lumbar_ext);
  std::vector<std::pair<int, int>> g = {{0, trunk}, {trunk, n}};
  const int width = d.contact ? 3 : 2;
  // The outputs after the force rows must number a multiple of width, or the last group would
  // reach beyond n_out.
  for (int r = n; r < d.n_out; r += width) g.emplace_back(r, r + width);
  return g;
}

TEST_P(GeneratedVersusModel, AllOutputsAgreeToRounding) {
  const Deliverable& d = GetParam();
  const auto& lib = wbm_test::library(d);
  std::vector<ToeState> states = random_lifted(10, 11u);
  for (const auto& s : random_contact(10, 12u)) states.push_back(s);
  int index = 0;
  for (const ToeState& s : states) {
    SCOPED_TRACE("state " + std::to_string(index++));
    // Library and model receive the identical packed vector, in the deliverable's own numbering,
    // so any difference in the results comes from the evaluation itself.
    const std::vector<double> x = input(d, fit(d, s));
    const std::vector<double> got = lib.eval(x);
    const std::vector<double> want = wbm::evaluate(configuration(d), x);
    // Stops the test when the sizes differ, because the loops below index both vectors with the
    // same row.
    ASSERT_EQ(got.size(), want.size());
    for (const auto& [from, to] : output_groups(d)) {
      double largest = 0.0;
      for (int r = from; r < to; ++r) largest = std::max(largest, std::fabs(want[r]));
      // The scale is taken from the model's values within the group. Large contact forces
      // therefore do not widen the bound for the arms or for a reported vector, and the floor of 1
      // covers groups near zero.
      const double tol = 1e-11 * std::max(1.0, largest);
      for (int r = from; r < to; ++r) EXPECT_NEAR(got[r], want[r], tol) << "output " << r;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(AllDeliverables, GeneratedVersusModel, ::testing::ValuesIn(wbm_test::deliverables()),
                         param_name);

}  // namespace
