/*
 * Supplies the non-template half of the model: the joint table that fixes the shape of the body
 * tree, and lookups on it. The forward pass reads a row per body and asks for its offset and axis;
 * the output step maps a coordinate back to the body whose joint moment is projected. Only one
 * side's offsets, axes and weld rotation are held, and the other side is mirrored in the plane z =
 * 0.
 */
#include "model/model.hpp"

namespace wbm {
namespace {

// S_R = D S_L D with D = diag(1, 1, -1).
constexpr Mat3<double> mirrored_rotation(const Mat3<double>& s) {
  Mat3<double> r = s;
  // Entries with exactly one index 2 change sign; r[2][2] would be negated twice, so it stays.
  r[2][0] = -r[2][0];
  r[2][1] = -r[2][1];
  r[0][2] = -r[0][2];
  r[1][2] = -r[1][2];
  return r;
}

// A rotation axis mirrors as -D u, so x and y flip and z stays. The same positive angle then gives
// mirrored motion on both sides.
constexpr Vec3<double> ankle_axis_l = {-ankle_axis_r[0], -ankle_axis_r[1], ankle_axis_r[2]};
constexpr Vec3<double> subtalar_axis_l = {-subtalar_axis_r[0], -subtalar_axis_r[1], subtalar_axis_r[2]};
constexpr Vec3<double> elbow_axis_l = {-elbow_axis_r[0], -elbow_axis_r[1], elbow_axis_r[2]};

}  // namespace

const std::array<Joint, body_count>& tree() {
  // Static because a table row keeps a pointer to it.
  static constexpr Mat3<double> radius_weld_rotation_r = mirrored_rotation(radius_weld_rotation_l);
  using K = JointKind;
  using O = Offset;
  using A = Axis;
  // Row b describes the joint that carries body b, so the row order must match the body numbering,
  // with parents before children. The root names itself as parent, and welds carry coordinate -1.
  static const std::array<Joint, body_count> joints = {{
      {pelvis, K::root, pelvis_pitch, 1, false, O::none, A::none, nullptr},
      {pelvis, K::three_rotation, hip_flex_l, -1, true, O::hip, A::none, nullptr},
      {femur_l, K::knee, knee_ext_l, 1, true, O::knee, A::none, nullptr},
      {tibia_l, K::oblique, ankle_dorsi_l, 1, true, O::ankle, A::ankle, nullptr},
      {talus_l, K::oblique, subtalar_inv_l, 1, true, O::subtalar, A::subtalar, nullptr},
      {calcaneus_l, K::toe, toe_dorsi_l, 1, true, O::toe, A::none, nullptr},
      {pelvis, K::three_rotation, hip_flex_r, 1, false, O::hip, A::none, nullptr},
      {femur_r, K::knee, knee_ext_r, 1, false, O::knee, A::none, nullptr},
      {tibia_r, K::oblique, ankle_dorsi_r, 1, false, O::ankle, A::ankle, nullptr},
      {talus_r, K::oblique, subtalar_inv_r, 1, false, O::subtalar, A::subtalar, nullptr},
      {calcaneus_r, K::toe, toe_dorsi_r, 1, false, O::toe, A::none, nullptr},
      {pelvis, K::three_rotation, lumbar_ext, 1, false, O::lumbar, A::none, nullptr},
      {torso, K::three_rotation, shoulder_flex_l, -1, true, O::shoulder, A::none, nullptr},
      {humerus_l, K::oblique, elbow_flex_l, 1, true, O::elbow, A::elbow, nullptr},
      {ulna_l, K::weld, -1, 1, true, O::radius_weld, A::none, &radius_weld_rotation_l},
      {radius_l, K::weld, -1, 1, true, O::hand_weld, A::none, nullptr},
      {torso, K::three_rotation, shoulder_flex_r, 1, false, O::shoulder, A::none, nullptr},
      {humerus_r, K::oblique, elbow_flex_r, 1, false, O::elbow, A::elbow, nullptr},
      {ulna_r, K::weld, -1, 1, false, O::radius_weld, A::none, &radius_weld_rotation_r},
      {radius_r, K::weld, -1, 1, false, O::hand_weld, A::none, nullptr},
  }};
  return joints;
}

Vec3<double> joint_offset(const ParameterSet& ps, const Joint& j) {
  const JointOffsets& o = ps.offset;
  Vec3<double> d{0, 0, 0};
  switch (j.offset) {
    case Offset::none: return d;
    case Offset::hip: d = o.hip; break;
    case Offset::knee: d = o.knee; break;
    case Offset::ankle: d = o.ankle; break;
    case Offset::subtalar: d = o.subtalar; break;
    case Offset::toe: d = o.toe; break;
    case Offset::lumbar: d = o.lumbar; break;
    case Offset::shoulder: d = o.shoulder; break;
    case Offset::elbow: d = o.elbow; break;
    case Offset::radius_weld: d = o.radius_weld; break;
    case Offset::hand_weld: d = o.hand_weld; break;
  }
  // The left side mirrors the held offset: (x, y, z) becomes (x, y, -z).
  if (j.left) d[2] = -d[2];
  return d;
}

const Vec3<double>& joint_axis(const Joint& j) {
  switch (j.axis) {
    case Axis::ankle: return j.left ? ankle_axis_l : ankle_axis_r;
    case Axis::subtalar: return j.left ? subtalar_axis_l : subtalar_axis_r;
    case Axis::elbow: return j.left ? elbow_axis_l : elbow_axis_r;
    case Axis::none: break;
  }
  // Static, since the function returns a reference.
  static const Vec3<double> z{0, 0, 1};
  return z;
}

Body moved_body(int coordinate) {
  for (int b = 0; b < body_count; ++b) {
    const Joint& j = tree()[b];
    const int count = (j.kind == JointKind::root || j.kind == JointKind::three_rotation) ? 3
                      : j.kind == JointKind::weld                                      ? 0
                                                                                       : 1;
    // Coordinate hip_flex_l + 2 lies within the three of row 1 and gives Body(1). Welds have count
    // 0 and never match.
    if (count > 0 && coordinate >= j.coordinate && coordinate < j.coordinate + count) return Body(b);
  }
  // The pelvis translations belong to no row's range and end here.
  return pelvis;
}

MassProperties mass_properties(const ParameterSet& ps, Body b) {
  const HeldMass& h = ps.bodies[b];
  MassProperties mp;
  mp.mass = h.mass;
  mp.com = h.com;
  mp.weight = h.weight;
  // The held diagonal is stored as differences from g0, so g0 is added back.
  mp.unit_inertia = {Vec3<double>{h.g0 + h.diff[0], h.xy, h.xz}, Vec3<double>{h.xy, h.g0 + h.diff[1], h.yz},
                     Vec3<double>{h.xz, h.yz, h.g0 + h.diff[2]}};
  return mp;
}

double subtree_mass(const ParameterSet& ps, Body b) {
  double sum = ps.bodies[b].mass;
  // Starting at b + 1 keeps the root, its own parent, from recursing into itself.
  for (int ch = b + 1; ch < body_count; ++ch)
    if (tree()[ch].parent == b) sum = sum + subtree_mass(ps, Body(ch));
  return sum;
}

std::vector<double> evaluate(const Configuration& cfg, const std::vector<double>& i0, bool with_contact_forces) {
  // For n coordinates i0 needs 3n entries: with n = 10, coordinate 3 reads 6, 7 and 23.
  return model_function<double>(cfg, i0, with_contact_forces);
}

}  // namespace wbm
