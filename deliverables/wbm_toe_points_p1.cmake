wbm_add_deliverable(wbm_toe_points_p1
  STRUCTURE with_toe_joints
  LAYOUT body_point_layout
  PARAMETER_SET parameter_set_1)
