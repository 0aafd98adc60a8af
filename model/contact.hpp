// Foot-ground contact: a smoothed Hunt-Crossley normal force with Hertzian
// stiffness and a regularised friction law, per contact sphere.
#pragma once

#include "model/parameter_sets.hpp"
#include "model/vector_ops.hpp"

namespace wbm {

// Normal force by penetration depth d (negative when penetrating) and
// penetration rate x (positive into the plane). The grouping is fixed:
// ((b^1.5 * factor) * depth switch) * damping, then times the rate switch.
template <class T>
T normal_force(const T& d, const T& x) {
  using namespace contact;
  const T b = sqrt(scalar_square(d) + smoothing_epsilon);  // smoothed depth
  const T depth_switch = tanh(-(d * depth_switch_sharpness)) * 0.5 + 0.5;
  const T damping = x * damping_gain + 1.0;
  const T rate_switch = tanh((x + rate_switch_offset) * rate_switch_sharpness) * 0.5 + 0.5;
  return rate_switch * (((pow(b, 1.5) * normal_force_factor) * depth_switch) * damping);
}

// Friction coefficient by smoothed sliding speed s: a dynamic part that grows
// linearly up to the transition speed, plus a viscous part.
template <class T>
T friction_coefficient(const T& s) {
  using namespace contact;
  return scalar_min(s / transition_speed, T(1.0)) * dynamic_friction + s * viscous_friction;
}

template <class T>
struct SphereContact {
  Vec3<T> force;           // force of the ground on the carrying body
  Vec3<T> lever;           // contact point relative to the carrying body's origin
  Vec3<T> moment_point;    // point at which the reported contact moment takes the force
  Vec3<T> rotated_centre;  // sphere centre relative to the body's origin, in ground axes
  T depth;                 // penetration depth (negative when penetrating)
  Vec3<T> point_velocity;  // velocity of the body point at the contact point
};

// One sphere with centre `centre` in the frame of its carrying body, whose
// rotation, origin, origin velocity and angular velocity are given.
//
// The lever arm is formed from the rotated body-fixed centre and the shift
// along the normal, never as a difference of two absolute positions: that
// keeps the forces free of any dependence on the sideways position of the
// model.
template <class T>
SphereContact<T> sphere_contact(const Mat3<T>& R, const Vec3<T>& p, const Vec3<T>& v_body,
                                const Vec3<T>& omega, const Vec3<double>& centre) {
  using namespace contact;
  const Vec3<T> rc = R * to_vec<T>(centre);
  const Vec3<T> c = p + rc;  // sphere centre in ground coordinates
  const T d = (c[0] * ground_normal_x + c[1]) - sphere_radius;
  const T half_d = d * 0.5;
  const Vec3<T> lever = {(rc[0] + radius_times_normal_x) + half_d * minus_ground_normal_x,
                         (rc[1] - sphere_radius) - half_d, rc[2]};
  const Vec3<T> v = v_body + cross(omega, lever);  // velocity of the body point at the contact point
  const T x = minus_ground_normal_x * v[0] - v[1];  // penetration rate
  const Vec3<T> vt = {v[0] - x * minus_ground_normal_x, minus_ground_normal_x * v[0], v[2]};
  const T s = sqrt(((scalar_square(vt[0]) + scalar_square(vt[1])) + scalar_square(vt[2])) + smoothing_epsilon);
  const T fn = normal_force(d, x);
  const T ff = friction_coefficient(s) * fn;
  SphereContact<T> out;
  out.force = {-((vt[0] * ff) / s + fn * minus_ground_normal_x), -((vt[1] * ff) / s - fn), -((vt[2] * ff) / s)};
  out.lever = lever;
  out.moment_point = {c[0], (c[1] - sphere_radius) * 0.5, c[2]};
  out.rotated_centre = rc;
  out.depth = d;
  out.point_velocity = v;
  return out;
}

}  // namespace wbm
