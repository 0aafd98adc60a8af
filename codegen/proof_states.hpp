// The states at which the generator proves the derivative identities.
#pragma once

#include <vector>

#include "jacobian/identity_proof.hpp"
#include "model/configuration.hpp"

namespace wbm::codegen {

// Lifted (no contact), standing (feet loaded, at rest), sliding (feet
// loaded, the spheres sliding faster than the friction transition speed),
// deep contact (normal forces above 1e4 N) and random states in contact
// (angles within +-1 rad), the same on every platform.
std::vector<jacobian::ProofState> proof_states(const Configuration& cfg);

}  // namespace wbm::codegen
