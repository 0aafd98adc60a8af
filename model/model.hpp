// The whole-body model function, written once over the scalar type T:
// T = double gives a plain evaluator, the generator's traced scalar gives the
// expression graph from which the libraries' code is emitted.
#pragma once

#include <array>
#include <vector>

#include "jacobian/model_identities.hpp"
#include "model/configuration.hpp"
#include "model/contact.hpp"
#include "model/parameter_sets.hpp"
#include "model/tree.hpp"
#include "model/vector_ops.hpp"

namespace wbm {

template <class T>
struct State {
  std::array<T, coordinate_count> q, qd, qdd;  // with-toe numbering
};

template <class T>
struct BodyKinematics {
  Mat3<T> R;                      // body rotation (columns: body axes in ground)
  Vec3<T> p, v, a, omega, alpha;  // origin, its velocity and acceleration; angular velocity and acceleration
};

template <class T>
struct Kinematics {
  std::array<BodyKinematics<T>, body_count> body;
  std::array<Vec3<T>, body_count> rotated_offset;  // parent rotation times the joint offset
  std::array<Vec3<T>, coordinate_count> axis;      // ground-frame axis of each rotational coordinate
};

// cos q and sin q of a coordinate angle: from the half angle with squares,
// or (toe joints) from the full angle.
template <class T>
struct CosSin {
  T c, s;
};

template <class T>
CosSin<T> half_angle_cos_sin(const T& q) {
  const T h = q * 0.5;
  const T ch = cos(h), sh = sin(h);
  return {scalar_square(ch) - scalar_square(sh), 2.0 * (sh * ch)};
}

template <class T>
Mat3<T> rot_z(const CosSin<T>& a) {
  return {Vec3<T>{a.c, -a.s, T(0.0)}, Vec3<T>{a.s, a.c, T(0.0)}, Vec3<T>{T(0.0), T(0.0), T(1.0)}};
}

template <class T>
Mat3<T> rot_x(const CosSin<T>& a) {
  return {Vec3<T>{T(1.0), T(0.0), T(0.0)}, Vec3<T>{T(0.0), a.c, -a.s}, Vec3<T>{T(0.0), a.s, a.c}};
}

template <class T>
Mat3<T> rot_y(const CosSin<T>& a) {
  return {Vec3<T>{a.c, T(0.0), a.s}, Vec3<T>{T(0.0), T(1.0), T(0.0)}, Vec3<T>{-a.s, T(0.0), a.c}};
}

// Rotation by q about a constant unit axis, from the unit quaternion of the half angle.
template <class T>
Mat3<T> axis_rotation(const T& q, const Vec3<double>& axis) {
  const T h = q * 0.5;
  const T w = cos(h), s = sin(h);
  const T x = s * axis[0], y = s * axis[1], z = s * axis[2];
  const T w2 = scalar_square(w), x2 = scalar_square(x), y2 = scalar_square(y), z2 = scalar_square(z);
  return {Vec3<T>{((w2 + x2) - y2) - z2, 2.0 * (x * y - w * z), 2.0 * (x * z + w * y)},
          Vec3<T>{2.0 * (x * y + w * z), ((w2 - x2) + y2) - z2, 2.0 * (y * z - w * x)},
          Vec3<T>{2.0 * (x * z - w * y), 2.0 * (y * z + w * x), ((w2 - x2) - y2) + z2}};
}

// The forward pass: every body's kinematic quantities, parent before child.
template <class T>
Kinematics<T> kinematics(const ParameterSet& ps, const State<T>& st, ModelIdentities<T>& identities) {
  Kinematics<T> k;
  for (auto& u : k.axis) u = zero_vec<T>();
  for (int b = 0; b < body_count; ++b) {
    const Joint& j = tree()[b];
    BodyKinematics<T>& c = k.body[b];
    // Rotation, angular velocity and acceleration of the frame that the
    // joint's turns start from.
    Mat3<T> RP = identity<T>();
    Vec3<T> omega = zero_vec<T>(), alpha = zero_vec<T>();
    if (j.kind == JointKind::root) {
      c.p = {st.q[pelvis_x], st.q[pelvis_y], st.q[pelvis_z]};
      c.v = {st.qd[pelvis_x], st.qd[pelvis_y], st.qd[pelvis_z]};
      c.a = {st.qdd[pelvis_x], st.qdd[pelvis_y], st.qdd[pelvis_z]};
      k.rotated_offset[b] = zero_vec<T>();
    } else {
      const BodyKinematics<T>& P = k.body[j.parent];
      RP = P.R;
      omega = P.omega;
      alpha = P.alpha;
      const Vec3<T> r = RP * to_vec<T>(joint_offset(ps, j));
      identities.joint_offset(b, P.omega, P.alpha, r);
      k.rotated_offset[b] = r;
      c.p = P.p + r;
      c.v = P.v + cross(P.omega, r);
      c.a = (P.a + cross(P.alpha, r)) + cross(P.omega, cross(P.omega, r));
    }
    // A rotational coordinate turns the frame about its ground-frame axis u.
    auto turn = [&](int coord, const Vec3<T>& u) {
      const T &qd = st.qd[coord], &qdd = st.qdd[coord];
      k.axis[coord] = u;
      const Vec3<T> omega_u = cross(omega, u);
      identities.before_turn(coord, u, omega_u, qd, qdd);
      alpha = (alpha + scale(qdd, u)) + scale(qd, omega_u);
      omega = omega + scale(qd, u);
      identities.after_turn(u, st.q[coord], omega, alpha);
    };
    switch (j.kind) {
      case JointKind::root:
      case JointKind::three_rotation: {
        const int A = j.coordinate, B = j.coordinate + 1, C = j.coordinate + 2;
        const CosSin<T> ca = half_angle_cos_sin(st.q[A]);
        CosSin<T> cb = half_angle_cos_sin(st.q[B]), cc = half_angle_cos_sin(st.q[C]);
        if (j.sigma < 0) {
          cb.s = -cb.s;
          cc.s = -cc.s;
        }
        identities.new_frames(b, 3);
        const Mat3<T> R1 = RP * rot_z(ca);
        const Mat3<T> R2 = R1 * rot_x(cb);
        c.R = R2 * rot_y(cc);
        const Vec3<T> uA = column(RP, 2);
        const Vec3<T> uB = j.sigma < 0 ? -column(R1, 0) : column(R1, 0);
        const Vec3<T> uC = j.sigma < 0 ? -column(c.R, 1) : column(c.R, 1);
        turn(A, uA);
        turn(B, uB);
        turn(C, uC);
        break;
      }
      case JointKind::knee:
      case JointKind::toe:
      case JointKind::oblique: {
        const T q = st.q[j.coordinate];
        identities.new_frames(b, 1);
        Vec3<T> u;
        if (j.kind == JointKind::oblique) {
          const Vec3<double>& axis = joint_axis(j);
          c.R = RP * axis_rotation(q, axis);
          u = RP * to_vec<T>(axis);
        } else {
          c.R = RP * rot_z(j.kind == JointKind::knee ? half_angle_cos_sin(q) : CosSin<T>{cos(q), sin(q)});
          u = column(RP, 2);
        }
        turn(j.coordinate, u);
        break;
      }
      case JointKind::weld: {
        c.R = j.weld_rotation ? RP * to_mat<T>(*j.weld_rotation) : RP;
        identities.new_frames(b, 0);
        break;
      }
    }
    c.omega = omega;
    c.alpha = alpha;
    identities.end_of_body(b, c);
  }
  return k;
}

// The forward pass alone, for callers that need no identities.
template <class T>
Kinematics<T> kinematics(const ParameterSet& ps, const State<T>& st) {
  ModelIdentities<T> identities;
  return kinematics(ps, st, identities);
}

template <class T>
std::array<BodyKinematics<T>, body_count> forward_kinematics(const ParameterSet& ps, const State<T>& st) {
  return kinematics(ps, st).body;
}

struct MassProperties {
  double mass;
  Vec3<double> com;
  Mat3<double> unit_inertia;
  double weight;
};

// Full unit inertia and mass centre of a body from the held form.
MassProperties mass_properties(const ParameterSet& ps, Body b);

// Mass sums in the fixed order: own mass first, then the children left
// before right, legs before the trunk.
double subtree_mass(const ParameterSet& ps, Body b);
inline double total_mass(const ParameterSet& ps) { return subtree_mass(ps, pelvis); }

// Ground-frame unit inertia G_g = g0 * 1 + R D R^T, D = G - g0 * 1: two
// diagonal entries as quadratic forms in the rows of R, the third from the
// trace term.
template <class T>
Mat3<T> ground_unit_inertia(const HeldMass& h, const Mat3<T>& R) {
  const double D[3][3] = {{h.diff[0], h.xy, h.xz}, {h.xy, h.diff[1], h.yz}, {h.xz, h.yz, h.diff[2]}};
  const double D2[3] = {2.0 * h.xy, h.xz2, h.yz2};  // doubled cross coefficients: xy, xz, yz
  auto quadratic = [&](const Vec3<T>& r) {
    return ((((D[0][0] * (r[0] * r[0]) + D[1][1] * (r[1] * r[1])) + D[2][2] * (r[2] * r[2])) +
             D2[0] * (r[0] * r[1])) +
            D2[1] * (r[0] * r[2])) +
           D2[2] * (r[1] * r[2]);
  };
  auto bilinear = [&](const Vec3<T>& r, const Vec3<T>& s) {
    T sum(0.0);
    for (int a = 0; a < 3; ++a)
      for (int b = 0; b < 3; ++b) sum = sum + D[a][b] * (r[a] * s[b]);
    return sum;
  };
  const T xx = quadratic(R[0]), yy = quadratic(R[1]);
  const T zz = (h.trace - xx) - yy;
  const T xy = bilinear(R[0], R[1]), xz = bilinear(R[0], R[2]), yz = bilinear(R[1], R[2]);
  return {Vec3<T>{h.g0 + xx, xy, xz}, Vec3<T>{xy, h.g0 + yy, yz}, Vec3<T>{xz, yz, h.g0 + zz}};
}

// The body that carries contact sphere i (left foot 1-6, then right foot).
inline Body sphere_body(int i) {
  const bool right = i >= 6;
  return sphere_centres_l[i % 6].on_toes ? (right ? toes_r : toes_l) : (right ? calcaneus_r : calcaneus_l);
}

// The centre of contact sphere i in the frame of the body that carries it.
inline Vec3<double> sphere_centre(const ParameterSet& ps, int i) {
  const SphereCentre& sc = sphere_centres_l[i % 6];
  return {sc.x, sc.on_toes ? ps.toe_sphere_y : ps.calcaneus_sphere_y, i >= 6 ? -sc.z : sc.z};
}

// The force, lever arm and moment point of each of the twelve spheres.
template <class T>
std::array<SphereContact<T>, 12> sphere_contacts(const ParameterSet& ps, const Kinematics<T>& kin,
                                                 ModelIdentities<T>& identities) {
  std::array<SphereContact<T>, 12> sphere;
  for (int i = 0; i < 12; ++i) {
    const BodyKinematics<T>& bk = kin.body[sphere_body(i)];
    sphere[i] = sphere_contact(bk.R, bk.p, bk.v, bk.omega, sphere_centre(ps, i));
    identities.sphere(sphere[i], sphere_body(i));
  }
  return sphere;
}

template <class T>
std::array<SphereContact<T>, 12> sphere_contacts(const ParameterSet& ps, const Kinematics<T>& kin) {
  ModelIdentities<T> identities;
  return sphere_contacts(ps, kin, identities);
}

// Model function F: the generalized forces, then the values of the layout.
// Without contact forces (a check of the contact terms, never built into a
// library) the spheres push on nothing and report zero forces.
template <class T>
std::vector<T> model_function(const Configuration& cfg, const std::vector<T>& i0, bool with_contact_forces = true) {
  const ParameterSet& ps = parameter_set(cfg.set);
  const int n = n_coordinates(cfg.structure);
  State<T> st;
  for (int k = 0; k < coordinate_count; ++k) st.q[k] = st.qd[k] = st.qdd[k] = T(0.0);
  for (int j = 0; j < n; ++j) {
    const int k = with_toe_coordinate(cfg.structure, j);
    st.q[k] = i0[2 * j];
    st.qd[k] = i0[2 * j + 1];
    st.qdd[k] = i0[2 * n + j];
  }
  ModelIdentities<T> identities;
  const Kinematics<T> kin = kinematics(ps, st, identities);
  std::array<SphereContact<T>, 12> sphere = sphere_contacts(ps, kin, identities);
  if (!with_contact_forces)
    for (SphereContact<T>& c : sphere) c.force = zero_vec<T>();

  // Own force and moment of every body, then the backward pass.
  std::array<Vec3<T>, body_count> F, N;
  for (int b = 0; b < body_count; ++b) {
    const HeldMass& h = ps.bodies[b];
    const BodyKinematics<T>& bk = kin.body[b];
    const T m(h.mass);
    const Vec3<T> c = bk.R * to_vec<T>(h.com);
    const Mat3<T> G = ground_unit_inertia(h, bk.R);
    const Vec3<T> weight = {T(0.0), T(h.weight), T(0.0)};
    Vec3<T> f = scale(m, (bk.a + cross(bk.alpha, c)) + cross(bk.omega, cross(bk.omega, c))) - weight;
    identities.before_inertia_products(b, c, bk.alpha, bk.omega);
    const Vec3<T> G_alpha = G * bk.alpha, G_omega = G * bk.omega;
    Vec3<T> nb = (scale(m, G_alpha + cross(bk.omega, G_omega)) + scale(m, cross(c, bk.a))) - cross(c, weight);
    identities.body_force(b, m, bk.a, bk.alpha, bk.omega, c, G, G_alpha, G_omega, weight, f, nb);
    for (int i = 0; i < 12; ++i) {
      if (sphere_body(i) != b) continue;
      f = f - sphere[i].force;
      nb = nb - cross(sphere[i].lever, sphere[i].force);
    }
    F[b] = f;
    N[b] = nb;
  }
  // Children have higher numbers than their parents, so walking backwards
  // completes every child before its parent; children are added in order.
  std::array<Vec3<T>, body_count> Fj, Nj;
  for (int b = body_count - 1; b >= 0; --b) {
    Vec3<T> f = F[b], nm = N[b];
    for (int ch = b + 1; ch < body_count; ++ch) {
      if (tree()[ch].parent != b) continue;
      f = f + Fj[ch];
      const Vec3<T> moment = cross(kin.rotated_offset[ch], Fj[ch]);
      identities.offset_moment(moment, kin.rotated_offset[ch], Fj[ch], b);
      nm = nm + (Nj[ch] + moment);
    }
    Fj[b] = f;
    Nj[b] = nm;
  }

  std::vector<T> o0;
  o0.reserve(n_outputs(cfg));
  for (int j = 0; j < n; ++j) {
    const int k = with_toe_coordinate(cfg.structure, j);
    if (k >= pelvis_x && k <= pelvis_z)
      o0.push_back(Fj[pelvis][k - pelvis_x]);
    else {
      const T tau = dot(Nj[moved_body(k)], kin.axis[k]);
      identities.projection(tau, Nj[moved_body(k)], kin.axis[k], k);
      o0.push_back(tau);
    }
  }

  if (cfg.layout == Layout::contact_layout) {
    for (int foot = 1; foot >= 0; --foot) {  // right foot first
      Vec3<T> grf = sphere[6 * foot].force;
      for (int i = 1; i < 6; ++i) grf = grf + sphere[6 * foot + i].force;
      for (int a = 0; a < 3; ++a) o0.push_back(grf[a]);
    }
    for (const Body b : {calcaneus_r, calcaneus_l})
      for (int a = 0; a < 3; ++a) o0.push_back(kin.body[b].p[a]);
    for (int foot = 1; foot >= 0; --foot) {
      Vec3<T> moment = cross(sphere[6 * foot].moment_point, sphere[6 * foot].force);
      for (int i = 1; i < 6; ++i)
        moment = moment + cross(sphere[6 * foot + i].moment_point, sphere[6 * foot + i].force);
      for (int a = 0; a < 3; ++a) o0.push_back(moment[a]);
    }
  } else {
    for (const Body b : {calcaneus_r, calcaneus_l, femur_r, femur_l, hand_r, hand_l, tibia_r, tibia_l,
                         toes_r, toes_l}) {
      o0.push_back(kin.body[b].p[0]);
      o0.push_back(kin.body[b].p[2]);
    }
  }
  return o0;
}

// The model function in plain double.
std::vector<double> evaluate(const Configuration& cfg, const std::vector<double>& i0, bool with_contact_forces = true);

}  // namespace wbm
