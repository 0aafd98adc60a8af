// The model constants: the three parameter sets and the constants that all
// sets share. Every value is written with all the digits the libraries use.
#pragma once

#include <array>

#include "model/configuration.hpp"

namespace wbm {

// Mass properties of one body in the form the model holds them: the unit
// inertia (inertia about the body origin per unit mass) as a base diagonal
// entry g0, the differences of the other two diagonal entries from g0, their
// sum (the trace term) and the nonzero off-diagonal entries.
struct HeldMass {
  double mass;
  std::array<double, 3> com;   // mass centre in the body frame
  double g0;                   // base diagonal entry
  int base_axis;               // 0 = xx, 2 = zz
  std::array<double, 3> diff;  // G_aa - g0 per axis (0 on the base axis)
  double trace;                // sum of the two differences
  double xy, xz, yz;           // off-diagonal entries of G (0 where none)
  double xz2, yz2;             // exact doubles of xz and yz (toes only)
  double weight;               // -(mass * 9.80665)
};

// Offsets of the joints, right side, in the parent frame (the left side has
// z negated). lumbar lies on the midline.
struct JointOffsets {
  Vec3<double> hip, knee, ankle, subtalar, toe, lumbar, shoulder, elbow, radius_weld, hand_weld;
};

struct ParameterSet {
  JointOffsets offset;
  std::array<HeldMass, body_count> bodies;  // right bodies mirrored
  double calcaneus_sphere_y;
  double toe_sphere_y;
};

const ParameterSet& parameter_set(SetId id);

// ---------------------------------------------------------------------------
// Constants shared by every set.

// Oblique joint axes, right side (left: x and y negated), in the parent frame.
inline constexpr Vec3<double> ankle_axis_r = {-0.10501354951145875, -0.17402244919041737, 0.9791263154449344};
inline constexpr Vec3<double> subtalar_axis_r = {0.7871796068877029, 0.6047474576089907, -0.12094948952179817};
inline constexpr Vec3<double> elbow_axis_r = {0.22604695995284768, 0.022268999995354796, 0.9738618297968572};

// Rotation of the left radius frame in the ulna frame (rows).
inline constexpr Mat3<double> radius_weld_rotation_l = {{
    {0.9985165452288778, 0.05435615707040672, 0.0031807377641473425},
    {-0.05444914039421176, 0.9968154519318813, 0.05826015705584165},
    {-3.810303971396589e-06, -0.058346919184968045, 0.9982963673214007},
}};

// Contact spheres of the left foot (right: z negated); y is the set's height.
struct SphereCentre {
  bool on_toes;
  double x, z;
};
inline constexpr std::array<SphereCentre, 6> sphere_centres_l = {{
    {false, 0.00190115788407966, 0.00382630379623308},   // heel
    {false, 0.148386399942063, 0.028713422052654},       // forefoot medial
    {false, 0.133001170607051, -0.0516362473449566},     // forefoot lateral
    {false, 0.0662346661991635, -0.0263641606741698},    // midfoot lateral
    {true, 0.06, 0.0187603084619177},                    // toe medial
    {true, 0.045, -0.0618569567549652},                  // toe lateral
}};

namespace contact {
inline constexpr double ground_normal_x = -6.123233995736766e-17;
inline constexpr double minus_ground_normal_x = 6.123233995736766e-17;
inline constexpr double sphere_radius = 0.032;
// sphere_radius * (-ground_normal_x), the shift of the contact point along x
inline constexpr double radius_times_normal_x = 1.959434878635765e-18;
inline constexpr double normal_force_factor = 84327.40427115672;
inline constexpr double damping_gain = 3.0;                      // 1.5 * dissipation
inline constexpr double rate_switch_offset = 0.3333333333333333; // 1 / (1.5 * dissipation)
inline constexpr double depth_switch_sharpness = 300.0;
inline constexpr double rate_switch_sharpness = 50.0;
inline constexpr double smoothing_epsilon = 1e-5;
inline constexpr double transition_speed = 0.2;
inline constexpr double dynamic_friction = 0.8;
inline constexpr double viscous_friction = 0.5;
}  // namespace contact

inline constexpr double gravity = 9.80665;

}  // namespace wbm
