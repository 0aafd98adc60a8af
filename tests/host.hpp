// Test host: loads the built libraries with dlopen and resolves their
// exports by name, exactly as an optimisation host does.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "wbm_model_functions.h"

namespace wbm_test {

enum class ParamSet { p1, p1b, p2 };

// One row per built library: its configuration and the sizes it reports.
struct Deliverable {
  const char* name;  // e.g. "wbm_toe_contact_p1"
  bool toe;          // with_toe_joints
  bool contact;      // contact_layout (else body_point_layout)
  ParamSet set;
  int n_in;
  int n_out;
  int nnz;
};

// All ten deliverables in a fixed order.
const std::vector<Deliverable>& deliverables();
const Deliverable& deliverable(const std::string& name);

// Prints as the library name, so parameterised tests read well.
void PrintTo(const Deliverable& d, std::ostream* os);

struct Library {
  // The function-pointer types of the public header.
  using Eval = wbm_eval_fn;
  using Count = wbm_count_fn;
  using Name = wbm_name_fn;
  using Sparsity = wbm_sparsity_fn;
  using Default = wbm_default_fn;
  using Work = wbm_work_fn;
  using NoArgInt = wbm_checkout_fn;
  using MemInt = wbm_init_mem_fn;
  using MemVoid = wbm_release_fn;
  using Void = wbm_ref_fn;

  // One family: the sixteen exports of F or of jac_F.
  struct Family {
    Eval eval;
    Count n_in, n_out;
    Name name_in, name_out;
    Sparsity sparsity_in, sparsity_out;
    Default default_in;
    Work work;
    NoArgInt alloc_mem;
    MemInt init_mem;
    MemVoid free_mem;
    NoArgInt checkout;
    MemVoid release;
    Void incref, decref;
  };

  void* handle = nullptr;
  Family F{};
  Family jac_F{};
  const Deliverable* info = nullptr;

  // F at x (size n_in); returns o0 (size n_out).
  std::vector<double> eval(const std::vector<double>& x) const;
  // jac_F at x; returns the nnz stored values.
  std::vector<double> jac(const std::vector<double>& x) const;
  // F / jac_F with a null input pointer.
  std::vector<double> eval_null_input() const;
  std::vector<double> jac_null_input() const;

  // The stored Jacobian pattern as (row, column) pairs in stored order.
  std::vector<std::pair<int, int>> jac_entries() const;
  // Index of stored entry (row, col), or -1 if it is not stored.
  int jac_index(int row, int col) const;
};

// Loads (once per process) and returns the library of the named deliverable.
// Fails the current test fatally with dlerror() if it cannot be loaded.
const Library& library(const std::string& name);
const Library& library(const Deliverable& d);

// Full path of a built library.
std::string library_path(const std::string& name);

// The 93-element with-toe input holding an 87-element no-toe input x,
// zeros in the toe slots 36..39, 80, 81.
std::vector<double> pad_to_toe(const std::vector<double>& x);
// The with-toe index of a no-toe output row.
int toe_row(int notoe_row);
// The with-toe index of a no-toe input column.
int toe_col(int notoe_col);

// Reads a sparsity record into (n_row, n_col, col_start, row_index).
struct Pattern {
  casadi_int n_row = 0, n_col = 0;
  std::vector<casadi_int> col_start, row_index;
  size_t record_length() const { return 2 + col_start.size() + row_index.size(); }
};
Pattern read_pattern(const casadi_int* record);

}  // namespace wbm_test
