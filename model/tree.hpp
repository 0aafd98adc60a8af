// The kinematic tree as data: parent, joint kind, first coordinate and the
// constants of every joint.
#pragma once

#include <array>

#include "model/configuration.hpp"
#include "model/parameter_sets.hpp"

namespace wbm {

enum class JointKind {
  root,            // floating pelvis: zxy rotations, then the translations
  three_rotation,  // Rz(a) Rx(sigma b) Ry(sigma c)
  knee,            // Rz from the half angle
  oblique,         // rotation about a constant axis, from the half-angle quaternion
  toe,             // Rz from the full angle
  weld,            // fixed
};

enum class Offset { none, hip, knee, ankle, subtalar, toe, lumbar, shoulder, elbow, radius_weld, hand_weld };
enum class Axis { none, ankle, subtalar, elbow };

struct Joint {
  Body parent;
  JointKind kind;
  int coordinate;  // first coordinate (with-toe numbering), -1 for welds
  int sigma;       // -1 for the left hip and shoulder
  bool left;
  Offset offset;
  Axis axis;
  const Mat3<double>* weld_rotation;  // radius welds only
};

const std::array<Joint, body_count>& tree();

// Joint offset in the parent frame (left side: z negated).
Vec3<double> joint_offset(const ParameterSet& ps, const Joint& j);
// Oblique joint axis (left side: x and y negated).
const Vec3<double>& joint_axis(const Joint& j);
// The body whose joint moment the generalized force of a rotational coordinate projects.
Body moved_body(int coordinate);

}  // namespace wbm
