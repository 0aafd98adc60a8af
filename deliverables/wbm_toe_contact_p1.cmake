wbm_add_deliverable(wbm_toe_contact_p1
  STRUCTURE with_toe_joints
  LAYOUT contact_layout
  PARAMETER_SET parameter_set_1)
