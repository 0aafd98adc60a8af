/*
 * Turns input and output indices of a configuration into readable labels, which the generator
 * hands to the identity proof as column and row names. Both functions reject an index outside the
 * configuration's range, then map its coordinate number through with_toe_coordinate, since the
 * name table covers the full coordinate list.
 */
#include "codegen/names.hpp"

#include <stdexcept>

namespace wbm::codegen {
namespace {

// In the order of the Coordinate enum.
const char* const coordinate_names[coordinate_count] = {
    "pelvis_pitch",   "pelvis_roll",       "pelvis_yaw",      "pelvis_x",       "pelvis_y",          "pelvis_z",
    "hip_flex_l",     "hip_add_l",         "hip_introt_l",    "hip_flex_r",     "hip_add_r",         "hip_introt_r",
    "knee_ext_l",     "knee_ext_r",        "ankle_dorsi_l",   "ankle_dorsi_r",  "subtalar_inv_l",    "subtalar_inv_r",
    "toe_dorsi_l",    "toe_dorsi_r",       "lumbar_ext",      "lumbar_bend",    "lumbar_twist",      "shoulder_flex_l",
    "shoulder_add_l", "shoulder_introt_l", "shoulder_flex_r", "shoulder_add_r", "shoulder_introt_r", "elbow_flex_l",
    "elbow_flex_r"};

// The layouts' rows after the generalized forces, in the order of model_function.
const char* const contact_vectors[6] = {"ground_reaction_force_r", "ground_reaction_force_l", "subtalar_centre_r",
                                        "subtalar_centre_l",       "contact_moment_r",        "contact_moment_l"};
// Two rows per point, x then z, so the order here fixes which label a row gets.
const char* const body_points[10] = {"subtalar_centre_r", "subtalar_centre_l", "hip_centre_r",  "hip_centre_l",
                                     "hand_origin_r",     "hand_origin_l",     "knee_centre_r", "knee_centre_l",
                                     "toe_centre_r",      "toe_centre_l"};

}  // namespace

std::string input_name(Structure s, int input) {
  const int n = n_coordinates(s);
  if (input < 0 || input >= n_inputs(s)) throw std::out_of_range("input_name: no such input");
  // Values and speeds alternate per coordinate, and the accelerations follow as one block: input 5
  // is the speed of coordinate 2, input 2 * n + 2 its acceleration.
  const int j = input < 2 * n ? input / 2 : input - 2 * n;
  const char* what = input >= 2 * n ? " acceleration" : input % 2 == 0 ? " value" : " speed";
  // The std::string makes this a concatenation; two plain char pointers cannot be added.
  return coordinate_names[with_toe_coordinate(s, j)] + std::string(what);
}

std::string output_name(const Configuration& cfg, int output) {
  const int n = n_coordinates(cfg.structure);
  if (output < 0 || output >= n_outputs(cfg)) throw std::out_of_range("output_name: no such output");
  if (output < n)
    return "generalized_force " + std::string(coordinate_names[with_toe_coordinate(cfg.structure, output)]);
  const int i = output - n;
  // Three rows per vector: i = 7 gives "subtalar_centre_r y".
  if (cfg.layout == Layout::contact_layout) return contact_vectors[i / 3] + std::string(" ") + "xyz"[i % 3];
  // Here i = 5 gives "hip_centre_r z".
  return body_points[i / 2] + std::string(" ") + "xz"[i % 2];
}

}  // namespace wbm::codegen
