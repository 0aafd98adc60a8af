// The three build-time choices of a library and the names of the model's
// coordinates and bodies.
#pragma once

#include <array>

namespace wbm {

template <class T>
using Vec3 = std::array<T, 3>;
template <class T>
using Mat3 = std::array<Vec3<T>, 3>;  // rows

enum class Structure { with_toe_joints, without_toe_joints };
enum class Layout { contact_layout, body_point_layout };
enum class SetId { parameter_set_1, parameter_set_1b, parameter_set_2 };

struct Configuration {
  Structure structure;
  Layout layout;
  SetId set;
};

// Coordinates in the with-toe numbering.
enum Coordinate {
  // The order carries meaning: the sparsity rule tests for the pelvis with k <= pelvis_z, and
  // with_toe_coordinate expects the toes at 18 and 19.
  pelvis_pitch, pelvis_roll, pelvis_yaw, pelvis_x, pelvis_y, pelvis_z,
  hip_flex_l, hip_add_l, hip_introt_l, hip_flex_r, hip_add_r, hip_introt_r,
  knee_ext_l, knee_ext_r, ankle_dorsi_l, ankle_dorsi_r, subtalar_inv_l, subtalar_inv_r,
  toe_dorsi_l, toe_dorsi_r,
  lumbar_ext, lumbar_bend, lumbar_twist,
  shoulder_flex_l, shoulder_add_l, shoulder_introt_l,
  shoulder_flex_r, shoulder_add_r, shoulder_introt_r,
  elbow_flex_l, elbow_flex_r,
  // Stays last so that it equals the number of coordinates, 31.
  coordinate_count
};

enum Body {
  pelvis,
  femur_l, tibia_l, talus_l, calcaneus_l, toes_l,
  femur_r, tibia_r, talus_r, calcaneus_r, toes_r,
  torso,
  humerus_l, ulna_l, radius_l, hand_l,
  humerus_r, ulna_r, radius_r, hand_r,
  body_count
};

// 29 is the full 31 less the two toe joints.
inline constexpr int n_coordinates(Structure s) { return s == Structure::with_toe_joints ? 31 : 29; }
// Value, speed and acceleration per coordinate: 93 inputs with toes, 87 without.
inline constexpr int n_inputs(Structure s) { return 3 * n_coordinates(s); }
// Must agree with the number of rows layout_rows builds for each layout.
inline constexpr int n_layout_outputs(Layout l) { return l == Layout::contact_layout ? 18 : 20; }
inline constexpr int n_outputs(const Configuration& c) {
  return n_coordinates(c.structure) + n_layout_outputs(c.layout);
}

// With-toe coordinate number of coordinate j of a structure.
inline constexpr int with_toe_coordinate(Structure s, int j) {
  // Skips the toe numbers 18 and 19 when the structure lacks them: 17 stays 17, 18 becomes 20
  // (lumbar_ext) and 28 becomes 30 (elbow_flex_r).
  return (s == Structure::with_toe_joints || j < 18) ? j : j + 2;
}

}  // namespace wbm
