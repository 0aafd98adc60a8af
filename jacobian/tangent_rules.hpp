// The vocabulary of derivative identities, for the generator's forward-mode
// differentiation: a rule states the tangent of a node as a sum of
// coefficients times tangents of earlier nodes, for every input column.
//
// Every frame of the tree has a rotation tangent theta: for any input
// column, d R = [theta]x R. A vector x that turns with the frame then has
// d x = theta x x, and for the ground-frame inertia G of the frame
// d(G w) = theta x (G w) + G (d w - theta x w). The differentiator uses these
// identities where they are shorter than the derivative of the products that
// form the quantity. A local map states that some quantities depend on the
// rest of the model only through a few others; the differentiator then forms
// their tangents from local derivatives computed once. Plain numbers record
// nothing and pay nothing: TangentRules<T>::recorded is false for them.
#pragma once

#include <vector>

#include "model/configuration.hpp"

namespace wbm {

// One term of a tangent: coefficient times the tangent of source (minus
// that when negate is set).
template <class T>
struct TangentTerm {
  T coefficient;
  T source;
  bool negate = false;
};

// The scalar types that record identities specialise this.
template <class T>
struct TangentRules {
  static constexpr bool recorded = false;
  // A quantity that has a tangent but no value of its own, such as theta.
  static T variable() { return T(0.0); }
  // States d node = sum of the terms, for every input column.
  static void rule(const T&, const std::vector<TangentTerm<T>>&) {}
  // States that the outputs depend on the rest of the model only through
  // the inputs: their tangents may then be formed from the local
  // derivatives d outputs / d inputs, computed once for all columns.
  static void local_map(const std::vector<T>&, const std::vector<T>&) {}
  // The same, where the tangent of input k is that of through[k], the held
  // quantities are kept fixed (they take no term) and output o has the
  // further terms extra[o].
  static void local_map(const std::vector<T>&, const std::vector<T>&, const std::vector<T>&, const std::vector<T>&,
                        const std::vector<std::vector<TangentTerm<T>>>&) {}
};

// Fresh rotation tangents of a frame. A rule reads only tangents made
// before its node, so they are made before the quantities whose rules read
// them are formed.
template <class T>
Vec3<T> rotation_tangent_variables() {
  return {TangentRules<T>::variable(), TangentRules<T>::variable(), TangentRules<T>::variable()};
}

// theta of a frame turned from the frame of theta_parent (null: the ground)
// by the coordinate q about the ground-frame axis.
template <class T>
void frame_turned_by(const Vec3<T>& theta, const Vec3<T>* theta_parent, const Vec3<T>& axis, const T& q) {
  for (int i = 0; i < 3; ++i) {
    std::vector<TangentTerm<T>> terms;
    if (theta_parent) terms.push_back({T(1.0), (*theta_parent)[i]});
    terms.push_back({axis[i], q});
    TangentRules<T>::rule(theta[i], terms);
  }
}

// x turns with the frame of tangent theta: d x = theta x x.
template <class T>
void turns_with(const Vec3<T>& x, const Vec3<T>& theta) {
  for (int i = 0; i < 3; ++i) {
    const int j = (i + 1) % 3, k = (i + 2) % 3;
    TangentRules<T>::rule(x[i], {{x[k], theta[j]}, {x[j], theta[k], true}});
  }
}

// Before the product G w of the ground-frame inertia G of a frame with
// tangent theta and a vector w: returns the auxiliary y with
// d y = d w - theta x w, which inertia_product_rule needs.
template <class T>
Vec3<T> inertia_product_auxiliary(const Vec3<T>& w, const Vec3<T>& theta) {
  Vec3<T> y;
  for (int i = 0; i < 3; ++i) {
    const int j = (i + 1) % 3, k = (i + 2) % 3;
    y[i] = TangentRules<T>::variable();
    TangentRules<T>::rule(y[i], {{T(1.0), w[i]}, {w[k], theta[j], true}, {w[j], theta[k]}});
  }
  return y;
}

// After the product Gw = G w: d(G w) = theta x (G w) + G y'.
template <class T>
void inertia_product_rule(const Vec3<T>& Gw, const Mat3<T>& G, const Vec3<T>& y, const Vec3<T>& theta) {
  for (int i = 0; i < 3; ++i) {
    const int j = (i + 1) % 3, k = (i + 2) % 3;
    TangentRules<T>::rule(Gw[i], {{Gw[k], theta[j]},
                                  {Gw[j], theta[k], true},
                                  {G[i][0], y[0]},
                                  {G[i][1], y[1]},
                                  {G[i][2], y[2]}});
  }
}

// The terms of (x cross y)_i for a forward vector x and a vector y of
// tangents, or with y_first of (y cross x)_i.
template <class T>
void cross_terms(std::vector<TangentTerm<T>>& terms, int i, const Vec3<T>& x, const Vec3<T>& y, bool y_first = false) {
  const int j = (i + 1) % 3, k = (i + 2) % 3;
  terms.push_back({x[j], y[k], y_first});
  terms.push_back({x[k], y[j], !y_first});
}

// A fresh vector of tangents, component i the sum terms(i).
template <class T, class Terms>
Vec3<T> tangent_vector(Terms terms) {
  Vec3<T> v;
  for (int i = 0; i < 3; ++i) {
    v[i] = TangentRules<T>::variable();
    TangentRules<T>::rule(v[i], terms(i));
  }
  return v;
}

// d x = d_x + theta x x: the tangent of x from its tangent d_x in a frame
// of tangent theta (null: the ground) and, optionally, the tangent of a
// ground-frame offset.
template <class T>
void tangent_in_frame(const Vec3<T>& x, const Vec3<T>& relative, const Vec3<T>& d_x, const Vec3<T>* theta,
                      const Vec3<T>* offset = nullptr) {
  for (int i = 0; i < 3; ++i) {
    std::vector<TangentTerm<T>> terms{{T(1.0), d_x[i]}};
    if (offset) terms.push_back({T(1.0), (*offset)[i]});
    if (theta) cross_terms(terms, i, relative, *theta, true);
    TangentRules<T>::rule(x[i], terms);
  }
}

}  // namespace wbm
