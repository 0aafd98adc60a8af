/*
 * Builds the Jacobian's nonzero pattern in compressed column form from hand-written dependency
 * sets, without evaluating the model. Each output row is described by three coordinate sets, for
 * values, speeds and accelerations. jacobian_pattern stacks one generalized force row per
 * coordinate of the structure, then the rows of the layout, and tests each column's coordinate
 * against the matching set. The sets use with-toe numbers throughout, so a structure without toes
 * needs no sets of its own: its columns are translated and the toe entries are simply never looked
 * up.
 */
#include "interface/sparsity_rule.hpp"

#include <algorithm>
#include <initializer_list>
#include <set>

namespace wbm {
namespace {

using Group = std::set<int>;  // coordinates, with-toe numbering

Group join(std::initializer_list<Group> groups) {
  Group g;
  for (const Group& x : groups) g.insert(x.begin(), x.end());
  return g;
}

const Group pelvis_rotations = {pelvis_pitch, pelvis_roll, pelvis_yaw};
const Group pelvis_translations = {pelvis_x, pelvis_y, pelvis_z};
// Constants in one file are initialized top to bottom, so a group must stand below the groups it
// joins.
const Group pelvis_all = join({pelvis_rotations, pelvis_translations});
const Group hip_l = {hip_flex_l, hip_add_l, hip_introt_l};
const Group hip_r = {hip_flex_r, hip_add_r, hip_introt_r};
const Group leg_l = join({hip_l, {knee_ext_l, ankle_dorsi_l, subtalar_inv_l, toe_dorsi_l}});
const Group leg_r = join({hip_r, {knee_ext_r, ankle_dorsi_r, subtalar_inv_r, toe_dorsi_r}});
const Group trunk = {lumbar_ext, lumbar_bend, lumbar_twist};
const Group shoulder_l = {shoulder_flex_l, shoulder_add_l, shoulder_introt_l};
const Group shoulder_r = {shoulder_flex_r, shoulder_add_r, shoulder_introt_r};
const Group arm_l = join({shoulder_l, {elbow_flex_l}});
const Group arm_r = join({shoulder_r, {elbow_flex_r}});

// Columns of one row, as the coordinates whose value, speed and acceleration
// columns it holds.
struct Row {
  Group value, speed, acceleration;
};

Group all_coordinates() {
  Group g;
  for (int k = 0; k < coordinate_count; ++k) g.insert(k);
  return g;
}

// Uncoupled pairs of the pelvis coordinates in the acceleration columns.
Group coupled_accelerations(int k) {
  Group g = all_coordinates();
  const int pairs[4][2] = {{pelvis_pitch, pelvis_z}, {pelvis_x, pelvis_y}, {pelvis_x, pelvis_z}, {pelvis_y, pelvis_z}};
  for (const auto& p : pairs) {
    if (p[0] == k) g.erase(p[1]);
    if (p[1] == k) g.erase(p[0]);
  }
  return g;
}

Row generalized_force_row(int k) {
  const Group all = all_coordinates();
  // Relies on the six pelvis coordinates coming first in the enum.
  if (k <= pelvis_z) {
    Group v = all;
    v.erase(pelvis_z);
    return {v, all, coupled_accelerations(k)};
  }
  const bool left_leg = leg_l.count(k), right_leg = leg_r.count(k);
  if (left_leg || right_leg) {
    const Group& leg = left_leg ? leg_l : leg_r;
    const Group moving = join({pelvis_all, leg});
    // The value of pelvis_z is left out, though its speed and acceleration stay in.
    return {join({pelvis_rotations, {pelvis_x, pelvis_y}, leg}), moving, moving};
  }
  if (trunk.count(k)) {
    const Group upper = join({pelvis_rotations, trunk, arm_l, arm_r});
    // Pelvis translations enter through their accelerations alone, not through value or speed.
    return {upper, upper, join({upper, pelvis_translations})};
  }
  // What remains is an arm coordinate; anything not in arm_l is taken as the right arm.
  const Group& arm = arm_l.count(k) ? arm_l : arm_r;
  const Group upper = join({pelvis_rotations, trunk, arm});
  return {upper, upper, join({upper, pelvis_translations})};
}

// x, y and z rows of a point whose coordinates form `chain`.
Row position_row(int axis, const Group& chain) {
  // The third axis drops pelvis_pitch, unlike the first two. Each axis uses just its own pelvis
  // translation.
  const Group pelvis_part = axis == 0   ? join({pelvis_rotations, {pelvis_x}})
                            : axis == 1 ? join({pelvis_rotations, {pelvis_y}})
                                        : Group{pelvis_roll, pelvis_yaw, pelvis_z};
  return {join({pelvis_part, chain}), {}, {}};
}

// Row order must match the output order of the evaluated function: right side before left within
// each contact block. Contact gives 6 force, 6 position and 6 moment rows, 18 in all.
std::vector<Row> layout_rows(Layout l) {
  std::vector<Row> rows;
  const Group subtalar_chain_r = join({hip_r, {knee_ext_r, ankle_dorsi_r}});
  const Group subtalar_chain_l = join({hip_l, {knee_ext_l, ankle_dorsi_l}});
  if (l == Layout::contact_layout) {
    for (const Group* leg : {&leg_r, &leg_l}) {
      const Row force = {join({pelvis_rotations, {pelvis_x, pelvis_y}, *leg}), join({pelvis_all, *leg}), {}};
      rows.insert(rows.end(), 3, force);
    }
    for (const Group* chain : {&subtalar_chain_r, &subtalar_chain_l})
      for (int axis = 0; axis < 3; ++axis) rows.push_back(position_row(axis, *chain));
    for (const Group* leg : {&leg_r, &leg_l}) {
      const Row moment = {join({pelvis_all, *leg}), join({pelvis_all, *leg}), {}};
      rows.insert(rows.end(), 3, moment);
    }
    return rows;
  }
  // An empty chain marks a point that moves with the pelvis alone. Ten points with axes 0 and 2
  // give 20 rows.
  const Group points[10] = {
      subtalar_chain_r,
      subtalar_chain_l,
      {},
      {},
      join({trunk, shoulder_r, {elbow_flex_r}}),
      join({trunk, shoulder_l, {elbow_flex_l}}),
      hip_r,
      hip_l,
      join({subtalar_chain_r, {subtalar_inv_r}}),
      join({subtalar_chain_l, {subtalar_inv_l}}),
  };
  for (const Group& chain : points) {
    rows.push_back(position_row(0, chain));
    rows.push_back(position_row(2, chain));
  }
  return rows;
}

}  // namespace

bool SparsityPattern::contains(int row, int col) const {
  // Binary search needs ascending rows within a column, which jacobian_pattern ensures by scanning
  // rows in order. col must lie in 0 to n_col - 1.
  const auto begin = row_index.begin() + col_start[col], end = row_index.begin() + col_start[col + 1];
  return std::binary_search(begin, end, static_cast<long long>(row));
}

SparsityPattern jacobian_pattern(Structure s, Layout l) {
  const int n = n_coordinates(s);
  std::vector<Row> rows;
  for (int j = 0; j < n; ++j) rows.push_back(generalized_force_row(with_toe_coordinate(s, j)));
  for (const Row& r : layout_rows(l)) rows.push_back(r);

  SparsityPattern p;
  p.n_row = static_cast<long long>(rows.size());
  p.n_col = 3 * n;
  p.col_start.push_back(0);
  for (int c = 0; c < 3 * n; ++c) {
    // Values and speeds alternate in the first 2n columns, and accelerations follow. With n = 31,
    // column 7 is the speed of coordinate 3 and column 62 the acceleration of coordinate 0.
    const int j = c < 2 * n ? c / 2 : c - 2 * n;
    const int k = with_toe_coordinate(s, j);
    for (size_t r = 0; r < rows.size(); ++r) {
      const Group& g = c >= 2 * n ? rows[r].acceleration : (c % 2 == 0 ? rows[r].value : rows[r].speed);
      if (g.count(k)) p.row_index.push_back(static_cast<long long>(r));
    }
    // Closes column c, so an empty column repeats the previous offset and col_start ends with
    // n_col + 1 entries.
    p.col_start.push_back(static_cast<long long>(p.row_index.size()));
  }
  return p;
}

}  // namespace wbm
