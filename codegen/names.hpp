// Names of the inputs and outputs of F, for the generator's messages.
#pragma once

#include <string>

#include "model/configuration.hpp"

namespace wbm::codegen {

// "hip_flex_l value", "hip_flex_l speed" or "hip_flex_l acceleration".
std::string input_name(Structure s, int input);
// "generalized_force hip_flex_l", "ground_reaction_force_r x" or
// "hand_origin_l z".
std::string output_name(const Configuration& cfg, int output);

}  // namespace wbm::codegen
