// The whole-body model function, written once over the scalar type T:
// T = double gives a plain evaluator, the generator's traced scalar gives the
// expression graph from which the libraries' code is emitted.
#pragma once

#include <array>
#include <optional>
#include <vector>

#include "model/configuration.hpp"
#include "model/contact.hpp"
#include "model/parameter_sets.hpp"
#include "model/tangent_rules.hpp"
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

// Traced scalars only: a body's motion relative to the pelvis origin (its
// position, velocity and acceleration, none of which depends on the pelvis
// translations), and the tangents of these and of the angular velocity and
// acceleration as seen in the body's frame, d x - theta x x. In that frame
// the motion a coordinate gives its subtree is carried by few terms: the
// offsets and axes of the subtree turn with it and have none.
template <class T>
struct FrameMotion {
  Vec3<T> rho, v, a;
  Vec3<T> d_rho, d_v, d_a, d_omega, d_alpha;
};

template <class T>
struct Kinematics {
  std::array<BodyKinematics<T>, body_count> body;
  std::array<Vec3<T>, body_count> rotated_offset;  // parent rotation times the joint offset
  std::array<Vec3<T>, coordinate_count> axis;      // ground-frame axis of each rotational coordinate
  std::array<Vec3<T>, body_count> theta{};         // rotation tangents (traced scalars only)
  std::array<FrameMotion<T>, body_count> frame{};  // (traced scalars only)
  // Tangent of the frame each axis is fixed to; none for a ground axis
  // (traced scalars only).
  std::array<std::optional<Vec3<T>>, coordinate_count> axis_theta{};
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
Kinematics<T> kinematics(const ParameterSet& ps, const State<T>& st) {
  Kinematics<T> k;
  for (auto& u : k.axis) u = zero_vec<T>();
  for (int b = 0; b < body_count; ++b) {
    const Joint& j = tree()[b];
    BodyKinematics<T>& c = k.body[b];
    constexpr bool rules = TangentRules<T>::recorded;
    Mat3<T> RP = identity<T>();
    Vec3<T> wP = zero_vec<T>(), aP = zero_vec<T>();
    const Vec3<T>* thetaP = nullptr;
    FrameMotion<T>& m = k.frame[b];
    const Vec3<T> p0 = {st.q[pelvis_x], st.q[pelvis_y], st.q[pelvis_z]};
    const Vec3<T> v0 = {st.qd[pelvis_x], st.qd[pelvis_y], st.qd[pelvis_z]};
    if (j.kind == JointKind::root) {
      c.p = p0;
      c.v = v0;
      c.a = {st.qdd[pelvis_x], st.qdd[pelvis_y], st.qdd[pelvis_z]};
      k.rotated_offset[b] = zero_vec<T>();
      if constexpr (rules) m = {zero_vec<T>(), zero_vec<T>(), zero_vec<T>(), zero_vec<T>(), zero_vec<T>(),
                                zero_vec<T>(), zero_vec<T>(), zero_vec<T>()};
    } else {
      const BodyKinematics<T>& P = k.body[j.parent];
      RP = P.R;
      wP = P.omega;
      aP = P.alpha;
      thetaP = &k.theta[j.parent];
      const Vec3<T> r = RP * to_vec<T>(joint_offset(ps, j));
      if constexpr (rules) {
        turns_with(r, *thetaP);
        // The offset turns with the parent's frame: in that frame it has no
        // tangent of its own.
        const FrameMotion<T>& mP = k.frame[j.parent];
        const Vec3<T> s = cross(P.omega, r);
        m.rho = mP.rho + r;
        m.v = mP.v + s;
        m.a = (mP.a + cross(P.alpha, r)) + cross(P.omega, s);
        m.d_rho = mP.d_rho;
        m.d_omega = mP.d_omega;
        m.d_alpha = mP.d_alpha;
        m.d_v = tangent_vector<T>([&](int i) {
          std::vector<TangentTerm<T>> t{{T(1.0), mP.d_v[i]}};
          cross_terms(t, i, r, mP.d_omega, true);
          return t;
        });
        // d_alpha x r + d_omega x (omega x r) + omega x (d_omega x r); the
        // last as ((omega . r) 1 - r omega^T) d_omega.
        m.d_a = tangent_vector<T>([&](int i) {
          const int i1 = (i + 1) % 3, i2 = (i + 2) % 3;
          std::vector<TangentTerm<T>> t{{T(1.0), mP.d_a[i]}};
          cross_terms(t, i, r, mP.d_alpha, true);
          t.push_back({P.omega[i1] * r[i1] + P.omega[i2] * r[i2], mP.d_omega[i]});
          t.push_back({s[i2] - r[i] * P.omega[i1], mP.d_omega[i1]});
          t.push_back({s[i1] + r[i] * P.omega[i2], mP.d_omega[i2], true});
          return t;
        });
      }
      k.rotated_offset[b] = r;
      c.p = P.p + r;
      c.v = P.v + cross(P.omega, r);
      c.a = (P.a + cross(P.alpha, r)) + cross(P.omega, cross(P.omega, r));
      if constexpr (rules) {
        tangent_in_frame(c.p, m.rho, m.d_rho, thetaP, &p0);
        tangent_in_frame(c.v, m.v, m.d_v, thetaP, &v0);
      }
    }
    // Rotations, axes and the angular terms of each rotational coordinate.
    // Omega is the angular velocity of the frame to which the axis is fixed;
    // theta_before the tangent of that frame (null: the ground).
    Vec3<T> omega = wP, alpha = aP;
    Vec3<T> d_omega_before_turn = m.d_omega;
    // Kept by value: the frames between the turns of a joint end with its case.
    std::optional<Vec3<T>> theta_before_turn;
    if (thetaP) theta_before_turn = *thetaP;
    auto add_coordinate = [&](int coord, const Vec3<T>& u, const Vec3<T>* theta_before) {
      const T &q = st.q[coord], &qd = st.qd[coord], &qdd = st.qdd[coord];
      k.axis[coord] = u;
      const Vec3<T> omega_u = cross(omega, u);
      Vec3<T> d_alpha;
      if constexpr (rules) {
        // In the frame before the turn, where u has no tangent.
        d_omega_before_turn = tangent_vector<T>([&](int i) {
          return std::vector<TangentTerm<T>>{{T(1.0), m.d_omega[i]}, {u[i], qd}};
        });
        d_alpha = tangent_vector<T>([&](int i) {
          std::vector<TangentTerm<T>> t{{T(1.0), m.d_alpha[i]}, {u[i], qdd}, {omega_u[i], qd}};
          const int i1 = (i + 1) % 3, i2 = (i + 2) % 3;
          t.push_back({qd * u[i2], m.d_omega[i1]});
          t.push_back({qd * u[i1], m.d_omega[i2], true});
          return t;
        });
        theta_before_turn.reset();
        if (theta_before) theta_before_turn = *theta_before;
        k.axis_theta[coord] = theta_before_turn;
      }
      alpha = (alpha + scale(qdd, u)) + scale(qd, omega_u);
      omega = omega + scale(qd, u);
      if constexpr (rules) {
        // The frame turns by u dq: d_new x = d_before x + dq (x cross u).
        auto turned = [&](const Vec3<T>& d_x, const Vec3<T>& x) {
          const Vec3<T> xu = cross(x, u);
          return tangent_vector<T>(
              [&](int i) { return std::vector<TangentTerm<T>>{{T(1.0), d_x[i]}, {xu[i], q}}; });
        };
        m.d_omega = turned(d_omega_before_turn, omega);
        m.d_alpha = turned(d_alpha, alpha);
        m.d_rho = turned(m.d_rho, m.rho);
        m.d_v = turned(m.d_v, m.v);
        m.d_a = turned(m.d_a, m.a);
      }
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
        Vec3<T> theta1, theta2;
        if constexpr (rules) {
          theta1 = rotation_tangent_variables<T>();
          theta2 = rotation_tangent_variables<T>();
          k.theta[b] = rotation_tangent_variables<T>();
        }
        const Mat3<T> R1 = RP * rot_z(ca);
        const Mat3<T> R2 = R1 * rot_x(cb);
        c.R = R2 * rot_y(cc);
        const Vec3<T> uA = column(RP, 2);
        const Vec3<T> uB = j.sigma < 0 ? -column(R1, 0) : column(R1, 0);
        const Vec3<T> uC = j.sigma < 0 ? -column(c.R, 1) : column(c.R, 1);
        if constexpr (rules) {
          frame_turned_by(theta1, thetaP, uA, st.q[A]);
          frame_turned_by(theta2, &theta1, uB, st.q[B]);
          frame_turned_by(k.theta[b], &theta2, uC, st.q[C]);
          turns_with(column(R1, 0), theta1);
          turns_with(c.R, k.theta[b]);
        }
        add_coordinate(A, uA, thetaP);
        add_coordinate(B, uB, &theta1);
        add_coordinate(C, uC, &theta2);
        break;
      }
      case JointKind::knee:
      case JointKind::toe:
      case JointKind::oblique: {
        const T q = st.q[j.coordinate];
        if constexpr (rules) k.theta[b] = rotation_tangent_variables<T>();
        Vec3<T> u;
        if (j.kind == JointKind::oblique) {
          const Vec3<double>& axis = joint_axis(j);
          c.R = RP * axis_rotation(q, axis);
          u = RP * to_vec<T>(axis);
          if constexpr (rules) turns_with(u, *thetaP);
        } else {
          c.R = RP * rot_z(j.kind == JointKind::knee ? half_angle_cos_sin(q) : CosSin<T>{cos(q), sin(q)});
          u = column(RP, 2);
        }
        add_coordinate(j.coordinate, u, thetaP);
        if constexpr (rules) {
          frame_turned_by(k.theta[b], thetaP, u, q);
          turns_with(c.R, k.theta[b]);
        }
        break;
      }
      case JointKind::weld: {
        c.R = j.weld_rotation ? RP * to_mat<T>(*j.weld_rotation) : RP;
        if constexpr (rules) {
          k.theta[b] = *thetaP;
          turns_with(c.R, k.theta[b]);
        }
        break;
      }
    }
    c.omega = omega;
    c.alpha = alpha;
    // Taken in the frame before the last turn, the rule reads the same
    // coordinates as omega.
    if constexpr (rules)
      if (j.kind != JointKind::weld)
        tangent_in_frame(c.omega, c.omega, d_omega_before_turn, theta_before_turn ? &*theta_before_turn : nullptr);
  }
  return k;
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

// The force, lever arm and moment point of each of the twelve spheres.
template <class T>
std::array<SphereContact<T>, 12> sphere_contacts(const ParameterSet& ps, const Kinematics<T>& kin) {
  std::array<SphereContact<T>, 12> sphere;
  for (int i = 0; i < 12; ++i) {
    const SphereCentre& sc = sphere_centres_l[i % 6];
    const Vec3<double> centre = {sc.x, sc.on_toes ? ps.toe_sphere_y : ps.calcaneus_sphere_y,
                                 i >= 6 ? -sc.z : sc.z};
    const BodyKinematics<T>& bk = kin.body[sphere_body(i)];
    sphere[i] = sphere_contact(bk.R, bk.p, bk.v, bk.omega, centre, kin.theta[sphere_body(i)]);
  }
  return sphere;
}

// r x f for an offset r that turns with the frame of tangent theta:
// d(r x f) = r x df + (theta x r) x f, the last as the matrix
// r f^T - (f . r) 1 times theta, its diagonal formed without f_i r_i.
template <class T>
Vec3<T> moment_of_offset_force(const Vec3<T>& r, const Vec3<T>& f, const Vec3<T>& theta) {
  const Vec3<T> m = cross(r, f);
  if constexpr (TangentRules<T>::recorded) {
    for (int i = 0; i < 3; ++i) {
      const int i1 = (i + 1) % 3, i2 = (i + 2) % 3;
      std::vector<TangentTerm<T>> terms;
      cross_terms(terms, i, r, f);
      terms.push_back({-(f[i1] * r[i1] + f[i2] * r[i2]), theta[i]});
      terms.push_back({r[i] * f[i1], theta[i1]});
      terms.push_back({r[i] * f[i2], theta[i2]});
      TangentRules<T>::rule(m[i], terms);
    }
  }
  return m;
}

// The projection u . N of a joint moment on a coordinate's axis. With the
// axis fixed to a frame of tangent theta, d(u . N) = u . dN + (u x N) . theta:
// the axis needs no tangent of its own.
template <class T>
T generalized_force(const Vec3<T>& N, const Vec3<T>& u, const std::optional<Vec3<T>>& theta) {
  const T tau = dot(N, u);
  if constexpr (TangentRules<T>::recorded) {
    std::vector<TangentTerm<T>> terms;
    for (int i = 0; i < 3; ++i) terms.push_back({u[i], N[i]});
    if (theta) {
      const Vec3<T> uN = cross(u, N);
      for (int i = 0; i < 3; ++i) terms.push_back({uN[i], (*theta)[i]});
    }
    TangentRules<T>::rule(tau, terms);
  }
  return tau;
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
  const Kinematics<T> kin = kinematics(ps, st);
  std::array<SphereContact<T>, 12> sphere = sphere_contacts(ps, kin);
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
    Vec3<T> y_alpha, y_omega;
    if constexpr (TangentRules<T>::recorded) {
      turns_with(c, kin.theta[b]);
      y_alpha = inertia_product_auxiliary(bk.alpha, kin.theta[b]);
      y_omega = inertia_product_auxiliary(bk.omega, kin.theta[b]);
    }
    const Vec3<T> G_alpha = G * bk.alpha, G_omega = G * bk.omega;
    if constexpr (TangentRules<T>::recorded) {
      inertia_product_rule(G_alpha, G, y_alpha, kin.theta[b]);
      inertia_product_rule(G_omega, G, y_omega, kin.theta[b]);
    }
    Vec3<T> nb = (scale(m, G_alpha + cross(bk.omega, G_omega)) + scale(m, cross(c, bk.a))) - cross(c, weight);
    // The body's own force and moment depend on the motion only through its
    // acceleration, angular acceleration and velocity, the turn of its frame
    // and the pelvis acceleration: a few local derivatives serve every
    // column. With a0 the pelvis acceleration, f = f~ + m a0 - w and
    // nb = n~ + c x (m a0 - w), where f~ and n~ are the parts that turn
    // with the body's frame when its relative motion does. In that frame
    // d f = J_a d~a + J_alpha d~alpha + J_omega d~omega + theta x f~ + m d a0,
    // and the like for nb: no derivatives by the turn itself are needed.
    if constexpr (TangentRules<T>::recorded) {
      const Vec3<T>& th = kin.theta[b];
      const FrameMotion<T>& fm = kin.frame[b];
      const Vec3<T> a0 = kin.body[pelvis].a;
      const Vec3<T> f_turning = scale(m, (fm.a + cross(bk.alpha, c)) + cross(bk.omega, cross(bk.omega, c)));
      const Vec3<T> n_turning = scale(m, G_alpha + cross(bk.omega, G_omega)) + scale(m, cross(c, fm.a));
      const Vec3<T> rest = scale(m, a0) - weight;
      std::vector<std::vector<TangentTerm<T>>> extra(6);
      for (int i = 0; i < 3; ++i) {
        const int i1 = (i + 1) % 3, i2 = (i + 2) % 3;
        cross_terms(extra[i], i, f_turning, th, true);
        extra[i].push_back({m, a0[i]});
        // theta x n~ + (theta x c) x rest + c x m d a0
        extra[3 + i].push_back({-(rest[i1] * c[i1] + rest[i2] * c[i2]), th[i]});
        extra[3 + i].push_back({c[i] * rest[i1] + n_turning[i2], th[i1]});
        extra[3 + i].push_back({c[i] * rest[i2] - n_turning[i1], th[i2]});
        extra[3 + i].push_back({m * c[i1], a0[i2]});
        extra[3 + i].push_back({m * c[i2], a0[i1], true});
      }
      TangentRules<T>::local_map({f[0], f[1], f[2], nb[0], nb[1], nb[2]},
                                 {bk.a[0], bk.a[1], bk.a[2], bk.alpha[0], bk.alpha[1], bk.alpha[2], bk.omega[0],
                                  bk.omega[1], bk.omega[2]},
                                 {fm.d_a[0], fm.d_a[1], fm.d_a[2], fm.d_alpha[0], fm.d_alpha[1], fm.d_alpha[2],
                                  fm.d_omega[0], fm.d_omega[1], fm.d_omega[2]},
                                 {th[0], th[1], th[2]}, extra);
    }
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
      nm = nm + (Nj[ch] + moment_of_offset_force(kin.rotated_offset[ch], Fj[ch], kin.theta[b]));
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
    else
      o0.push_back(generalized_force(Nj[moved_body(k)], kin.axis[k], kin.axis_theta[k]));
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
