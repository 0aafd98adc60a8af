// Foot-ground contact, the two output layouts, the structure without toe
// joints and the parameter sets, checked through the built libraries (and the
// contact law of one sphere through its header).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "host.hpp"
#include "model/configuration.hpp"
#include "model/contact.hpp"
#include "model/model.hpp"

namespace {

using wbm_test::Deliverable;
using wbm_test::Library;
using wbm_test::ParamSet;

// Coordinates in the with-toe numbering are those of the model.

enum class Part { value, speed, accel };
struct Setting {
  int coord;
  Part part;
  double v;
};
Setting q(int k, double v) { return {k, Part::value, v}; }
Setting u(int k, double v) { return {k, Part::speed, v}; }

int n_coord(const Deliverable& d) { return d.toe ? 31 : 29; }
int coord_pos(const Deliverable& d, int k) { return d.toe || k < 18 ? k : k - 2; }
int slot(const Deliverable& d, int k, Part p) {
  const int j = coord_pos(d, k);
  switch (p) {
    case Part::value: return 2 * j;
    case Part::speed: return 2 * j + 1;
    default: return 2 * n_coord(d) + j;
  }
}

std::vector<double> make_input(const Deliverable& d, const std::vector<Setting>& settings) {
  std::vector<double> x(d.n_in, 0.0);
  for (const Setting& s : settings) x[slot(d, s.coord, s.part)] = s.v;
  return x;
}

// Offsets in the contact block (after the generalized forces).
constexpr int kGrfR = 0, kGrfL = 3, kSubtalarR = 6, kSubtalarL = 9, kMomentR = 12, kMomentL = 15;
// Body points in the order of the body-point block; each is x, z, right before left.
enum Point { kPtSubtalar, kPtHip, kPtHand, kPtKnee, kPtToe, kPointCount };
int point_index(const Deliverable& d, int point, bool left, int comp) {
  return n_coord(d) + 4 * point + 2 * (left ? 1 : 0) + comp;
}

// Rounding tolerance: relative to the size of the terms that form a value.
constexpr double kRel = 2e-12;
// Size of the terms behind forces and moments at states with the feet in the
// ground (contact loads of up to some 1e4 N at lever arms of up to ~1 m).
constexpr double kForceScale = 1e5;

double tol(double want, double scale) { return kRel * std::max(std::abs(want), scale); }

// want == 0 means an exact zero of either sign; a NaN want means "not known".
void expect_value(double got, double want, double scale, const std::string& what) {
  if (std::isnan(want)) return;
  if (want == 0.0) {
    EXPECT_EQ(got, 0.0) << what;
  } else {
    EXPECT_NEAR(got, want, tol(want, scale)) << what;
  }
}

const Deliverable& D(const char* name) { return wbm_test::deliverable(name); }
std::vector<double> eval(const char* name, const std::vector<Setting>& settings) {
  return wbm_test::library(name).eval(make_input(D(name), settings));
}

bool is_position_row(const Deliverable& d, int row) {
  const int b = row - n_coord(d);
  if (b < 0) return false;
  return d.contact ? (b >= kSubtalarR && b < kMomentR) : true;
}
double row_scale(const Deliverable& d, int row) { return is_position_row(d, row) ? 1.0 : kForceScale; }

// Deterministic uniform numbers, the same on every standard library.
class Rng {
 public:
  explicit Rng(std::uint64_t seed) : gen_(seed) {}
  double uniform(double lo, double hi) { return lo + (hi - lo) * ((gen_() >> 11) * 0x1.0p-53); }

 private:
  std::mt19937_64 gen_;
};

// A state with the feet near or in the ground: pelvis height 0.85 to 0.95 m,
// every other value within +-0.3, speeds and accelerations within +-1.
std::vector<double> grounded_state(const Deliverable& d, Rng& rng) {
  const int n = n_coord(d);
  std::vector<double> x(d.n_in);
  for (int j = 0; j < n; ++j) {
    x[2 * j] = j == wbm::pelvis_y ? rng.uniform(0.85, 0.95) : rng.uniform(-0.3, 0.3);
    x[2 * j + 1] = rng.uniform(-1.0, 1.0);
    x[2 * n + j] = rng.uniform(-1.0, 1.0);
  }
  return x;
}

std::string describe(const char* lib, int index) {
  return std::string(lib) + " o0[" + std::to_string(index) + "]";
}

// Values that depend only on the parameter set.
struct SetValues {
  double lifted_weight;    // o0[4] with the model lifted clear of the ground
  double subtalar[3];      // subtalar_centre_r at the all-zero state
  double points[5][2];     // right body points at the all-zero state, block order
};
const SetValues kSet1 = {
    608.0123000000001,
    {-0.11736210208285, -0.9147765941781313, 0.08956897507908831},
    {{-0.11736210208285, 0.08956897507908831},
     {-0.06827780017111794, 0.08233069400586876},
     {-0.08681012550059816, 0.16251960034878593},
     {-0.07279001017111794, 0.08233069400586876},
     {0.046047576691349096, 0.09055601340725462}}};
const SetValues kSet2 = {
    608.0127417909557,
    {-0.11736210440431798, -0.9147765962817195, 0.08956897507908836},
    {{-0.11736210440431798, 0.08956897507908836},
     {-0.0682778001711179, 0.0823306940058688},
     {-0.0868025015335129, 0.16249271462810388},
     {-0.07279001249258588, 0.0823306940058688},
     {0.046047574369881036, 0.09055601340725467}}};
const SetValues& set_values(ParamSet s) { return s == ParamSet::p2 ? kSet2 : kSet1; }

const std::vector<Deliverable> matching(bool (*pred)(const Deliverable&)) {
  std::vector<Deliverable> out;
  for (const Deliverable& d : wbm_test::deliverables())
    if (pred(d)) out.push_back(d);
  return out;
}

// ---------------------------------------------------------------------------
// Contact law of one sphere.

struct LawCase {
  double d, x, want, scale;
};

TEST(ContactSphereLaw, NormalForceByDepthAndRate) {
  constexpr double third = 0.3333333333333333;
  // Scale: the products forming the force are at most some 250 N.
  const LawCase cases[] = {
      {-0.02, 0, 242.97072882921262, 250},   {-0.01, 0, 90.35206227855483, 250},
      {-0.005, 0, 36.55262297179358, 250},   {0, 0, 7.497884335871291, 250},
      {0.005, 0, 1.8198479389214421, 250},   {0.01, 0, 0.22396037103926156, 250},
      {0.02, 0, 0.001492863753567801, 250},
      {-0.01, 0.5, 225.88015569638782, 250}, {-0.01, 0.1, 117.45768096212167, 250},
      {-0.01, -0.2, 36.140766377952744, 250}, {-0.01, -0.3, 8.723986781452467, 250},
      {-0.01, -third, 0.0, 0},  // the damping factor rounds to exactly 0
      {-0.01, -0.4, -0.022967788111796495, 250},  // separating: a small pull
      {-0.01, -0.5, -2.610157319404608e-06, 250},
      {-0.01, -0.8, 0.0, 0},  // rate switch rounds to 0
      {0.07, 0, 0.0, 0},      // depth switch rounds to 0
  };
  for (const LawCase& c : cases)
    expect_value(wbm::normal_force(c.d, c.x), c.want, c.scale,
                 "d=" + std::to_string(c.d) + " x=" + std::to_string(c.x));
  // Above the plane the force decays but stays positive until the switch
  // rounds to zero.
  EXPECT_NEAR(wbm::normal_force(0.05, 0.0), 8.85e-11, 0.005e-11);
  EXPECT_GT(wbm::normal_force(0.06, 0.0), 0.0);
}

TEST(ContactSphereLaw, FrictionCoefficientBySlidingVelocity) {
  const double rest_speed = std::sqrt(1e-5);
  EXPECT_NEAR(wbm::friction_coefficient(rest_speed), 0.014230249470757707, tol(0.0142, 1.0));
  // First column: magnitude of the sliding velocity; the law takes the
  // smoothed speed.
  const double cases[][2] = {{0.1, 0.4502249437781075},
                             {0.2, 0.9000124992188477},
                             {0.5, 1.050004999950001},
                             {1.0, 1.30000249999375}};
  for (const auto& c : cases) {
    const double s = std::sqrt(c[0] * c[0] + 1e-5);
    EXPECT_NEAR(wbm::friction_coefficient(s), c[1], tol(c[1], 1.0)) << "v=" << c[0];
  }
}

// ---------------------------------------------------------------------------
// All-zero state.

class ContactEveryLibrary : public ::testing::TestWithParam<Deliverable> {};

TEST_P(ContactEveryLibrary, NullInputIsTheAllZeroState) {
  const Library& lib = wbm_test::library(GetParam());
  const auto a = lib.eval(std::vector<double>(GetParam().n_in, 0.0));
  const auto b = lib.eval_null_input();
  ASSERT_EQ(a.size(), b.size());
  EXPECT_EQ(0, std::memcmp(a.data(), b.data(), a.size() * sizeof(double)));
}

struct ZeroStateCase {
  const char* lib;
  std::vector<int> gen_index;  // generalized forces checked
  std::vector<double> gen_want;
  double grf_x, grf_y;  // per foot (both feet alike)
  double moment[3];     // contact_moment_r; left is (-x, -y, z); NaN: not known
};

TEST(ContactZeroState, ValuesOfEveryContactLibrary) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const ZeroStateCase cases[] = {
      {"wbm_toe_contact_p1", {0, 4, 6, 9, 16},
       {-12323.67385311345, -947339.2766452946, -38496.21023099231, -38496.21023099231,
        13102.113210801885},
       -2.902251532918165e-11, 473973.6444726472,
       {-49608.286898652754, -3.0376314880809335e-12, 6134.876980454413}},
      {"wbm_toe_contact_p2", {0, 4}, {-12533.10414788831, -964801.6047804516},
       -2.955714494911712e-11, 482704.8087611213,
       {-50521.326475931375, -3.0935390378713896e-12, 6238.62844909075}},
      {"wbm_notoe_contact_p1", {0, 4, 16},
       {-12323.67385311345, -947339.2766452946, 13102.113210801885},
       -2.902251532918165e-11, 473973.6444726472,
       {-49608.286898652754, -3.0376314880809335e-12, 6134.876980454413}},
      {"wbm_notoe_contact_p1b", {0, 4}, {-12531.178991059827, -964801.6020789356},
       -2.95571448528811e-11, 482704.80718946777,
       {-50521.32631144311, nan, 6238.629549427597}},
      {"wbm_notoe_contact_p2", {0, 4}, {-12533.10414788831, -964801.6047804516},
       -2.955714494911712e-11, 482704.8087611213,
       {-50521.326475931375, -3.0935390378713896e-12, 6238.62844909075}},
  };
  for (const ZeroStateCase& c : cases) {
    const Deliverable& d = D(c.lib);
    const auto o = wbm_test::library(d).eval_null_input();
    const int b = n_coord(d);
    for (size_t i = 0; i < c.gen_index.size(); ++i) {
      const int k = c.gen_index[i];
      expect_value(o[k], c.gen_want[i], k == 4 ? 1e6 : 1e5, describe(c.lib, k));
    }
    const SetValues& sv = set_values(d.set);
    for (int side = 0; side < 2; ++side) {
      const double zsign = side ? -1.0 : 1.0;
      const int grf = b + (side ? kGrfL : kGrfR);
      const int st = b + (side ? kSubtalarL : kSubtalarR);
      const int mom = b + (side ? kMomentL : kMomentR);
      // The x force and the y moment come only from the normal's x component.
      expect_value(o[grf], c.grf_x, std::abs(c.grf_x), describe(c.lib, grf));
      expect_value(o[grf + 1], c.grf_y, std::abs(c.grf_y), describe(c.lib, grf + 1));
      expect_value(o[grf + 2], 0.0, 0, describe(c.lib, grf + 2));
      expect_value(o[st], sv.subtalar[0], 1.0, describe(c.lib, st));
      expect_value(o[st + 1], sv.subtalar[1], 1.0, describe(c.lib, st + 1));
      expect_value(o[st + 2], zsign * sv.subtalar[2], 1.0, describe(c.lib, st + 2));
      expect_value(o[mom], zsign * c.moment[0], 1e5, describe(c.lib, mom));
      expect_value(o[mom + 1], zsign * c.moment[1], 1e-11, describe(c.lib, mom + 1));
      expect_value(o[mom + 2], c.moment[2], 1e5, describe(c.lib, mom + 2));
    }
  }
}

TEST(ContactZeroState, BodyPointsLevelAndLifted) {
  // The points do not depend on the pelvis height, in or out of contact.
  for (const Deliverable& d : matching([](const Deliverable& x) { return !x.contact; })) {
    const SetValues& sv = set_values(d.set);
    for (double h : {0.0, 1.5}) {
      const auto o = eval(d.name, {q(wbm::pelvis_y, h)});
      for (int p = 0; p < kPointCount; ++p)
        for (int left = 0; left < 2; ++left) {
          const int ix = point_index(d, p, left, 0), iz = ix + 1;
          const std::string where = describe(d.name, ix) + " h=" + std::to_string(h);
          expect_value(o[ix], sv.points[p][0], 1.0, where);
          expect_value(o[iz], (left ? -1.0 : 1.0) * sv.points[p][1], 1.0, where + " z");
        }
    }
  }
}

// Lifted clear of the ground: the weight alone, no contact load.
TEST_P(ContactEveryLibrary, LiftedModelCarriesOnlyItsWeight) {
  const Deliverable& d = GetParam();
  const auto o = eval(d.name, {q(wbm::pelvis_y, 1.5)});
  const SetValues& sv = set_values(d.set);
  expect_value(o[4], sv.lifted_weight, 1e3, describe(d.name, 4));
  if (!d.contact) return;
  const int b = n_coord(d);
  for (int i : {kGrfR, kGrfR + 1, kGrfR + 2, kGrfL, kGrfL + 1, kGrfL + 2, kMomentR, kMomentR + 1,
                kMomentR + 2, kMomentL, kMomentL + 1, kMomentL + 2})
    EXPECT_EQ(o[b + i], 0.0) << describe(d.name, b + i);
  for (int side = 0; side < 2; ++side) {
    const int st = b + (side ? kSubtalarL : kSubtalarR);
    expect_value(o[st], sv.subtalar[0], 1.0, describe(d.name, st));
    expect_value(o[st + 1], sv.subtalar[1] + 1.5, 1.0, describe(d.name, st + 1));
    expect_value(o[st + 2], (side ? -1.0 : 1.0) * sv.subtalar[2], 1.0, describe(d.name, st + 2));
  }
}

INSTANTIATE_TEST_SUITE_P(Contact, ContactEveryLibrary, ::testing::ValuesIn(wbm_test::deliverables()));

// ---------------------------------------------------------------------------
// States with known outputs.

struct Check {
  int index;
  double want;
  double scale;
};
struct StateCase {
  const char* label;
  std::vector<const char*> libs;
  std::vector<Setting> input;
  std::vector<Check> checks;
};

std::vector<Setting> with(std::vector<Setting> base, std::vector<Setting> extra) {
  base.insert(base.end(), extra.begin(), extra.end());
  return base;
}

TEST(ContactStates, KnownOutputs) {
  const std::vector<Setting> pressed = {q(wbm::pelvis_y, 0.93)};
  const std::vector<Setting> posed = {q(wbm::pelvis_pitch, 0.2),   q(wbm::pelvis_y, 0.95),
                                      q(wbm::hip_flex_r, 0.5),      q(wbm::knee_ext_r, -0.8),
                                      q(wbm::ankle_dorsi_r, 0.2),   q(wbm::shoulder_flex_l, 0.4),
                                      q(wbm::elbow_flex_l, 0.6)};
  const std::vector<Setting> toes_loaded = {q(wbm::pelvis_y, 1.0), q(wbm::ankle_dorsi_l, -0.4),
                                            q(wbm::ankle_dorsi_r, -0.4)};
  const double v_rest = 2316.7801168832934, sep = -6.692886058196031e-05;
  const StateCase cases[] = {
      // Both feet press lightly into the plane; each foot gives the same values.
      {"feet at rest", {"wbm_toe_contact_p1"}, pressed,
       {{31, -1.4186186772346778e-13, 0}, {32, v_rest, 0},
        {34, -1.4186186772346778e-13, 0}, {35, v_rest, 0}}},
      // Friction opposes the forward slide.
      {"feet slide forward", {"wbm_toe_contact_p1"}, with(pressed, {u(wbm::pelvis_x, 0.5)}),
       {{31, -2432.582055357605, 0}, {32, v_rest, 0},
        {34, -2432.582055357605, 0}, {35, v_rest, 0},
        {43, -243.03964838118048, 3e3}, {44, -255.18774228252056, 3e3},
        {45, 3.0111473008409924, 3e3}}},
      {"feet press in", {"wbm_toe_contact_p1"}, with(pressed, {u(wbm::pelvis_y, -0.1)}),
       {{31, -1.0143123542227981e-13, 3e-13}, {32, 3011.814151948291, 0},
        {34, -1.0143123542227981e-13, 3e-13}, {35, 3011.814151948291, 0}}},
      // Separating feet: a small pull, the remainder of a rate switch near 0.
      {"feet separate", {"wbm_toe_contact_p1"}, with(pressed, {u(wbm::pelvis_y, 0.5)}),
       {{31, 1.3319184918370038e-20, 2e-13}, {32, sep, 1e3},
        {34, 1.3319184918370038e-20, 2e-13}, {35, sep, 1e3}}},
      // Separating at 1/3 m/s the damping factor is exactly 0 (0.333... * 3
      // rounds to 1); from about 0.7146 m/s the rate switch rounds to 0.
      {"feet separate at the damping's zero", {"wbm_toe_contact_p1", "wbm_toe_contact_p2"},
       with(pressed, {u(wbm::pelvis_y, 0.3333333333333333)}),
       {{31, 0.0, 0}, {32, 0.0, 0}, {33, 0.0, 0}, {34, 0.0, 0}, {35, 0.0, 0}, {36, 0.0, 0}}},
      {"feet separate past the rate switch", {"wbm_toe_contact_p1", "wbm_toe_contact_p2"},
       with(pressed, {u(wbm::pelvis_y, 0.72)}),
       {{31, 0.0, 0}, {32, 0.0, 0}, {33, 0.0, 0}, {34, 0.0, 0}, {35, 0.0, 0}, {36, 0.0, 0}}},
      {"posed, body points", {"wbm_toe_points_p1"}, posed,
       {{31, 0.11556829697014706, 1},   {32, 0.08904346649715651, 1},
        {33, 0.06671538003576138, 1},   {34, -0.08956897507908831, 1},
        {35, -0.05423465428742326, 1},  {36, 0.08233069400586876, 1},
        {37, -0.05423465428742326, 1},  {38, -0.08233069400586876, 1},
        {39, -0.06429268913165435, 1},  {40, 0.16251960034878593, 1},
        {41, 0.22367342133260146, 1},   {42, -0.1299799878755611, 1},
        {43, 0.19800888134738504, 1},   {44, 0.08233069400586876, 1},
        {45, 0.020196375257890475, 1},  {46, -0.08233069400586876, 1},
        {47, 0.27827555943365084, 1},   {48, 0.09538866288634126, 1},
        {49, 0.22723088218724927, 1},   {50, -0.09055601340725462, 1}}},
      // Right foot in the air, left foot on the ground.
      {"posed, contact", {"wbm_toe_contact_p1"}, posed,
       {{31, 0.0, 0}, {32, 0.0, 0}, {33, 0.0, 0},
        {34, -6.851350045489602e-15, 0}, {35, 111.89103748541667, 0}, {36, 0.0, 0},
        {37, 0.11556829697014706, 1}, {38, 0.1114938830395494, 1},
        {39, 0.08904346649715651, 1}, {40, 0.06671538003576138, 1},
        {41, 0.030141783573071082, 1}, {42, -0.08956897507908831, 1},
        {43, 0.0, 0}, {44, 0.0, 0}, {45, 0.0, 0},
        {46, 9.747333427472546, 30}, {47, 5.968520341088127e-16, 1e-15},
        {48, 8.21739418160076, 30}}},
      {"level stance, set 1", {"wbm_notoe_contact_p1"}, {q(wbm::pelvis_y, 0.95)},
       {{30, 361.64074433930057, 0}, {33, 361.64074433930057, 0}}},
      {"level stance, set 1b", {"wbm_notoe_contact_p1b"}, {q(wbm::pelvis_y, 0.95)},
       {{30, 1364.3582016955077, 0}, {33, 1364.3582016955077, 0}}},
      {"level stance, set 2", {"wbm_notoe_contact_p2"}, {q(wbm::pelvis_y, 0.95)},
       {{30, 1364.3584208769012, 0}, {33, 1364.3584208769012, 0}}},
      {"level stance with toe joints, set 1", {"wbm_toe_contact_p1"}, {q(wbm::pelvis_y, 0.95)},
       {{32, 361.64074433930057, 0}, {35, 361.64074433930057, 0}}},
      {"level stance with toe joints, set 2", {"wbm_toe_contact_p2"}, {q(wbm::pelvis_y, 0.95)},
       {{32, 1364.3584208769012, 0}, {35, 1364.3584208769012, 0}}},
      // Toes down: the toe spheres carry load through the toe joints.
      {"toes loaded, with toe joints", {"wbm_toe_contact_p1"}, toes_loaded,
       {{32, 539.7876747899894, 0}, {35, 539.7876747899894, 0},
        {4, -471.5630495799787, 1e3},
        {14, -74.50016152899516, 1e2}, {15, -74.50016152899516, 1e2},
        {16, 19.218166634402536, 1e2}, {17, 19.218166634402536, 1e2},
        {18, -24.204655337316908, 1e2}, {19, -24.204655337316908, 1e2}}},
      {"toes loaded, without toe joints", {"wbm_notoe_contact_p1"}, toes_loaded,
       {{30, 539.7876747899894, 0}, {33, 539.7876747899894, 0},
        {4, -471.5630495799787, 1e3},
        {14, -74.50016152899516, 1e2}, {15, -74.50016152899516, 1e2},
        {16, 19.218166634402536, 1e2}, {17, 19.218166634402536, 1e2}}},
  };
  for (const StateCase& c : cases)
    for (const char* lib : c.libs) {
      SCOPED_TRACE(c.label);
      const auto o = eval(lib, c.input);
      for (const Check& k : c.checks) expect_value(o[k.index], k.want, k.scale, describe(lib, k.index));
    }
}

// A value given to the digits shown, with half a unit of its last digit.
struct Shown {
  double value, tol;
};
Shown shown(const char* text) {
  const std::string s(text);
  const size_t e = s.find_first_of("eE");
  const std::string mantissa = s.substr(0, e);
  const int exponent = e == std::string::npos ? 0 : std::stoi(s.substr(e + 1));
  const size_t dot = mantissa.find('.');
  const int decimals = dot == std::string::npos ? 0 : static_cast<int>(mantissa.size() - dot - 1);
  return {std::strtod(text, nullptr), 0.5 * std::pow(10.0, exponent - decimals) * (1 + 1e-9)};
}

// Pelvis lowered onto level ground with every body upright and at rest.
TEST(ContactOnset, VerticalForceByPelvisHeight) {
  const double heights[] = {0.80, 0.90, 0.94, 0.95, 0.96, 0.97, 0.98, 1.00};
  const struct {
    const char* lib;
    const char* force[8];
  } rows[] = {
      {"wbm_notoe_contact_p1",
       {"31601.3", "6971.91", "1189.596", "361.6407", "23.28137", "0.424033", "0.002501755", "3.992e-08"}},
      {"wbm_notoe_contact_p1b",
       {"35195.05", "9206.754", "2535.363", "1364.358", "477.8173", "36.09858", "0.9307353", "2.653e-05"}},
      {"wbm_notoe_contact_p2",
       {"35195.06", "9206.754", "2535.363", "1364.358", "477.8174", "36.0986", "0.9307362", "2.653e-05"}},
  };
  for (const auto& row : rows)
    for (int i = 0; i < 8; ++i) {
      const Shown want = shown(row.force[i]);
      const auto o = eval(row.lib, {q(wbm::pelvis_y, heights[i])});
      for (int idx : {30, 33})
        EXPECT_NEAR(o[idx], want.value, want.tol) << describe(row.lib, idx) << " h=" << heights[i];
    }
}

// ---------------------------------------------------------------------------
// Identities at random states with the feet on the ground.

constexpr int kStates = 6;

struct Vec {
  double x, y, z;
};
Vec at(const std::vector<double>& o, int i) { return {o[i], o[i + 1], o[i + 2]}; }
// delta * e_axis x F
Vec shift_moment(int axis, double delta, const Vec& f) {
  if (axis == 0) return {0.0, -delta * f.z, delta * f.y};
  return {-delta * f.y, delta * f.x, 0.0};
}

class ContactTranslation : public ::testing::TestWithParam<Deliverable> {};

// Shifting the pelvis along a ground axis moves every reported position along
// that axis and leaves every other position alone; along z (and, to rounding,
// along x through the normal's tilt) it changes no force, and the contact
// moments change by the moment of the shift.
TEST_P(ContactTranslation, ShiftsOfThePelvis) {
  const Deliverable& d = GetParam();
  const Library& lib = wbm_test::library(d);
  const int n = n_coord(d), b = n;
  Rng rng(11);
  for (int s = 0; s < kStates; ++s) {
    const auto x = grounded_state(d, rng);
    const auto o = lib.eval(x);
    for (int axis = 0; axis < 3; ++axis) {
      // A vertical shift of 0.6 m lifts the feet clear of the ground.
      const double delta = axis == 1 ? 0.6 : 0.37;
      auto y = x;
      y[2 * (wbm::pelvis_x + axis)] += delta;
      const auto p = lib.eval(y);
      const std::string where = std::string(d.name) + " state " + std::to_string(s) + " axis " +
                                std::to_string(axis);
      for (int row = b; row < d.n_out; ++row) {
        if (!is_position_row(d, row)) continue;
        const int row_axis = d.contact ? (row - b - kSubtalarR) % 3 : ((row - b) % 2 ? 2 : 0);
        const double want = o[row] + (row_axis == axis ? delta : 0.0);
        EXPECT_NEAR(p[row], want, tol(want, 2.0)) << where << " row " << row;
      }
      if (axis == 2) {
        for (int k = 0; k < n; ++k) EXPECT_NEAR(p[k], o[k], tol(o[k], kForceScale)) << where << " row " << k;
      }
      if (!d.contact || axis == 1) continue;
      for (int grf : {kGrfR, kGrfL})
        for (int c = 0; c < 3; ++c)
          EXPECT_NEAR(p[b + grf + c], o[b + grf + c], tol(o[b + grf + c], kForceScale)) << where;
      for (int side = 0; side < 2; ++side) {
        const Vec f = at(o, b + (side ? kGrfL : kGrfR));
        const Vec m = shift_moment(axis, delta, f);
        const int mi = b + (side ? kMomentL : kMomentR);
        EXPECT_NEAR(p[mi] - o[mi], m.x, tol(0, kForceScale)) << where << " moment x side " << side;
        EXPECT_NEAR(p[mi + 1] - o[mi + 1], m.y, tol(0, kForceScale)) << where << " moment y side " << side;
        EXPECT_NEAR(p[mi + 2] - o[mi + 2], m.z, tol(0, kForceScale)) << where << " moment z side " << side;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Contact, ContactTranslation, ::testing::ValuesIn(wbm_test::deliverables()));

// The contact part of the generalized forces delivers, along the coordinate
// speeds, minus the power of the sphere forces on the body points they push:
// tau_c . qdot = -sum F_i . v_i. Checked on the double model, which can leave
// the contact forces out.
TEST(ContactPower, ContactForcesDoTheWorkOfTheSpheres) {
  const Deliverable& shape = wbm_test::deliverable("wbm_toe_contact_p1");
  for (const wbm::SetId set : {wbm::SetId::parameter_set_1, wbm::SetId::parameter_set_1b, wbm::SetId::parameter_set_2}) {
    const wbm::Configuration cfg = {wbm::Structure::with_toe_joints, wbm::Layout::contact_layout, set};
    const wbm::ParameterSet& ps = wbm::parameter_set(set);
    Rng rng(23);
    int checked = 0;
    for (int s = 0; s < 4 * kStates; ++s) {
      const auto x = grounded_state(shape, rng);
      const auto with = wbm::evaluate(cfg, x);
      const auto without = wbm::evaluate(cfg, x, false);
      double power = 0.0, power_scale = 0.0;
      for (int k = 0; k < wbm::coordinate_count; ++k) {
        power += (with[k] - without[k]) * x[2 * k + 1];
        power_scale += std::fabs(with[k] * x[2 * k + 1]) + std::fabs(without[k] * x[2 * k + 1]);
      }
      wbm::State<double> st;
      for (int k = 0; k < wbm::coordinate_count; ++k) {
        st.q[k] = x[2 * k];
        st.qd[k] = x[2 * k + 1];
        st.qdd[k] = x[62 + k];
      }
      const wbm::Kinematics<double> kin = wbm::kinematics(ps, st);
      const auto spheres = wbm::sphere_contacts(ps, kin);
      double sphere_power = 0.0, loaded = 0.0;
      for (int i = 0; i < 12; ++i) {
        const wbm::BodyKinematics<double>& b = kin.body[wbm::sphere_body(i)];
        using wbm::operator+;
        const wbm::Vec3<double> v = b.v + wbm::cross(b.omega, spheres[i].lever);
        sphere_power += wbm::dot(spheres[i].force, v);
        loaded += std::fabs(spheres[i].force[1]);
      }
      if (loaded < 10.0) continue;  // feet in the air: nothing to balance
      ++checked;
      EXPECT_NEAR(power, -sphere_power, 1e-11 * power_scale) << "set " << static_cast<int>(set) << " state " << s;
    }
    EXPECT_GE(checked, kStates) << "too few states load the feet";
  }
}

// States shared by the pairwise comparisons: the all-zero state, a lifted
// model and random grounded states of the given structure.
std::vector<std::vector<double>> comparison_states(const Deliverable& d, std::uint64_t seed) {
  std::vector<std::vector<double>> states = {std::vector<double>(d.n_in, 0.0),
                                             make_input(d, {q(wbm::pelvis_y, 1.5)})};
  Rng rng(seed);
  for (int s = 0; s < kStates; ++s) states.push_back(grounded_state(d, rng));
  return states;
}

TEST(ContactLayouts, SameGeneralizedForcesAndSubtalarCentres) {
  const char* pairs[][2] = {{"wbm_toe_contact_p1", "wbm_toe_points_p1"},
                            {"wbm_toe_contact_p2", "wbm_toe_points_p2"},
                            {"wbm_notoe_contact_p1", "wbm_notoe_points_p1"},
                            {"wbm_notoe_contact_p1b", "wbm_notoe_points_p1b"},
                            {"wbm_notoe_contact_p2", "wbm_notoe_points_p2"}};
  for (const auto& pair : pairs) {
    const Deliverable& c = D(pair[0]);
    const Deliverable& p = D(pair[1]);
    const int n = n_coord(c);
    int s = 0;
    for (const auto& x : comparison_states(c, 21)) {
      const auto oc = wbm_test::library(c).eval(x);
      const auto op = wbm_test::library(p).eval(x);
      const std::string where = std::string(pair[1]) + " state " + std::to_string(s++);
      for (int k = 0; k < n; ++k) EXPECT_NEAR(op[k], oc[k], tol(oc[k], kForceScale)) << where << " row " << k;
      for (int left = 0; left < 2; ++left) {
        const int st = n + (left ? kSubtalarL : kSubtalarR);
        EXPECT_NEAR(op[point_index(p, kPtSubtalar, left, 0)], oc[st], tol(1, 1)) << where;
        EXPECT_NEAR(op[point_index(p, kPtSubtalar, left, 1)], oc[st + 2], tol(1, 1)) << where;
      }
    }
  }
}

// The structure without toe joints is the with-toe model at zero toe state.
TEST(ContactNoToe, EqualsWithToeModelAtPaddedInput) {
  const char* pairs[][2] = {{"wbm_notoe_contact_p1", "wbm_toe_contact_p1"},
                            {"wbm_notoe_contact_p2", "wbm_toe_contact_p2"},
                            {"wbm_notoe_points_p1", "wbm_toe_points_p1"},
                            {"wbm_notoe_points_p2", "wbm_toe_points_p2"}};
  for (const auto& pair : pairs) {
    const Deliverable& no = D(pair[0]);
    int s = 0;
    for (const auto& x : comparison_states(no, 31)) {
      const auto a = wbm_test::library(no).eval(x);
      const auto b = wbm_test::library(pair[1]).eval(wbm_test::pad_to_toe(x));
      for (int i = 0; i < no.n_out; ++i)
        EXPECT_EQ(a[i], b[wbm_test::toe_row(i)]) << describe(pair[0], i) << " state " << s;
      ++s;
    }
  }
}

// With toe joints, the toe state moves no upper-body force, no subtalar
// centre and no body point (the toe centre included).
TEST(ContactNoToe, ToeStateLeavesUpperBodyAndPointsAlone) {
  for (const Deliverable& d : matching([](const Deliverable& x) { return x.toe; })) {
    const Library& lib = wbm_test::library(d);
    Rng rng(41);
    for (int s = 0; s < kStates; ++s) {
      const auto x = grounded_state(d, rng);
      auto y = x;
      for (int k : {wbm::toe_dorsi_l, wbm::toe_dorsi_r}) {
        y[slot(d, k, Part::value)] = rng.uniform(-0.6, 0.6);
        y[slot(d, k, Part::speed)] = rng.uniform(-2.0, 2.0);
        y[slot(d, k, Part::accel)] = rng.uniform(-5.0, 5.0);
      }
      const auto o = lib.eval(x), p = lib.eval(y);
      for (int row = wbm::lumbar_ext; row < d.n_out; ++row) {
        const bool kept = row < 31 || is_position_row(d, row);
        if (kept) {
          EXPECT_NEAR(p[row], o[row], tol(o[row], row_scale(d, row))) << describe(d.name, row);
        }
      }
    }
  }
}

// Sets 1 and 1b differ only in the sphere heights.
TEST(ContactParameterSets, Set1bAgreesWithSet1AwayFromContact) {
  const char* pairs[][2] = {{"wbm_notoe_contact_p1", "wbm_notoe_contact_p1b"},
                            {"wbm_notoe_points_p1", "wbm_notoe_points_p1b"}};
  for (const auto& pair : pairs) {
    const Deliverable& d = D(pair[0]);
    int s = 0;
    for (const auto& x : comparison_states(d, 51)) {
      const auto a = wbm_test::library(d).eval(x);
      const auto b = wbm_test::library(pair[1]).eval(x);
      const bool lifted = s == 1;  // no sphere near the plane: everything agrees
      for (int row = 0; row < d.n_out; ++row) {
        const bool must_agree = lifted || (row >= 18 && row < 29) || is_position_row(d, row);
        if (must_agree) {
          EXPECT_NEAR(b[row], a[row], tol(a[row], row_scale(d, row))) << describe(pair[1], row) << " state " << s;
        }
      }
      ++s;
    }
  }
}

// ---------------------------------------------------------------------------
// Non-finite and extreme inputs.

class ContactExtremeInput : public ::testing::TestWithParam<Deliverable> {};

std::string first_faults(const std::vector<std::string>& faults) {
  std::ostringstream os;
  os << faults.size() << " faults";
  for (size_t i = 0; i < faults.size() && i < 12; ++i) os << "\n  " << faults[i];
  return os.str();
}

// One special value in one slot of a finite state: evaluated, and every
// output that the stored pattern keeps free of that slot stays finite; a NaN
// reaches at least one output that does depend on it.
TEST_P(ContactExtremeInput, SpecialValueInOneSlot) {
  const Deliverable& d = GetParam();
  const Library& lib = wbm_test::library(d);
  Rng rng(61);
  const auto base = grounded_state(d, rng);
  for (double v : lib.eval(base)) ASSERT_TRUE(std::isfinite(v));
  std::vector<std::vector<char>> depends(d.n_in, std::vector<char>(d.n_out, 0));
  for (const auto& [row, col] : lib.jac_entries()) depends[col][row] = 1;

  const double inf = std::numeric_limits<double>::infinity();
  const double specials[] = {std::numeric_limits<double>::quiet_NaN(), inf, -inf, 1e300, -1e300};
  std::vector<std::string> faults;
  for (int col = 0; col < d.n_in; ++col)
    for (double v : specials) {
      auto x = base;
      x[col] = v;
      const auto o = lib.eval(x);
      int nan_reached = 0;
      for (int row = 0; row < d.n_out; ++row) {
        if (!depends[col][row] && !std::isfinite(o[row]))
          faults.push_back("slot " + std::to_string(col) + " = " + std::to_string(v) + ": o0[" +
                           std::to_string(row) + "] = " + std::to_string(o[row]));
        if (depends[col][row] && std::isnan(o[row])) ++nan_reached;
      }
      if (std::isnan(v) && nan_reached == 0) faults.push_back("NaN in slot " + std::to_string(col) + " swallowed");
    }
  EXPECT_TRUE(faults.empty()) << first_faults(faults);
}

// A denormal in a slot is an ordinary tiny number.
TEST_P(ContactExtremeInput, DenormalActsAsZero) {
  const Deliverable& d = GetParam();
  const Library& lib = wbm_test::library(d);
  Rng rng(71);
  const auto base = grounded_state(d, rng);
  const double denormals[] = {std::numeric_limits<double>::denorm_min(),
                              -std::numeric_limits<double>::denorm_min(),
                              std::numeric_limits<double>::min() / 3};
  std::vector<std::string> faults;
  for (int col = 0; col < d.n_in; ++col) {
    auto x = base;
    x[col] = 0.0;
    const auto zero = lib.eval(x);
    for (double v : denormals) {
      x[col] = v;
      const auto o = lib.eval(x);
      for (int row = 0; row < d.n_out; ++row)
        if (!(std::abs(o[row] - zero[row]) <= tol(zero[row], row_scale(d, row))))
          faults.push_back("slot " + std::to_string(col) + ": o0[" + std::to_string(row) + "] = " +
                           std::to_string(o[row]) + " against " + std::to_string(zero[row]));
    }
  }
  EXPECT_TRUE(faults.empty()) << first_faults(faults);
}

// Huge inputs are evaluated as they are: a huge acceleration gives a huge
// generalized force of its own coordinate, a huge pelvis translation a huge
// position along that axis.
TEST_P(ContactExtremeInput, NothingIsClamped) {
  const Deliverable& d = GetParam();
  const Library& lib = wbm_test::library(d);
  Rng rng(81);
  const auto base = grounded_state(d, rng);
  const int n = n_coord(d), b = n;
  for (int j = 0; j < n; ++j) {
    auto x = base;
    x[2 * n + j] = 1e300;
    EXPECT_GE(std::abs(lib.eval(x)[j]), 1e250) << describe(d.name, j);
  }
  for (int axis = 0; axis < 3; ++axis) {
    auto x = base;
    x[2 * (wbm::pelvis_x + axis)] = 1e300;
    const auto o = lib.eval(x);
    for (int row = b; row < d.n_out; ++row) {
      if (!is_position_row(d, row)) continue;
      const int row_axis = d.contact ? (row - b - kSubtalarR) % 3 : ((row - b) % 2 ? 2 : 0);
      if (row_axis == axis) {
        EXPECT_NEAR(o[row], 1e300, 1e288) << describe(d.name, row);
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Contact, ContactExtremeInput, ::testing::ValuesIn(wbm_test::deliverables()));

}  // namespace
