#include "codegen/proof_states.hpp"

#include <algorithm>
#include <cstdint>
#include <string>

#include "model/model.hpp"

namespace wbm::codegen {
namespace {

// A fixed generator (splitmix64): the same states on every platform.
struct Rng {
  std::uint64_t s;
  double uniform(double a) {  // in [-a, a)
    std::uint64_t z = (s += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    if (a == 0.0) return 0.0;  // not -0.0
    return a * (2.0 * static_cast<double>(z >> 11) * 0x1.0p-53 - 1.0);
  }
};

// Inputs of a structure, set by with-toe coordinate.
struct Inputs {
  Structure s;
  std::vector<double> x = std::vector<double>(n_inputs(s), 0.0);
  // The structure's number of coordinate k, or -1 where it has none.
  int index(int k) const {
    for (int j = 0; j < n_coordinates(s); ++j)
      if (with_toe_coordinate(s, j) == k) return j;
    return -1;
  }
  void set(int k, double q, double qd, double qdd) {
    const int j = index(k), n = n_coordinates(s);
    if (j < 0) return;
    x[2 * j] = q;
    x[2 * j + 1] = qd;
    x[2 * n + j] = qdd;
  }
  void set_speed(int k, double qd) {
    if (const int j = index(k); j >= 0) x[2 * j + 1] = qd;
  }
};

// Every coordinate within +-angle (radians; metres for the pelvis x and z),
// its speed within +-speed and its acceleration within +-acceleration, but
// the pelvis at height y.
Inputs drawn(Structure s, Rng& rng, double y, double angle, double speed, double acceleration) {
  Inputs in{s};
  for (int k = 0; k < coordinate_count; ++k) {
    const double q = rng.uniform(angle), qd = rng.uniform(speed), qdd = rng.uniform(acceleration);
    in.set(k, k == pelvis_y ? y : q, qd, qdd);
  }
  return in;
}

// Height of the lowest point of the twelve contact spheres.
double lowest_sphere_point(const Configuration& cfg, const std::vector<double>& x) {
  const ParameterSet& ps = parameter_set(cfg.set);
  const int n = n_coordinates(cfg.structure);
  State<double> st{};
  for (int j = 0; j < n; ++j) {
    const int k = with_toe_coordinate(cfg.structure, j);
    st.q[k] = x[2 * j];
    st.qd[k] = x[2 * j + 1];
    st.qdd[k] = x[2 * n + j];
  }
  const Kinematics<double> kin = kinematics(ps, st);
  double lowest = 1e300;
  for (int i = 0; i < 12; ++i) {
    const BodyKinematics<double>& bk = kin.body[sphere_body(i)];
    lowest = std::min(lowest, (bk.p + bk.R * sphere_centre(ps, i))[1] - contact::sphere_radius);
  }
  return lowest;
}

}  // namespace

std::vector<jacobian::ProofState> proof_states(const Configuration& cfg) {
  const Structure s = cfg.structure;
  std::vector<jacobian::ProofState> states;
  Rng rng{0x1D3A7E5C0FFEEull};
  // Pelvis 2 m up: every sphere far above the ground.
  states.push_back({"lifted", drawn(s, rng, 2.0, 0.3, 1.0, 3.0).x});
  // Pelvis at 0.95 m, angles within 0.02 rad, no motion: both feet carry
  // some hundred newtons or more in every parameter set.
  Inputs standing = drawn(s, rng, 0.95, 0.02, 0.0, 0.0);
  states.push_back({"standing", standing.x});
  // The same posture moving forward at 1 m/s and sideways at 0.5 m/s: the
  // loaded spheres slide at about 1.1 m/s, beyond the transition speed of
  // 0.2 m/s.
  Inputs sliding = standing;
  sliding.set_speed(pelvis_x, 1.0);
  sliding.set_speed(pelvis_z, 0.5);
  states.push_back({"sliding", sliding.x});
  // Pelvis at 0.85 m: each foot's normal force above 1.7e4 N.
  states.push_back({"deep contact", drawn(s, rng, 0.85, 0.02, 0.0, 0.0).x});
  // Random postures and motions, the pelvis lowered until the lowest sphere
  // is 15 mm deep (its force still vanishes where it leaves the ground
  // faster than the rate switch allows).
  for (int i = 1; i <= 3; ++i) {
    Inputs random = drawn(s, rng, 0.0, 1.0, 2.0, 10.0);
    random.x[2 * random.index(pelvis_y)] = -lowest_sphere_point(cfg, random.x) - 0.015;
    states.push_back({"random " + std::to_string(i), random.x});
  }
  return states;
}

}  // namespace wbm::codegen
