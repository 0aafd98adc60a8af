// Small 3-vector and 3x3 matrix arithmetic over any scalar type, and the
// scalar functions the model uses. The traced scalar of the generator
// supplies its own overloads of the functions, found by argument-dependent
// lookup.
#pragma once

#include <cmath>

#include "model/configuration.hpp"
#include "model/scalar_ops.h"

namespace wbm {

// Gives templated code one set of unqualified names that works for plain double as well as for
// other scalar types. The double versions are needed here because argument-dependent lookup finds
// nothing for a built-in type. Matrices are held as three rows, so a matrix-vector product is
// three row dots, and sums of products keep one fixed order.
inline double sqrt(double x) { return std::sqrt(x); }
inline double sin(double x) { return std::sin(x); }
inline double cos(double x) { return std::cos(x); }
inline double tanh(double x) { return std::tanh(x); }
inline double pow(double x, double y) { return std::pow(x, y); }
// The leading :: selects the global C routine; without it the call would resolve to this function
// and recurse.
inline double scalar_min(double x, double y) { return ::scalar_min(x, y); }
inline double scalar_square(double x) { return ::scalar_square(x); }

// T cannot be deduced from a double argument, so callers must name it.
template <class T>
Vec3<T> to_vec(const Vec3<double>& v) {
  return {T(v[0]), T(v[1]), T(v[2])};
}

template <class T>
Mat3<T> to_mat(const Mat3<double>& m) {
  return {to_vec<T>(m[0]), to_vec<T>(m[1]), to_vec<T>(m[2])};
}

template <class T>
Vec3<T> zero_vec() {
  return {T(0.0), T(0.0), T(0.0)};
}

template <class T>
Mat3<T> identity() {
  return {Vec3<T>{T(1.0), T(0.0), T(0.0)}, Vec3<T>{T(0.0), T(1.0), T(0.0)},
          Vec3<T>{T(0.0), T(0.0), T(1.0)}};
}

template <class T>
Vec3<T> operator+(const Vec3<T>& a, const Vec3<T>& b) {
  return {a[0] + b[0], a[1] + b[1], a[2] + b[2]};
}

template <class T>
Vec3<T> operator-(const Vec3<T>& a, const Vec3<T>& b) {
  return {a[0] - b[0], a[1] - b[1], a[2] - b[2]};
}

template <class T>
Vec3<T> operator-(const Vec3<T>& a) {
  return {-a[0], -a[1], -a[2]};
}

template <class T>
Vec3<T> scale(const T& s, const Vec3<T>& a) {
  return {s * a[0], s * a[1], s * a[2]};
}

// Adds x and y first, then z; regrouping could change the last bits of a result.
template <class T>
T dot(const Vec3<T>& a, const Vec3<T>& b) {
  return (a[0] * b[0] + a[1] * b[1]) + a[2] * b[2];
}

template <class T>
Vec3<T> cross(const Vec3<T>& a, const Vec3<T>& b) {
  return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}

template <class T>
Vec3<T> operator*(const Mat3<T>& m, const Vec3<T>& v) {
  return {dot(m[0], v), dot(m[1], v), dot(m[2], v)};
}

// Sums in the same order as dot, into a separate r, so the operands stay intact.
template <class T>
Mat3<T> operator*(const Mat3<T>& a, const Mat3<T>& b) {
  Mat3<T> r;
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) r[i][j] = (a[i][0] * b[0][j] + a[i][1] * b[1][j]) + a[i][2] * b[2][j];
  return r;
}

// Gathers across the rows, since m[j] alone would give row j; j must be 0 to 2.
template <class T>
Vec3<T> column(const Mat3<T>& m, int j) {
  return {m[0][j], m[1][j], m[2][j]};
}

}  // namespace wbm
