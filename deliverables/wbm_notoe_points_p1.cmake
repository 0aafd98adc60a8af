wbm_add_deliverable(wbm_notoe_points_p1
  STRUCTURE without_toe_joints
  LAYOUT body_point_layout
  PARAMETER_SET parameter_set_1)
