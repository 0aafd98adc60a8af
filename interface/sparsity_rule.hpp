// The stored Jacobian pattern of a model structure and output layout: which
// inputs each output uses, by coordinate groups.
#pragma once

#include <vector>

#include "model/configuration.hpp"

namespace wbm {

struct SparsityPattern {
  long long n_row = 0, n_col = 0;
  std::vector<long long> col_start, row_index;
  bool contains(int row, int col) const;
};

SparsityPattern jacobian_pattern(Structure s, Layout l);

}  // namespace wbm
