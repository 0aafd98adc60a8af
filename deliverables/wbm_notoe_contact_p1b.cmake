wbm_add_deliverable(wbm_notoe_contact_p1b
  STRUCTURE without_toe_joints
  LAYOUT contact_layout
  PARAMETER_SET parameter_set_1b)
