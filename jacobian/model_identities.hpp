// The derivative identities of the whole-body model, stated for the
// generator at the places of the model's walk where the quantities they
// speak of exist: model/model.hpp calls one named step of ModelIdentities
// at each such place, and the steps follow the same tree. They are
// derivative knowledge, not physics: the generator proves every emitted
// Jacobian entry formed with them against the plain chain rule.
//
// Every frame of the tree has a rotation tangent theta (d R = [theta]x R).
// The kinematic tangents are carried in the moving frame of each body
// (d x - theta x x), where the offsets and axes of a subtree turn with it
// and carry nothing. Each body's own force and moment, and each contact
// sphere's force, take their tangents from a few local derivatives.
//
// For scalars that record nothing (plain double) every step is empty.
#pragma once

#include <array>
#include <optional>
#include <vector>

#include "jacobian/tangent_rules.hpp"
#include "model/configuration.hpp"
#include "model/tree.hpp"
#include "model/vector_ops.hpp"

namespace wbm {

template <class T, bool recorded = TangentRules<T>::recorded>
class ModelIdentities {
 public:
  template <class... Args>
  void joint_offset(const Args&...) {}
  template <class... Args>
  void new_frames(const Args&...) {}
  template <class... Args>
  void before_turn(const Args&...) {}
  template <class... Args>
  void after_turn(const Args&...) {}
  template <class... Args>
  void end_of_body(const Args&...) {}
  template <class... Args>
  void sphere(const Args&...) {}
  template <class... Args>
  void before_inertia_products(const Args&...) {}
  template <class... Args>
  void body_force(const Args&...) {}
  template <class... Args>
  void offset_moment(const Args&...) {}
  template <class... Args>
  void projection(const Args&...) {}
};

// A body's motion relative to the pelvis origin (its position, velocity and
// acceleration, none of which depends on the pelvis translations), and the
// tangents of these and of the angular velocity and acceleration as seen in
// the body's frame, d x - theta x x. In that frame the motion a coordinate
// gives its subtree is carried by few terms: the offsets and axes of the
// subtree turn with it and have none.
template <class T>
struct FrameMotion {
  Vec3<T> rho, v, a;
  Vec3<T> d_rho, d_v, d_a, d_omega, d_alpha;
};

template <class T>
class ModelIdentities<T, true> {
 public:
  // ---- The forward walk, parent before child ----

  // Body b hangs from its parent, of angular velocity omega_p and
  // acceleration alpha_p, at the offset r (in ground axes). The offset turns
  // with the parent's frame: in that frame it has no tangent of its own.
  void joint_offset(int b, const Vec3<T>& omega_p, const Vec3<T>& alpha_p, const Vec3<T>& r) {
    const FrameMotion<T>& mP = frame_[tree()[b].parent];
    FrameMotion<T>& m = frame_[b];
    const Vec3<T> s = cross(omega_p, r);
    m.rho = mP.rho + r;
    m.v = mP.v + s;
    m.a = (mP.a + cross(alpha_p, r)) + cross(omega_p, s);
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
      t.push_back({omega_p[i1] * r[i1] + omega_p[i2] * r[i2], mP.d_omega[i]});
      t.push_back({s[i2] - r[i] * omega_p[i1], mP.d_omega[i1]});
      t.push_back({s[i1] + r[i] * omega_p[i2], mP.d_omega[i2], true});
      return t;
    });
    // The origin's tangents in the frame before the body's own turns.
    origin_d_rho_ = m.d_rho;
    origin_d_v_ = m.d_v;
  }

  // The joint of body b turns its frame `turns` times (a weld none): fresh
  // rotation tangents of the frame after each turn, made before the joint's
  // rotations are formed so that every later rule can read them.
  void new_frames(int b, int turns) {
    const Joint& j = tree()[b];
    body_ = b;
    theta_parent_ = j.kind == JointKind::root ? nullptr : &theta_[j.parent];
    d_omega_before_turn_ = frame_[b].d_omega;
    theta_before_turn_.reset();
    if (theta_parent_) theta_before_turn_ = *theta_parent_;
    frames_.clear();
    turn_ = 0;
    for (int t = 0; t < turns; ++t) frames_.push_back(rotation_tangent_variables<T>());
    theta_[b] = turns > 0 ? frames_.back() : *theta_parent_;
  }

  // Coordinate coord turns the frame about the ground-frame axis u, with
  // omega_u the frame's angular velocity crossed with u. Before the turn, in
  // the frame before it, u has no tangent.
  void before_turn(int coord, const Vec3<T>& u, const Vec3<T>& omega_u, const T& qd, const T& qdd) {
    const FrameMotion<T>& m = frame_[body_];
    d_omega_before_turn_ = tangent_vector<T>([&](int i) {
      return std::vector<TangentTerm<T>>{{T(1.0), m.d_omega[i]}, {u[i], qd}};
    });
    d_alpha_ = tangent_vector<T>([&](int i) {
      std::vector<TangentTerm<T>> t{{T(1.0), m.d_alpha[i]}, {u[i], qdd}, {omega_u[i], qd}};
      const int i1 = (i + 1) % 3, i2 = (i + 2) % 3;
      t.push_back({qd * u[i2], m.d_omega[i1]});
      t.push_back({qd * u[i1], m.d_omega[i2], true});
      return t;
    });
    theta_before_turn_.reset();
    if (const Vec3<T>* before = frame_before_turn()) theta_before_turn_ = *before;
    axis_theta_[coord] = theta_before_turn_;
  }

  // After the turn by q about u, to the angular velocity omega and
  // acceleration alpha. The frame turns by u dq: d_new x = d_before x +
  // dq (x cross u).
  void after_turn(const Vec3<T>& u, const T& q, const Vec3<T>& omega, const Vec3<T>& alpha) {
    FrameMotion<T>& m = frame_[body_];
    auto turned = [&](const Vec3<T>& d_x, const Vec3<T>& x) {
      const Vec3<T> xu = cross(x, u);
      return tangent_vector<T>(
          [&](int i) { return std::vector<TangentTerm<T>>{{T(1.0), d_x[i]}, {xu[i], q}}; });
    };
    m.d_omega = turned(d_omega_before_turn_, omega);
    m.d_alpha = turned(d_alpha_, alpha);
    m.d_rho = turned(m.d_rho, m.rho);
    m.d_v = turned(m.d_v, m.v);
    m.d_a = turned(m.d_a, m.a);
    frame_turned_by(frames_[turn_], frame_before_turn(), u, q);
    ++turn_;
  }

  // Body b's kinematics are complete.
  template <class Body>
  void end_of_body(int b, const Body& c) {
    const JointKind kind = tree()[b].kind;
    if (kind == JointKind::root) {
      pelvis_origin_ = c.p;
      pelvis_velocity_ = c.v;
      pelvis_acceleration_ = c.a;
    } else {
      tangent_in_frame(c.p, frame_[b].rho, origin_d_rho_, theta_parent_, &pelvis_origin_);
      tangent_in_frame(c.v, frame_[b].v, origin_d_v_, theta_parent_, &pelvis_velocity_);
    }
    // Taken in the frame before the last turn, the rule reads the same
    // coordinates as omega.
    if (kind != JointKind::weld)
      tangent_in_frame(c.omega, c.omega, d_omega_before_turn_, theta_before_turn_ ? &*theta_before_turn_ : nullptr);
  }

  // ---- Contact ----

  // A sphere on body b: its rotated centre turns with the body, and its
  // force depends on the body's motion only through the depth and the
  // contact point's velocity, so a few local derivatives serve every column.
  template <class Sphere>
  void sphere(const Sphere& s, int b) {
    turns_with(s.rotated_centre, theta_[b]);
    TangentRules<T>::local_map({s.force[0], s.force[1], s.force[2]},
                               {s.depth, s.point_velocity[0], s.point_velocity[1], s.point_velocity[2]});
  }

  // ---- Each body's own force and moment ----

  // Before the products of the ground-frame inertia with the angular
  // acceleration and velocity of body b: its mass centre offset c turns
  // with the body, and the inertia-product rule needs its auxiliaries.
  void before_inertia_products(int b, const Vec3<T>& c, const Vec3<T>& alpha, const Vec3<T>& omega) {
    turns_with(c, theta_[b]);
    y_alpha_ = inertia_product_auxiliary(alpha, theta_[b]);
    y_omega_ = inertia_product_auxiliary(omega, theta_[b]);
  }

  // The own force f and moment nb of body b, of mass m, acceleration a,
  // angular acceleration alpha and velocity omega, mass centre offset c,
  // ground-frame unit inertia G and weight force `weight`.
  //
  // They depend on the motion only through a, alpha, omega, the turn of the
  // frame and the pelvis acceleration: a few local derivatives serve every
  // column. With a0 the pelvis acceleration, f = f~ + m a0 - w and
  // nb = n~ + c x (m a0 - w), where f~ and n~ are the parts that turn with
  // the body's frame when its relative motion does. In that frame
  // d f = J_a d~a + J_alpha d~alpha + J_omega d~omega + theta x f~ + m d a0,
  // and the like for nb: no derivatives by the turn itself are needed.
  void body_force(int b, const T& m, const Vec3<T>& a, const Vec3<T>& alpha, const Vec3<T>& omega,
                  const Vec3<T>& c, const Mat3<T>& G, const Vec3<T>& G_alpha, const Vec3<T>& G_omega,
                  const Vec3<T>& weight, const Vec3<T>& f, const Vec3<T>& nb) {
    const Vec3<T>& th = theta_[b];
    inertia_product_rule(G_alpha, G, y_alpha_, th);
    inertia_product_rule(G_omega, G, y_omega_, th);
    const FrameMotion<T>& fm = frame_[b];
    const Vec3<T> a0 = pelvis_acceleration_;
    const Vec3<T> f_turning = scale(m, (fm.a + cross(alpha, c)) + cross(omega, cross(omega, c)));
    const Vec3<T> n_turning = scale(m, G_alpha + cross(omega, G_omega)) + scale(m, cross(c, fm.a));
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
                               {a[0], a[1], a[2], alpha[0], alpha[1], alpha[2], omega[0], omega[1], omega[2]},
                               {fm.d_a[0], fm.d_a[1], fm.d_a[2], fm.d_alpha[0], fm.d_alpha[1], fm.d_alpha[2],
                                fm.d_omega[0], fm.d_omega[1], fm.d_omega[2]},
                               {th[0], th[1], th[2]}, extra);
  }

  // ---- The backward pass and the projections ----

  // moment = r x f for the offset r of a child of body b, which turns with
  // b's frame: d(r x f) = r x df + (theta x r) x f, the last as the matrix
  // r f^T - (f . r) 1 times theta, its diagonal formed without f_i r_i.
  void offset_moment(const Vec3<T>& moment, const Vec3<T>& r, const Vec3<T>& f, int b) {
    const Vec3<T>& theta = theta_[b];
    for (int i = 0; i < 3; ++i) {
      const int i1 = (i + 1) % 3, i2 = (i + 2) % 3;
      std::vector<TangentTerm<T>> terms;
      cross_terms(terms, i, r, f);
      terms.push_back({-(f[i1] * r[i1] + f[i2] * r[i2]), theta[i]});
      terms.push_back({r[i] * f[i1], theta[i1]});
      terms.push_back({r[i] * f[i2], theta[i2]});
      TangentRules<T>::rule(moment[i], terms);
    }
  }

  // tau = u . N, the joint moment N projected on the axis u of coordinate
  // coord. With the axis fixed to a frame of tangent theta,
  // d(u . N) = u . dN + (u x N) . theta: the axis needs no tangent of its own.
  void projection(const T& tau, const Vec3<T>& N, const Vec3<T>& u, int coord) {
    const std::optional<Vec3<T>>& theta = axis_theta_[coord];
    if (!theta) return;  // a ground axis is constant: the chain rule is the rule
    const Vec3<T> uN = cross(u, N);
    std::vector<TangentTerm<T>> terms;
    for (int i = 0; i < 3; ++i) terms.push_back({u[i], N[i]});
    for (int i = 0; i < 3; ++i) terms.push_back({uN[i], (*theta)[i]});
    TangentRules<T>::rule(tau, terms);
  }

 private:
  // Tangent of the frame the current turn starts from (null: the ground).
  const Vec3<T>* frame_before_turn() const { return turn_ == 0 ? theta_parent_ : &frames_[turn_ - 1]; }

  std::array<Vec3<T>, body_count> theta_{};         // rotation tangent of each body's frame
  std::array<FrameMotion<T>, body_count> frame_{};  // motion of each body relative to the pelvis origin
  // Tangent of the frame each coordinate's axis is fixed to; none for a
  // ground axis.
  std::array<std::optional<Vec3<T>>, coordinate_count> axis_theta_{};
  Vec3<T> pelvis_origin_, pelvis_velocity_, pelvis_acceleration_;

  // The body being walked: its parent's frame, the frames after its turns,
  // and the tangents carried from one turn to the next.
  int body_ = 0;
  const Vec3<T>* theta_parent_ = nullptr;
  std::vector<Vec3<T>> frames_;
  int turn_ = 0;
  Vec3<T> origin_d_rho_, origin_d_v_;
  Vec3<T> d_omega_before_turn_, d_alpha_;
  // Kept by value: the frames between the turns of a joint end with its body.
  std::optional<Vec3<T>> theta_before_turn_;
  Vec3<T> y_alpha_, y_omega_;
};

}  // namespace wbm
