// Tests of jac_F through the loaded libraries: entry order, tabulated values
// at reference states, agreement with central differences of F, the mass
// block, the constant entries and the equalities between configurations.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <ostream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "host.hpp"

namespace {

using wbm_test::Deliverable;
using wbm_test::Library;
using wbm_test::ParamSet;
using Vec = std::vector<double>;

constexpr double kNx = -6.123233995736766e-17;  // x of the ground normal

// ---------------------------------------------------------------------------
// Index helpers (coordinates numbered as in the with-toe list).

int n_coord(const Deliverable& d) { return d.toe ? 31 : 29; }
// Index, in the deliverable's own structure, of with-toe coordinate k
// (k must not be a toe joint when the structure has none).
int coord(const Deliverable& d, int k) { return d.toe || k < 18 ? k : k - 2; }
int V(int k) { return 2 * k; }
int S(int k) { return 2 * k + 1; }
int A(const Deliverable& d, int k) { return 2 * n_coord(d) + k; }
bool is_translation(int k) { return k >= 3 && k <= 5; }
bool is_speed_col(const Deliverable& d, int c) { return c < 2 * n_coord(d) && c % 2 == 1; }
bool is_accel_col(const Deliverable& d, int c) { return c >= 2 * n_coord(d); }
// Last generalized-force row of the legs (subtalar_inv_r, or toe_dorsi_r).
int last_leg_row(const Deliverable& d) { return d.toe ? 19 : 17; }

double total_mass(ParamSet s) {
  return s == ParamSet::p2 ? 62.000045050140045 : 62.000000000000014;
}

const Library& lib_of(const Deliverable& d) { return wbm_test::library(d); }
const Library& lib_of(const std::string& name) { return wbm_test::library(name); }

// The stored pattern of a library as a dense (row, col) -> entry map.
struct Pattern {
  int n_out = 0, n_in = 0;
  std::vector<std::pair<int, int>> entries;
  std::vector<int> index;  // n_out * n_in, -1 where not stored
  int at(int r, int c) const { return index[r * n_in + c]; }
};

const Pattern& pattern(const Library& lib) {
  static std::map<std::string, Pattern> cache;
  auto it = cache.find(lib.info->name);
  if (it != cache.end()) return it->second;
  Pattern p;
  p.n_out = lib.info->n_out;
  p.n_in = lib.info->n_in;
  p.entries = lib.jac_entries();
  p.index.assign(p.n_out * p.n_in, -1);
  for (size_t k = 0; k < p.entries.size(); ++k)
    p.index[p.entries[k].first * p.n_in + p.entries[k].second] = static_cast<int>(k);
  return cache.emplace(lib.info->name, std::move(p)).first->second;
}

// Largest stored magnitude of each row.
Vec row_max(const Pattern& p, const Vec& jac) {
  Vec m(p.n_out, 0.0);
  for (size_t k = 0; k < jac.size(); ++k)
    m[p.entries[k].first] = std::max(m[p.entries[k].first], std::fabs(jac[k]));
  return m;
}

std::string where(int k, const Pattern& p) {
  std::ostringstream os;
  os << "entry " << k << " (" << p.entries[k].first << ", " << p.entries[k].second << ")";
  return os.str();
}

// ---------------------------------------------------------------------------
// States.

using Overrides = std::vector<std::pair<int, double>>;

Vec state_of(const Deliverable& d, const Overrides& o) {
  Vec x(d.n_in, 0.0);
  for (const auto& [i, v] : o) x[i] = v;
  return x;
}

// Small self-contained generator, so the states are the same on every
// platform (splitmix64).
struct Rng {
  std::uint64_t s;
  double uniform(double a) {  // in [-a, a)
    std::uint64_t z = (s += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    return a * (2.0 * static_cast<double>(z >> 11) * 0x1.0p-53 - 1.0);
  }
};

// Random state: angles within +-angle, speeds within +-0.5, accelerations
// within +-2, pelvis_x and pelvis_z within +-0.5. On the ground pelvis_y is
// drawn from [0.88, 0.95], otherwise it is 2.0. The state is drawn for the
// with-toe list; without toe joints the toe slots are dropped, so both
// structures see the same posture.
Vec random_state(const Deliverable& d, std::uint64_t seed, bool on_ground, double angle = 0.3) {
  Rng rng{seed};
  Vec y(93);
  for (int k = 0; k < 31; ++k) {
    y[V(k)] = is_translation(k) ? rng.uniform(0.5) : rng.uniform(angle);
    y[S(k)] = rng.uniform(0.5);
    y[62 + k] = rng.uniform(2.0);
  }
  y[V(4)] = on_ground ? 0.915 + rng.uniform(0.035) : 2.0;
  if (d.toe) return y;
  Vec x(87);
  for (int s = 0; s < 87; ++s) x[s] = y[wbm_test::toe_col(s)];
  return x;
}

struct NamedState {
  std::string name;
  Vec x;
};

// The states at which the whole-Jacobian properties are checked.
std::vector<NamedState> test_states(const Deliverable& d) {
  // The three ground states load both feet (from some 300 N to 1.5e4 N).
  return {{"on ground A", random_state(d, 14, true)},
          {"on ground B", random_state(d, 35, true)},
          {"on ground C", random_state(d, 43, true)},
          {"off ground", random_state(d, 7, false)}};
}

// ---------------------------------------------------------------------------
// Central differences of F, shared by every comparison with F.

// (F(x + h e_c) - F(x - h e_c)) / (actual step), all outputs.
Vec central_difference(const Library& lib, Vec x, int c, double h) {
  const double x0 = x[c];
  x[c] = x0 + h;
  const double xp = x[c];
  Vec fp = lib.eval(x);
  x[c] = x0 - h;
  const double xm = x[c];
  const Vec fm = lib.eval(x);
  for (size_t r = 0; r < fp.size(); ++r) fp[r] = (fp[r] - fm[r]) / (xp - xm);
  return fp;
}

// F is linear in the accelerations, so any step serves there; elsewhere a
// small step balances truncation against the rounding of F.
double step_for(const Deliverable& d, int c) { return is_accel_col(d, c) ? 1.0 : 1e-6; }

// Allowed difference between a Jacobian entry and the quotient: large enough
// for the quotient's own error, small enough to catch a wrong sign or term.
double fd_tolerance(double row_scale) { return 1e-6 * std::max(1.0, row_scale); }

// Compares the quotients of every column with the Jacobian, either on the
// stored entries or on the unstored ones (expected zero).
void compare_with_central_differences(const Library& lib, const Vec& x, bool stored) {
  const Deliverable& d = *lib.info;
  const Pattern& p = pattern(lib);
  const Vec jac = lib.jac(x);
  const Vec scale = row_max(p, jac);
  int bad = 0;
  for (int c = 0; c < d.n_in; ++c) {
    const Vec fd = central_difference(lib, x, c, step_for(d, c));
    for (int r = 0; r < d.n_out; ++r) {
      const int k = p.at(r, c);
      if ((k >= 0) != stored) continue;
      const double expected = k >= 0 ? jac[k] : 0.0;
      const double tol = fd_tolerance(scale[r]);
      if (!(std::fabs(fd[r] - expected) <= tol) && ++bad <= 10)
        ADD_FAILURE() << "(" << r << ", " << c << ")" << (k >= 0 ? " stored" : " unstored")
                      << ": jac " << expected << ", central difference " << fd[r]
                      << ", tolerance " << tol;
    }
  }
  EXPECT_EQ(bad, 0) << "entries disagreeing with the central differences";
}

// ---------------------------------------------------------------------------
// Deliverable selections.

std::vector<Deliverable> deliverables_where(bool (*keep)(const Deliverable&)) {
  std::vector<Deliverable> out;
  for (const auto& d : wbm_test::deliverables())
    if (keep(d)) out.push_back(d);
  return out;
}

std::string param_name(const ::testing::TestParamInfo<Deliverable>& info) {
  return info.param.name;
}

// ---------------------------------------------------------------------------
// Entry order.

TEST(JacobianEntryOrder, FirstSpeedAndMassEntriesOfToeContactP1) {
  const Pattern& p = pattern(lib_of("wbm_toe_contact_p1"));
  ASSERT_EQ(p.entries.size(), 1833u);
  EXPECT_EQ(p.entries[0], std::make_pair(0, 0));
  EXPECT_EQ(p.entries[47], std::make_pair(0, 1));
  EXPECT_EQ(p.entries[1442], std::make_pair(4, 66));
}

// ---------------------------------------------------------------------------
// Tabulated values at reference states (with toe joints, contact layout,
// positions as (row, column) of that shape).

const Overrides kZero{};
const Overrides kLifted{{8, 1.5}};
const Overrides kStanding{{8, 0.93}};
const Overrides kSliding{{8, 0.93}, {7, 1.0}};
// A sideways speed of the pelvis that puts every sphere's sliding speed
// exactly at the friction's transition speed 0.2, and the next double above.
const Overrides kAtTransition{{8, 0.93}, {11, 0.19997499843730465}};
const Overrides kAboveTransition{{8, 0.93}, {11, 0.19997499843730468}};
const Overrides kLevel{{8, 0.95}};
// All rotations zero; translations, speeds and accelerations arbitrary.
const Overrides kZeroPose{{6, 0.3}, {8, 0.9}, {10, -0.2}, {7, 0.4},
                          {13, 0.7}, {27, -0.4}, {62, -0.8}, {70, 1.5}};
const Overrides kSwing{{8, 1.5}, {13, 1.0}};

struct CheckValue {
  const char* what;
  const char* lib;
  const Overrides* state;
  int row, col;
  int entry;  // expected position in "jac", -1 where not tabulated
  double expected;
  bool exact;
  double scale;  // size of the terms forming the value; 0 means |expected|
};

constexpr const char* kP1 = "wbm_toe_contact_p1";
constexpr const char* kP2 = "wbm_toe_contact_p2";

const std::vector<CheckValue>& check_values() {
  static const std::vector<CheckValue> table = {
      // All-zero input: feet some 0.91 m below the plane.
      {"zero: GF pitch by pitch", kP1, &kZero, 0, 0, 0, -868130.0063455771, false, 0},
      {"zero: GF pitch by pitch speed", kP1, &kZero, 0, 1, 47, 994888.7182188657, false, 0},
      {"zero: GF y by y", kP1, &kZero, 4, 8, 344, 1485195.1324998967, false, 0},
      {"zero: GF y by y speed", kP1, &kZero, 4, 9, 378, 2843841.866836199, false, 0},
      {"zero: M(pitch, pitch)", kP1, &kZero, 0, 62, 1318, 11.076938825748762, false, 0},
      {"zero: subtalar_r x by x", kP1, &kZero, 37, 6, 300, 1.0, true, 0},
      {"zero: subtalar_l x by x", kP1, &kZero, 40, 6, 301, 1.0, true, 0},
      {"zero: moment_r z by z", kP1, &kZero, 45, 10, 410, 0.0, true, 0},
      {"zero: moment_l z by z", kP1, &kZero, 48, 10, 413, 0.0, true, 0},
      {"zero: M(x, x)", kP1, &kZero, 3, 65, 1413, 62.000000000000014, true, 0},
      {"zero: M(y, y)", kP1, &kZero, 4, 66, 1442, 62.000000000000014, true, 0},
      {"zero: M(z, z)", kP1, &kZero, 5, 67, 1470, 62.000000000000014, true, 0},
      {"zero p2: GF pitch by pitch", kP2, &kZero, 0, 0, 0, -895571.8006255411, false, 0},
      {"zero p2: M(y, y)", kP2, &kZero, 4, 66, 1442, 62.000045050140045, true, 0},
      {"zero: moment_r x by z", kP1, &kZero, 43, 10, -1, -473973.6444726472, false, 0},
      // A remainder of forces near 5e5 N: holds to the size of those forces.
      {"zero: moment_r y by z", kP1, &kZero, 44, 10, -1, -2.902251532918165e-11, false,
       473973.6444726472},
      {"zero: moment_r z by x", kP1, &kZero, 45, 6, -1, 473973.6444726472, false, 0},
      {"zero: force_r x by x speed", kP1, &kZero, 31, 7, -1, -2132881.4001269126, false, 0},
      {"zero: GF x by x speed", kP1, &kZero, 3, 7, -1, 4265762.800253825, false, 0},
      // n_x times a remainder of such forces: tiny, and only its size is fixed.
      {"zero: GF x by x", kP1, &kZero, 3, 6, 277, 5.6e-27, false, 1e-8},
      // Lifted clear of the ground.
      {"lifted: GF pitch by pitch", kP1, &kLifted, 0, 0, 0, 4.910356435537707, false, 0},
      {"lifted: M(pitch, pitch)", kP1, &kLifted, 0, 62, 1318, 11.076938825748762, false, 0},
      // Friction below and above the transition speed.
      {"standing: force_r x by x speed", kP1, &kStanding, 31, 7, -1, -10425.51052597482, false,
       0},
      {"sliding: force_r x by x speed", kP1, &kSliding, 31, 7, -1, -1158.4085924045723, false,
       0},
      // The kink of the minimum: at the transition speed its factor is 1 (the
      // slope of the dynamic friction, -4.5 times the load), one double above
      // it 0 (-(0.8 * 1e-5 / 0.2^3 + 0.5) times the load).
      {"at the transition speed: force_r z by z speed", kP1, &kAtTransition, 33, 11, -1, -10425.51052597482,
       false, 0},
      {"just above it: force_r z by z speed", kP1, &kAboveTransition, 33, 11, -1, -1160.7068385585303, false,
       0},
      // Level stance at rest.
      {"level: force_r y by y", kP1, &kLevel, 32, 8, -1, -64258.42029097174, false, 0},
      {"level: force_l y by y", kP1, &kLevel, 35, 8, -1, -64258.42029097174, false, 0},
      {"level: GF y by y", kP1, &kLevel, 4, 8, -1, 128516.84058194347, false, 0},
      {"level: force_r y by y speed", kP1, &kLevel, 32, 9, -1, -1084.9222330180219, false, 0},
      {"level: force_l y by y speed", kP1, &kLevel, 35, 9, -1, -1084.9222330180219, false, 0},
      {"level: GF y by y speed", kP1, &kLevel, 4, 9, -1, 2169.8444660360437, false, 0},
      {"level: force_r x by x speed", kP1, &kLevel, 31, 7, -1, -1627.3833495268525, false, 0},
      {"level: force_l x by x speed", kP1, &kLevel, 34, 7, -1, -1627.3833495268525, false, 0},
      {"level: force_r z by z speed", kP1, &kLevel, 33, 11, -1, -1627.3833495268525, false, 0},
      {"level: force_l z by z speed", kP1, &kLevel, 36, 11, -1, -1627.3833495268525, false, 0},
      {"level: GF x by x speed", kP1, &kLevel, 3, 7, -1, 3254.7666990537055, false, 0},
      {"level: GF z by z speed", kP1, &kLevel, 5, 11, -1, 3254.7666990537055, false, 0},
      {"level: moment_r z by x", kP1, &kLevel, 45, 6, -1, 361.6407443393006, false, 0},
      {"level: moment_l z by x", kP1, &kLevel, 48, 6, -1, 361.6407443393006, false, 0},
      {"level: moment_r x by z", kP1, &kLevel, 43, 10, -1, -361.64074433930057, false, 0},
      {"level: moment_l x by z", kP1, &kLevel, 46, 10, -1, -361.64074433930057, false, 0},
      {"level: force_r y by x", kP1, &kLevel, 32, 6, -1, 3.934693436380193e-12, false, 0},
      {"level p2: force_r y by y", kP2, &kLevel, 32, 8, -1, -104194.0616449935, false, 0},
      {"level p2: force_l y by y", kP2, &kLevel, 35, 8, -1, -104194.0616449935, false, 0},
      {"level p2: GF y by y", kP2, &kLevel, 4, 8, -1, 208388.12328998698, false, 0},
      {"level p2: force_r y by y speed", kP2, &kLevel, 32, 9, -1, -4093.075262631158, false, 0},
      {"level p2: force_l y by y speed", kP2, &kLevel, 35, 9, -1, -4093.075262631158, false, 0},
      {"level p2: GF y by y speed", kP2, &kLevel, 4, 9, -1, 8186.150525262316, false, 0},
      {"level p2: force_r x by x speed", kP2, &kLevel, 31, 7, -1, -6139.612893946055, false, 0},
      {"level p2: force_l x by x speed", kP2, &kLevel, 34, 7, -1, -6139.612893946055, false, 0},
      {"level p2: force_r z by z speed", kP2, &kLevel, 33, 11, -1, -6139.612893946055, false, 0},
      {"level p2: force_l z by z speed", kP2, &kLevel, 36, 11, -1, -6139.612893946055, false, 0},
      {"level p2: GF x by x speed", kP2, &kLevel, 3, 7, -1, 12279.225787892108, false, 0},
      {"level p2: GF z by z speed", kP2, &kLevel, 5, 11, -1, 12279.225787892108, false, 0},
      {"level p2: moment_r z by x", kP2, &kLevel, 45, 6, -1, 1364.3584208769012, false, 0},
      {"level p2: moment_l z by x", kP2, &kLevel, 48, 6, -1, 1364.3584208769012, false, 0},
      {"level p2: moment_r x by z", kP2, &kLevel, 43, 10, -1, -1364.3584208769012, false, 0},
      {"level p2: moment_l x by z", kP2, &kLevel, 46, 10, -1, -1364.3584208769012, false, 0},
      {"level p2: force_r y by x", kP2, &kLevel, 32, 6, -1, 6.3800462041851654e-12, false, 0},
      // Zero pose: lever arms of the left leg.
      {"zero pose: subtalar_l x by hip_flex_l", kP1, &kZeroPose, 40, 12, -1,
       0.8509411968470012, false, 0},
      {"zero pose: subtalar_l y by hip_flex_l", kP1, &kZeroPose, 41, 12, -1,
       -0.049084301911732055, false, 0},
      {"zero pose: subtalar_l x by knee_ext_l", kP1, &kZeroPose, 40, 24, -1,
       0.45403395684700115, false, 0},
      {"zero pose: subtalar_l z by ankle_dorsi_l", kP1, &kZeroPose, 42, 28, -1,
       0.003730416719875604, false, 0},
      {"zero pose p2: subtalar_l x by hip_flex_l", kP2, &kZeroPose, 40, 12, -1,
       0.8509411989505894, false, 0},
      {"zero pose p2: subtalar_l y by hip_flex_l", kP2, &kZeroPose, 41, 12, -1,
       -0.04908430423320008, false, 0},
      {"zero pose p2: subtalar_l x by knee_ext_l", kP2, &kZeroPose, 40, 24, -1,
       0.4540339530291424, false, 0},
      {"zero pose p2: subtalar_l z by ankle_dorsi_l", kP2, &kZeroPose, 42, 28, -1,
       0.003730416719875616, false, 0},
      // Swinging left leg off the ground: velocity-product terms only.
      {"swing: GF y by hip_flex_l speed", kP1, &kSwing, 4, 13, -1, 8.282319114462446, false, 0},
      {"swing: GF x by hip_flex_l speed", kP1, &kSwing, 3, 13, -1, -0.11105385468119733, false,
       0},
      {"swing: GF hip_flex_l by own speed", kP1, &kSwing, 6, 13, -1, 0.0, false, 10.0},
      {"swing p2: GF y by hip_flex_l speed", kP2, &kSwing, 4, 13, -1, 7.539088316460305, false,
       0},
      {"swing p2: GF x by hip_flex_l speed", kP2, &kSwing, 3, 13, -1, -0.10108805332303246,
       false, 0},
      {"swing p2: GF hip_flex_l by own speed", kP2, &kSwing, 6, 13, -1, 0.0, false, 10.0},
  };
  return table;
}

TEST(JacobianCheckValues, TabulatedEntries) {
  for (const CheckValue& cv : check_values()) {
    SCOPED_TRACE(cv.what);
    const Library& lib = lib_of(cv.lib);
    const int k = pattern(lib).at(cv.row, cv.col);
    if (k < 0) {
      ADD_FAILURE() << "(" << cv.row << ", " << cv.col << ") not stored";
      continue;
    }
    if (cv.entry >= 0) {
      EXPECT_EQ(k, cv.entry);
    }
    const double got = lib.jac(state_of(*lib.info, *cv.state))[k];
    if (cv.exact) {
      EXPECT_EQ(got, cv.expected);
    } else {
      const double scale = cv.scale > 0 ? cv.scale : std::fabs(cv.expected);
      EXPECT_NEAR(got, cv.expected, 1e-12 * scale);
    }
  }
}

// Standing at rest every sliding speed is at its floor, so the friction is
// in its linear range: d(force x)/d(speed x) is -4.5 times the vertical load.
TEST(JacobianCheckValues, StandingFrictionSlopeIsMinusFourAndAHalfTimesLoad) {
  const Library& lib = lib_of(kP1);
  const Vec x = state_of(*lib.info, kStanding);
  const Vec f = lib.eval(x);
  const Vec jac = lib.jac(x);
  const Pattern& p = pattern(lib);
  EXPECT_NEAR(f[32], 2316.7801168832934, 1e-12 * 2316.7801168832934);
  EXPECT_NEAR(jac[p.at(31, 7)], -4.5 * f[32], 1e-12 * 4.5 * f[32]);
  EXPECT_NEAR(jac[p.at(34, 7)], -4.5 * f[35], 1e-12 * 4.5 * f[35]);
}

// The swinging leg: the speed column is linear in the speed, and the pelvis
// translation rows are twice the leg's mass entries (3, 68) and (4, 68).
TEST(JacobianCheckValues, SwingingLegSpeedColumnFollowsMassEntries) {
  for (const char* name : {kP1, kP2}) {
    SCOPED_TRACE(name);
    const Library& lib = lib_of(name);
    const Pattern& p = pattern(lib);
    const Vec j1 = lib.jac(state_of(*lib.info, kSwing));
    const Vec j2 = lib.jac(state_of(*lib.info, {{8, 1.5}, {13, 2.0}}));
    const double m368 = j1[p.at(3, 68)], m468 = j1[p.at(4, 68)];
    EXPECT_NEAR(j1[p.at(4, 13)], 2.0 * m368, 1e-12 * std::fabs(m368));
    EXPECT_NEAR(j1[p.at(3, 13)], -2.0 * m468, 1e-12 * 10.0);
    for (int r : {3, 4, 6}) {
      const int k = p.at(r, 13);
      EXPECT_NEAR(j2[k], 2.0 * j1[k], 1e-12 * 20.0) << "row " << r;
    }
  }
}

// Hovering feet just above the plane: the vertical force still has a small,
// nonzero slope through the unsaturated depth switch.
TEST(JacobianCheckValues, HoveringFeetKeepSmallVerticalSlopes) {
  const Library& lib = lib_of(kP1);
  const Pattern& p = pattern(lib);
  const struct {
    double pelvis_y, lo, hi;
  } cases[] = {{1.01, 1e-8, 3e-6}, {1.02, 1e-11, 3e-9}};
  for (const auto& c : cases) {
    const Vec jac = lib.jac(state_of(*lib.info, {{8, c.pelvis_y}}));
    for (int r : {32, 35}) {
      const double v = jac[p.at(r, 8)];
      SCOPED_TRACE(::testing::Message() << "pelvis_y " << c.pelvis_y << " row " << r);
      EXPECT_LT(v, 0.0);
      EXPECT_GT(std::fabs(v), c.lo);
      EXPECT_LT(std::fabs(v), c.hi);
    }
  }
}

// At pelvis_y = 1.2 every depth switch rounds to exactly 0, so the 306
// entries of the contact force and moment rows are exact zeros.
TEST(JacobianCheckValues, FeetWellAboveGroundGiveExactZeroContactRows) {
  const Library& lib = lib_of(kP1);
  const Pattern& p = pattern(lib);
  const Vec jac = lib.jac(state_of(*lib.info, {{8, 1.2}}));
  int count = 0;
  for (size_t k = 0; k < jac.size(); ++k) {
    const int r = p.entries[k].first;
    if ((r >= 31 && r <= 36) || (r >= 43 && r <= 48)) {
      ++count;
      EXPECT_EQ(jac[k], 0.0) << where(static_cast<int>(k), p);
    }
  }
  EXPECT_EQ(count, 306);
}

// ---------------------------------------------------------------------------
// Mass matrix at the all-zero input, every deliverable.

struct MassElement {
  int i, j;  // with-toe coordinate numbers
  double p1, p2;
};

const MassElement kMassAtZero[] = {
    {0, 0, 11.076938825748762, 10.896327038506993},
    {1, 1, 10.89127702115751, 10.610446172954287},
    {2, 2, 1.6307991857300308, 1.462876754209707},
    {0, 3, 0.5007170068818336, -1.688011290463482},
    {0, 4, -5.49829882831086, -5.694834597630933},
    {1, 2, 0.5681140637973874, 0.7829671967906524},
    {0, 6, 2.5514687470087907, 2.321942783743548},
    {4, 12, 0.07515673311595036, 0.06841230802396527},
    {6, 6, 2.2909074377104064, 2.0847634695979242},
    {12, 12, 0.38767333289831907, 0.3523201163664806},
    {20, 20, 3.482524045301932, 3.6028970374799125},
    {29, 29, 0.058201344721688045, 0.052841180591406516},
    {0, 1, 0.0, 0.0},
    {3, 1, 0.0, 0.0},
    {4, 1, 0.0, 0.0},
};

class JacobianEveryDeliverable : public ::testing::TestWithParam<Deliverable> {};

TEST_P(JacobianEveryDeliverable, MassMatrixAtZeroInput) {
  const Deliverable& d = GetParam();
  const Library& lib = lib_of(d);
  const Pattern& p = pattern(lib);
  const Vec jac = lib.jac(Vec(d.n_in, 0.0));
  for (const MassElement& e : kMassAtZero) {
    const double expected = d.set == ParamSet::p2 ? e.p2 : e.p1;
    const double tol = 1e-12 * (expected == 0.0 ? 62.0 : std::fabs(expected));
    const int i = coord(d, e.i), j = coord(d, e.j);
    for (const auto& [r, c] : {std::make_pair(i, A(d, j)), std::make_pair(j, A(d, i))}) {
      const int k = p.at(r, c);
      ASSERT_GE(k, 0) << "(" << r << ", " << c << ") not stored";
      EXPECT_NEAR(jac[k], expected, tol) << where(k, p);
    }
  }
}

// ---------------------------------------------------------------------------
// Constant entries: exactly 1.0, 0.0 or the total mass at every state.

struct ConstEntry {
  int entry, row, col;
  double value;  // NaN stands for the total mass of the set
};

std::vector<ConstEntry> constant_entries(const Deliverable& d) {
  const double mass = std::numeric_limits<double>::quiet_NaN();
  std::vector<ConstEntry> out;
  const int n = n_coord(d);
  const int mass_entry[2][2][3] = {{{1105, 1132, 1158}, {1285, 1312, 1338}},
                                   {{1209, 1238, 1266}, {1413, 1442, 1470}}};
  if (d.contact) {
    // x, y, z of both subtalar centres by the same translation; z moments by pelvis_z.
    const int first[2][4] = {{286, 348, 386, 390}, {300, 366, 406, 410}};
    const int* f = first[d.toe];
    out.push_back({f[0], n + 6, 6, 1.0});
    out.push_back({f[0] + 1, n + 9, 6, 1.0});
    out.push_back({f[1], n + 7, 8, 1.0});
    out.push_back({f[1] + 1, n + 10, 8, 1.0});
    out.push_back({f[2], n + 8, 10, 1.0});
    out.push_back({f[2] + 1, n + 11, 10, 1.0});
    out.push_back({f[3], n + 14, 10, 0.0});
    out.push_back({f[3] + 3, n + 17, 10, 0.0});
  } else {
    // x rows of the ten points by pelvis_x, z rows by pelvis_z.
    const int x_first = d.toe ? 256 : 242, z_first = d.toe ? 326 : 306;
    for (int i = 0; i < 10; ++i) {
      out.push_back({x_first + i, n + 2 * i, 6, 1.0});
      out.push_back({z_first + i, n + 2 * i + 1, 10, 1.0});
    }
  }
  for (int t = 0; t < 3; ++t)
    out.push_back({mass_entry[d.toe][d.contact][t], 3 + t, A(d, 3 + t), mass});
  return out;
}

TEST_P(JacobianEveryDeliverable, ConstantEntriesAreExactAtEveryState) {
  const Deliverable& d = GetParam();
  const Library& lib = lib_of(d);
  const Pattern& p = pattern(lib);
  const auto constants = constant_entries(d);
  EXPECT_EQ(constants.size(), d.contact ? 11u : 23u);
  for (const ConstEntry& e : constants)
    EXPECT_EQ(p.entries[e.entry], std::make_pair(e.row, e.col)) << "entry " << e.entry;

  std::vector<NamedState> states = test_states(d);
  states.push_back({"zero", Vec(d.n_in, 0.0)});
  states.push_back({"wide angles", random_state(d, 53, true, 1.0)});
  std::vector<std::pair<std::string, Vec>> results;
  for (const auto& s : states) results.emplace_back(s.name, lib.jac(s.x));
  results.emplace_back("null input", lib.jac_null_input());
  for (const auto& [name, jac] : results) {
    SCOPED_TRACE(name);
    for (const ConstEntry& e : constants) {
      const double expected = std::isnan(e.value) ? total_mass(d.set) : e.value;
      EXPECT_EQ(jac[e.entry], expected) << where(e.entry, p);
    }
  }
}

// ---------------------------------------------------------------------------
// Whole-Jacobian properties at random states, every deliverable.

TEST_P(JacobianEveryDeliverable, StoredEntriesMatchCentralDifferences) {
  const Library& lib = lib_of(GetParam());
  for (const auto& s : test_states(GetParam())) {
    SCOPED_TRACE(s.name);
    compare_with_central_differences(lib, s.x, true);
  }
}

TEST_P(JacobianEveryDeliverable, UnstoredEntriesHaveZeroDifferenceQuotient) {
  const Library& lib = lib_of(GetParam());
  for (const auto& s : test_states(GetParam())) {
    SCOPED_TRACE(s.name);
    compare_with_central_differences(lib, s.x, false);
  }
}

// Dense M(q) from the acceleration columns; fails if they hold rows
// outside the generalized forces.
std::vector<Vec> mass_matrix(const Library& lib, const Vec& jac) {
  const Deliverable& d = *lib.info;
  const int n = n_coord(d);
  const Pattern& p = pattern(lib);
  std::vector<Vec> m(n, Vec(n, 0.0));
  for (size_t k = 0; k < jac.size(); ++k) {
    const auto [r, c] = p.entries[k];
    if (!is_accel_col(d, c)) continue;
    EXPECT_LT(r, n) << "acceleration entry outside the generalized forces";
    if (r < n) m[r][c - 2 * n] = jac[k];
  }
  return m;
}

bool cholesky_succeeds(std::vector<Vec> m) {
  const size_t n = m.size();
  for (size_t j = 0; j < n; ++j) {
    double diag = m[j][j];
    for (size_t k = 0; k < j; ++k) diag -= m[j][k] * m[j][k];
    if (!(diag > 0.0)) return false;
    m[j][j] = std::sqrt(diag);
    for (size_t i = j + 1; i < n; ++i) {
      double v = m[i][j];
      for (size_t k = 0; k < j; ++k) v -= m[i][k] * m[j][k];
      m[i][j] = v / m[j][j];
    }
  }
  return true;
}

TEST_P(JacobianEveryDeliverable, AccelerationColumnsFormSymmetricPositiveMassMatrix) {
  const Deliverable& d = GetParam();
  const Library& lib = lib_of(d);
  const Pattern& p = pattern(lib);
  const int n = n_coord(d);
  std::vector<NamedState> states = test_states(d);
  states.push_back({"zero", Vec(d.n_in, 0.0)});
  states.push_back({"wide angles", random_state(d, 59, false, 1.0)});
  for (const auto& s : states) {
    SCOPED_TRACE(s.name);
    const Vec jac = lib.jac(s.x);
    const auto m = mass_matrix(lib, jac);
    for (int i = 0; i < n; ++i)
      for (int j = i + 1; j < n; ++j) {
        EXPECT_EQ(p.at(i, A(d, j)) >= 0, p.at(j, A(d, i)) >= 0) << i << ", " << j;
        EXPECT_NEAR(m[i][j], m[j][i], 1e-14) << "M(" << i << ", " << j << ")";
      }
    EXPECT_TRUE(cholesky_succeeds(m));
  }
}

TEST_P(JacobianEveryDeliverable, AccelerationColumnsDependOnRotationValuesOnly) {
  const Deliverable& d = GetParam();
  const Library& lib = lib_of(d);
  const Pattern& p = pattern(lib);
  const int n = n_coord(d);
  for (const auto& s : test_states(d)) {
    SCOPED_TRACE(s.name);
    const Vec base = lib.jac(s.x);
    // New speeds, accelerations and pelvis translations (the feet may leave
    // the ground): bit-identical mass entries.
    Vec moved = s.x;
    const Vec other = random_state(d, 97, false);
    for (int k = 0; k < n; ++k) {
      moved[S(k)] = other[S(k)];
      moved[2 * n + k] = other[2 * n + k];
      if (is_translation(k)) moved[V(k)] = other[V(k)] + 0.1 * k;
    }
    const Vec jm = lib.jac(moved);
    // A new pelvis_pitch: changes beyond rounding only in the rows and
    // columns of pelvis_x and pelvis_y.
    Vec pitched = s.x;
    pitched[V(0)] += 0.4;
    const Vec jp = lib.jac(pitched);
    double largest_xy_change = 0.0;
    for (size_t k = 0; k < base.size(); ++k) {
      const auto [r, c] = p.entries[k];
      if (!is_accel_col(d, c)) continue;
      EXPECT_EQ(jm[k], base[k]) << where(static_cast<int>(k), p);
      const int j = c - 2 * n;
      const double change = std::fabs(jp[k] - base[k]);
      if (r == 3 || r == 4 || j == 3 || j == 4)
        largest_xy_change = std::max(largest_xy_change, change);
      else
        EXPECT_LE(change, 1e-12 * 62.0) << where(static_cast<int>(k), p);
    }
    EXPECT_GT(largest_xy_change, 1e-3);
  }
}

TEST_P(JacobianEveryDeliverable, SpeedAndTranslationColumnsIgnoreAccelerations) {
  const Deliverable& d = GetParam();
  const Library& lib = lib_of(d);
  const Pattern& p = pattern(lib);
  const int n = n_coord(d);
  for (const auto& s : test_states(d)) {
    SCOPED_TRACE(s.name);
    Vec x = s.x;
    const Vec base = lib.jac(x);
    for (int k = 0; k < n; ++k) x[2 * n + k] = -3.0 * x[2 * n + k] + 0.5;
    const Vec changed = lib.jac(x);
    bool rotation_values_changed = false;
    for (size_t k = 0; k < base.size(); ++k) {
      const int c = p.entries[k].second;
      if (is_speed_col(d, c) || (c >= 6 && c <= 11))
        EXPECT_EQ(changed[k], base[k]) << where(static_cast<int>(k), p);
      else if (!is_accel_col(d, c) && changed[k] != base[k])
        rotation_values_changed = true;
    }
    // The value columns of the rotations do see the accelerations.
    EXPECT_TRUE(rotation_values_changed);
  }
}

// The same independence when the moved input is non-finite or so large that
// products overflow: the Jacobian computes several columns side by side, and
// a column's entries must not see a value its derivative does not use.
TEST_P(JacobianEveryDeliverable, ColumnsIgnoreExtremeValuesTheyDoNotDependOn) {
  const Deliverable& d = GetParam();
  const Library& lib = lib_of(d);
  const Pattern& p = pattern(lib);
  const int n = n_coord(d);
  const Vec x = test_states(d).front().x;
  const Vec base = lib.jac(x);
  const double extremes[] = {INFINITY, -INFINITY, NAN, 1e300};
  // Moved slot, and whether a column must keep its entries when it moves.
  std::vector<std::pair<int, bool (*)(const Deliverable&, int)>> cases;
  auto accel_col = [](const Deliverable& dd, int c) { return is_accel_col(dd, c); };
  auto speed_or_translation_col = [](const Deliverable& dd, int c) { return is_speed_col(dd, c) || (c >= 6 && c <= 11); };
  for (int k = 0; k < n; ++k) {
    cases.push_back({S(k), accel_col});
    cases.push_back({2 * n + k, accel_col});
    cases.push_back({2 * n + k, speed_or_translation_col});
    if (is_translation(k)) cases.push_back({V(k), accel_col});
  }
  for (const auto& [slot, kept] : cases)
    for (double v : extremes) {
      Vec moved = x;
      moved[slot] = v;
      const Vec jm = lib.jac(moved);
      for (size_t k = 0; k < base.size(); ++k) {
        if (kept(d, p.entries[k].second)) {
          ASSERT_EQ(jm[k], base[k]) << "slot " << slot << " = " << v << ", " << where(static_cast<int>(k), p);
        }
      }
    }
}

// At zero speed the trunk and arms reach no sphere and carry no velocity
// product terms: their speed columns and their rows in every speed column
// are exact zeros.
TEST_P(JacobianEveryDeliverable, ZeroSpeedLeavesTrunkAndArmSpeedTermsZero) {
  const Deliverable& d = GetParam();
  const Library& lib = lib_of(d);
  const Pattern& p = pattern(lib);
  const int n = n_coord(d);
  for (auto s : test_states(d)) {
    SCOPED_TRACE(s.name);
    for (int k = 0; k < n; ++k) s.x[S(k)] = 0.0;
    const Vec jac = lib.jac(s.x);
    for (size_t e = 0; e < jac.size(); ++e) {
      const auto [r, c] = p.entries[e];
      if (!is_speed_col(d, c)) continue;
      const bool upper_row = r >= coord(d, 20) && r < n;
      const bool upper_col = c / 2 >= coord(d, 20);
      if (upper_row || upper_col) {
        EXPECT_EQ(jac[e], 0.0) << where(static_cast<int>(e), p);
      }
    }
  }
}

// The elbow (and, with no toe sphere loaded, the toe) moment does not
// depend on its own speed: those entries are rounding noise.
TEST_P(JacobianEveryDeliverable, OwnSpeedEntriesOfElbowsAndUnloadedToesVanish) {
  const Deliverable& d = GetParam();
  const Library& lib = lib_of(d);
  const Pattern& p = pattern(lib);
  for (const auto& s : test_states(d)) {
    SCOPED_TRACE(s.name);
    const Vec jac = lib.jac(s.x);
    const Vec scale = row_max(p, jac);
    std::vector<int> own = {coord(d, 29), coord(d, 30)};
    if (d.toe && s.name == "off ground") own.insert(own.end(), {18, 19});
    for (int k : own) {
      const int e = p.at(k, S(k));
      ASSERT_GE(e, 0);
      EXPECT_LE(std::fabs(jac[e]), 1e-14 * scale[k]) << where(e, p);
    }
  }
}

// Clear of the ground every depth switch is saturated: no contact term
// survives, the pelvis translation columns hold only their constants, and
// with zero speeds every speed column is zero.
TEST_P(JacobianEveryDeliverable, LiftedModelHasNoContactTerms) {
  const Deliverable& d = GetParam();
  const Library& lib = lib_of(d);
  const Pattern& p = pattern(lib);
  const int n = n_coord(d);
  std::vector<bool> constant(d.nnz, false);
  for (const ConstEntry& e : constant_entries(d)) constant[e.entry] = true;
  for (double pelvis_y : {1.2, 1.5}) {
    SCOPED_TRACE(::testing::Message() << "pelvis_y " << pelvis_y);
    Vec x(d.n_in, 0.0);
    x[V(4)] = pelvis_y;
    const Vec jac = lib.jac(x);
    int contact_entries = 0;
    for (size_t k = 0; k < jac.size(); ++k) {
      const auto [r, c] = p.entries[k];
      const bool contact_row = d.contact && ((r >= n && r < n + 6) || r >= n + 12);
      contact_entries += contact_row;
      if (contact_row || (c >= 6 && c <= 11 && !constant[k]) || is_speed_col(d, c)) {
        EXPECT_EQ(jac[k], 0.0) << where(static_cast<int>(k), p);
      }
    }
    if (d.contact) {
      EXPECT_EQ(contact_entries, d.toe ? 306 : 282);
    }
  }
}

// Identities of the pelvis translation value columns: a sideways shift
// turns each foot's force into a moment, and pelvis_x acts through the
// x component of the ground normal only.
TEST_P(JacobianEveryDeliverable, PelvisTranslationValueColumnIdentities) {
  const Deliverable& d = GetParam();
  const Library& lib = lib_of(d);
  const Pattern& p = pattern(lib);
  const int n = n_coord(d);
  std::vector<NamedState> states = test_states(d);
  states.push_back({"zero", Vec(d.n_in, 0.0)});
  states.push_back({"level", state_of(d, kLevel)});
  for (const auto& s : states) {
    SCOPED_TRACE(s.name);
    const Vec jac = lib.jac(s.x);
    std::vector<int> rows;
    for (int r = 0; r <= last_leg_row(d); ++r) rows.push_back(r);
    if (d.contact) {
      const Vec f = lib.eval(s.x);
      double force_scale = 1.0;
      for (int r = n; r < n + 6; ++r) force_scale = std::max(force_scale, std::fabs(f[r]));
      const double tol = 1e-12 * force_scale;
      EXPECT_NEAR(jac[p.at(n + 12, 10)], -f[n + 1], tol);
      EXPECT_NEAR(jac[p.at(n + 13, 10)], f[n], tol);
      EXPECT_NEAR(jac[p.at(n + 15, 10)], -f[n + 4], tol);
      EXPECT_NEAR(jac[p.at(n + 16, 10)], f[n + 3], tol);
      for (int r = n; r < n + 6; ++r) rows.push_back(r);
    }
    double col8 = 0.0;
    for (int r : rows) col8 = std::max(col8, std::fabs(jac[p.at(r, 8)]));
    for (int r : rows)
      EXPECT_NEAR(jac[p.at(r, 6)], kNx * jac[p.at(r, 8)], 1e-12 * std::fabs(kNx) * col8)
          << "row " << r;
  }
}

TEST_P(JacobianEveryDeliverable, CallConventions) {
  const Deliverable& d = GetParam();
  const Library& lib = lib_of(d);
  const Vec x = test_states(d)[0].x;
  const Vec base = lib.jac(x);

  // A null input pointer is the all-zero input, bit for bit.
  const Vec zero = lib.jac(Vec(d.n_in, 0.0));
  const Vec null_in = lib.jac_null_input();
  for (int k = 0; k < d.nnz; ++k)
    ASSERT_EQ(std::memcmp(&zero[k], &null_in[k], sizeof(double)), 0) << "entry " << k;

  // A null result pointer: nothing to store, still status 0.
  {
    const double* arg[2] = {x.data(), nullptr};
    double* res[1] = {nullptr};
    EXPECT_EQ(lib.jac_F.eval(arg, res, nullptr, nullptr, 0), 0);
  }

  // "out_o0" is never read, iw, w and mem are ignored; every entry is
  // written and nothing beyond the last.
  const Vec garbage(d.n_out, std::numeric_limits<double>::quiet_NaN());
  const double sentinel = -1.2345e300;
  for (const double* second : {static_cast<const double*>(nullptr), garbage.data()}) {
    Vec out(d.nnz + 1, sentinel);
    const double* arg[2] = {x.data(), second};
    double* res[1] = {out.data()};
    EXPECT_EQ(lib.jac_F.eval(arg, res, nullptr, nullptr, 7), 0);
    for (int k = 0; k < d.nnz; ++k) EXPECT_EQ(out[k], base[k]) << "entry " << k;
    EXPECT_EQ(out[d.nnz], sentinel);
  }
}

INSTANTIATE_TEST_SUITE_P(AllDeliverables, JacobianEveryDeliverable,
                         ::testing::ValuesIn(wbm_test::deliverables()), param_name);

// ---------------------------------------------------------------------------
// Body-point layout.

class JacobianBodyPoints : public ::testing::TestWithParam<Deliverable> {};

// The value of pelvis_z reaches nothing of this Jacobian: not even a NaN.
TEST_P(JacobianBodyPoints, PelvisZValueReachesNoEntry) {
  const Deliverable& d = GetParam();
  const Library& lib = lib_of(d);
  for (const auto& s : test_states(d)) {
    SCOPED_TRACE(s.name);
    const Vec base = lib.jac(s.x);
    for (double z : {std::numeric_limits<double>::quiet_NaN(), 3.0}) {
      Vec x = s.x;
      x[10] = z;
      const Vec jac = lib.jac(x);
      for (int k = 0; k < d.nnz; ++k) EXPECT_EQ(jac[k], base[k]) << "pelvis_z " << z << " entry " << k;
    }
  }
}

// At the all-zero input the hip centre rows hold the hip joint offset.
TEST_P(JacobianBodyPoints, HipCentreRowsAtZeroInput) {
  const Deliverable& d = GetParam();
  const Library& lib = lib_of(d);
  const Pattern& p = pattern(lib);
  const bool p2 = d.set == ParamSet::p2;
  const double a = p2 ? 0.0638353973311301 : 0.06383539733113007;
  const double b = p2 ? 0.0823306940058688 : 0.08233069400586876;
  const double c = p2 ? 0.0682778001711179 : 0.06827780017111794;
  const int xr = n_coord(d) + 4, zr = xr + 1;
  const struct {
    int row, col;
    double value;
  } expected[] = {{xr, 0, a}, {xr, 2, 0.0}, {xr, 4, b},  {xr, 6, 1.0},
                  {zr, 2, -a}, {zr, 4, c},  {zr, 10, 1.0}};
  for (const Vec& jac : {lib.jac(Vec(d.n_in, 0.0)), lib.jac_null_input()}) {
    int stored = 0;
    for (int r : {xr, zr})
      for (int col = 0; col < d.n_in; ++col) stored += p.at(r, col) >= 0;
    EXPECT_EQ(stored, 7);
    for (const auto& e : expected) {
      const int k = p.at(e.row, e.col);
      ASSERT_GE(k, 0) << "(" << e.row << ", " << e.col << ") not stored";
      EXPECT_NEAR(jac[k], e.value, 1e-12 * std::max(std::fabs(e.value), 0.1)) << where(k, p);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(BodyPointLayouts, JacobianBodyPoints,
                         ::testing::ValuesIn(deliverables_where([](const Deliverable& d) {
                           return !d.contact;
                         })),
                         param_name);

// ---------------------------------------------------------------------------
// Equalities between configurations.

struct Twin {
  const char* a;  // the deliverable under test
  const char* b;  // its reference
};
void PrintTo(const Twin& t, std::ostream* os) { *os << t.a << " vs " << t.b; }
std::string twin_name(const ::testing::TestParamInfo<Twin>& info) {
  return std::string(info.param.a) + "_vs_" + info.param.b;
}

// Without toe joints "jac" is the with-toe "jac" at the padded input with the
// toe rows and columns removed: a subsequence, bit for bit.
class JacobianNoToeTwin : public ::testing::TestWithParam<Twin> {};

TEST_P(JacobianNoToeTwin, EqualsWithToeJacobianAtPaddedInput) {
  const Library& notoe = lib_of(GetParam().a);
  const Library& toe = lib_of(GetParam().b);
  const Pattern& pn = pattern(notoe);
  const Pattern& pt = pattern(toe);
  std::vector<int> map(pn.entries.size());
  for (size_t k = 0; k < pn.entries.size(); ++k) {
    const auto [r, c] = pn.entries[k];
    map[k] = pt.at(wbm_test::toe_row(r), wbm_test::toe_col(c));
    ASSERT_GE(map[k], 0) << where(static_cast<int>(k), pn);
    if (k > 0) {
      ASSERT_GT(map[k], map[k - 1]) << "order not kept at entry " << k;
    }
  }
  std::vector<NamedState> states = test_states(*notoe.info);
  states.push_back({"zero", Vec(87, 0.0)});
  for (const auto& s : states) {
    SCOPED_TRACE(s.name);
    const Vec jn = notoe.jac(s.x);
    const Vec jt = toe.jac(wbm_test::pad_to_toe(s.x));
    for (size_t k = 0; k < jn.size(); ++k)
      EXPECT_EQ(jn[k], jt[map[k]]) << where(static_cast<int>(k), pn);
  }
}

INSTANTIATE_TEST_SUITE_P(Pairs, JacobianNoToeTwin,
                         ::testing::Values(Twin{"wbm_notoe_contact_p1", "wbm_toe_contact_p1"},
                                           Twin{"wbm_notoe_points_p1", "wbm_toe_points_p1"},
                                           Twin{"wbm_notoe_contact_p2", "wbm_toe_contact_p2"},
                                           Twin{"wbm_notoe_points_p2", "wbm_toe_points_p2"}),
                         twin_name);

// The body-point layout's generalized-force rows and subtalar x/z rows are
// the contact layout's entries, value for value.
class JacobianLayoutTwin : public ::testing::TestWithParam<Twin> {};

TEST_P(JacobianLayoutTwin, SharedRowsEqualContactLayout) {
  const Library& points = lib_of(GetParam().a);
  const Library& contact = lib_of(GetParam().b);
  const Deliverable& d = *points.info;
  const int n = n_coord(d);
  const Pattern& pp = pattern(points);
  const Pattern& pc = pattern(contact);
  // Point rows n..n+3 (subtalar r x, z; l x, z) are contact rows n+6, n+8, n+9, n+11.
  const int subtalar_row[4] = {n + 6, n + 8, n + 9, n + 11};
  std::vector<std::pair<int, int>> shared;  // (points entry, contact entry)
  for (size_t k = 0; k < pp.entries.size(); ++k) {
    const auto [r, c] = pp.entries[k];
    if (r >= n + 4) continue;
    const int rc = r < n ? r : subtalar_row[r - n];
    const int kc = pc.at(rc, c);
    ASSERT_GE(kc, 0) << where(static_cast<int>(k), pp);
    shared.emplace_back(static_cast<int>(k), kc);
  }
  EXPECT_EQ(shared.size(), d.toe ? 1509u : 1361u);
  for (const auto& s : test_states(d)) {
    SCOPED_TRACE(s.name);
    const Vec jp = points.jac(s.x);
    const Vec jc = contact.jac(s.x);
    for (const auto& [kp, kc] : shared) EXPECT_EQ(jp[kp], jc[kc]) << where(kp, pp);
  }
}

INSTANTIATE_TEST_SUITE_P(Pairs, JacobianLayoutTwin,
                         ::testing::Values(Twin{"wbm_toe_points_p1", "wbm_toe_contact_p1"},
                                           Twin{"wbm_toe_points_p2", "wbm_toe_contact_p2"},
                                           Twin{"wbm_notoe_points_p1", "wbm_notoe_contact_p1"},
                                           Twin{"wbm_notoe_points_p1b", "wbm_notoe_contact_p1b"},
                                           Twin{"wbm_notoe_points_p2", "wbm_notoe_contact_p2"}),
                         twin_name);

// Sets 1 and 1b differ only in the sphere heights: everything that does not
// involve the contact model is bit-identical.
class JacobianSet1bTwin : public ::testing::TestWithParam<Twin> {};

TEST_P(JacobianSet1bTwin, EntriesWithoutContactEqualSet1) {
  const Library& b = lib_of(GetParam().a);
  const Library& one = lib_of(GetParam().b);
  const Deliverable& d = *b.info;
  const int n = n_coord(d);
  const Pattern& p = pattern(b);
  ASSERT_EQ(p.entries, pattern(one).entries);
  auto contact_free = [&](int r, int c) {
    if (is_accel_col(d, c)) return true;
    if (r >= 18 && r < n) return true;  // trunk and arms
    return d.contact ? (r >= n + 6 && r < n + 12) : r >= n;
  };
  for (const auto& s : test_states(d)) {
    SCOPED_TRACE(s.name);
    const Vec jb = b.jac(s.x);
    const Vec j1 = one.jac(s.x);
    bool legs_differ = false;
    for (size_t k = 0; k < jb.size(); ++k) {
      const auto [r, c] = p.entries[k];
      if (contact_free(r, c))
        EXPECT_EQ(jb[k], j1[k]) << where(static_cast<int>(k), p);
      else if (r < 18 && jb[k] != j1[k])
        legs_differ = true;
    }
    // On the ground the lower spheres do show in the pelvis and leg rows.
    if (s.name != "off ground") {
      EXPECT_TRUE(legs_differ);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Pairs, JacobianSet1bTwin,
                         ::testing::Values(Twin{"wbm_notoe_contact_p1b", "wbm_notoe_contact_p1"},
                                           Twin{"wbm_notoe_points_p1b", "wbm_notoe_points_p1"}),
                         twin_name);

}  // namespace
