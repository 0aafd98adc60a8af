/*
 * Loads the built shared libraries on demand and runs their exported F and jac_F functions for the
 * tests. A name is looked up in a fixed table, the matching library is opened once and its entry
 * points resolved, and the result stays cached for the life of the process. Evaluations check the
 * input length against the table row and size the output from it. Further helpers decode the
 * Jacobian's sparsity record and map no-toe indices onto the toe layout.
 */
#include "host.hpp"

#include <dlfcn.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <stdexcept>

#ifndef WBM_LIB_DIR
#error "WBM_LIB_DIR must name the folder of the built libraries"
#endif

namespace wbm_test {

const std::vector<Deliverable>& deliverables() {
  static const std::vector<Deliverable> table = {
      {"wbm_toe_contact_p1", true, true, ParamSet::p1, 93, 49, 1833},
      {"wbm_toe_contact_p2", true, true, ParamSet::p2, 93, 49, 1833},
      {"wbm_notoe_contact_p1", false, true, ParamSet::p1, 87, 47, 1661},
      {"wbm_notoe_contact_p1b", false, true, ParamSet::p1b, 87, 47, 1661},
      {"wbm_notoe_contact_p2", false, true, ParamSet::p2, 87, 47, 1661},
      {"wbm_toe_points_p1", true, false, ParamSet::p1, 93, 51, 1629},
      {"wbm_toe_points_p2", true, false, ParamSet::p2, 93, 51, 1629},
      {"wbm_notoe_points_p1b", false, false, ParamSet::p1b, 87, 49, 1481},
      {"wbm_notoe_points_p1", false, false, ParamSet::p1, 87, 49, 1481},
      {"wbm_notoe_points_p2", false, false, ParamSet::p2, 87, 49, 1481},
  };
  return table;
}

// Matches the name exactly and returns a reference into the static table, so it stays valid for
// the whole run.
const Deliverable& deliverable(const std::string& name) {
  for (const auto& d : deliverables())
    if (name == d.name) return d;
  throw std::invalid_argument("unknown deliverable " + name);
}

void PrintTo(const Deliverable& d, std::ostream* os) { *os << d.name; }

std::string library_path(const std::string& name) {
  // WBM_LIB_DIR in the environment overrides the build's folder, so the
  // suite can be pointed at another set of built libraries.
  const char* dir = std::getenv("WBM_LIB_DIR");
  // A variable that is set but empty falls back to the build's folder too.
  return std::string(dir && *dir ? dir : WBM_LIB_DIR) + "/lib" + name + ".so";
}

namespace {

template <class Fn>
Fn resolve(void* handle, const std::string& symbol) {
  void* p = dlsym(handle, symbol.c_str());
  // Throwing here makes an absent export fail at load time instead of as a call through a null
  // pointer later.
  if (!p) throw std::runtime_error("missing export " + symbol);
  return reinterpret_cast<Fn>(p);
}

Library::Family resolve_family(void* h, const std::string& f) {
  Library::Family fam;
  fam.eval = resolve<Library::Eval>(h, f);
  fam.n_in = resolve<Library::Count>(h, f + "_n_in");
  fam.n_out = resolve<Library::Count>(h, f + "_n_out");
  fam.name_in = resolve<Library::Name>(h, f + "_name_in");
  fam.name_out = resolve<Library::Name>(h, f + "_name_out");
  fam.sparsity_in = resolve<Library::Sparsity>(h, f + "_sparsity_in");
  fam.sparsity_out = resolve<Library::Sparsity>(h, f + "_sparsity_out");
  fam.default_in = resolve<Library::Default>(h, f + "_default_in");
  fam.work = resolve<Library::Work>(h, f + "_work");
  fam.alloc_mem = resolve<Library::NoArgInt>(h, f + "_alloc_mem");
  fam.init_mem = resolve<Library::MemInt>(h, f + "_init_mem");
  fam.free_mem = resolve<Library::MemVoid>(h, f + "_free_mem");
  fam.checkout = resolve<Library::NoArgInt>(h, f + "_checkout");
  fam.release = resolve<Library::MemVoid>(h, f + "_release");
  fam.incref = resolve<Library::Void>(h, f + "_incref");
  fam.decref = resolve<Library::Void>(h, f + "_decref");
  return fam;
}

std::unique_ptr<Library> load(const Deliverable& d) {
  const std::string path = library_path(d.name);
  // RTLD_LOCAL matters because every library exports the same names, such as F and jac_F; RTLD_NOW
  // reports unresolved symbols here rather than during a later call.
  void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!h) throw std::runtime_error(std::string("dlopen failed: ") + dlerror());
  auto lib = std::make_unique<Library>();
  lib->handle = h;
  lib->F = resolve_family(h, "F");
  lib->jac_F = resolve_family(h, "jac_F");
  // Keeps a pointer, not a copy, so d must outlive the cached library; rows of the static table
  // do.
  lib->info = &d;
  return lib;
}

}  // namespace

const Library& library(const Deliverable& d) {
  static std::mutex mutex;
  static std::map<std::string, std::unique_ptr<Library>> loaded;
  // Held across the load as well, so two threads asking for the same library cannot both open it.
  std::lock_guard<std::mutex> lock(mutex);
  auto it = loaded.find(d.name);
  // If load throws, nothing is inserted and the next request tries again. Entries are never
  // erased, so returned references stay valid.
  if (it == loaded.end()) it = loaded.emplace(d.name, load(d)).first;
  return *it->second;
}

const Library& library(const std::string& name) { return library(deliverable(name)); }

namespace {

// One evaluation through an exported entry point; arg[1] (jac_F's unread
// "out_o0") is null.
std::vector<double> call(const Library::Family& f, const double* x, int n_out) {
  // The entry point receives only a bare pointer, so n_out must cover all it writes: the output
  // count for F, the nonzero count for jac_F.
  std::vector<double> out(n_out);
  const double* arg[2] = {x, nullptr};
  double* res[1] = {out.data()};
  f.eval(arg, res, nullptr, nullptr, 0);
  return out;
}

}  // namespace

std::vector<double> Library::eval(const std::vector<double>& x) const {
  if (static_cast<int>(x.size()) != info->n_in) throw std::invalid_argument("input size");
  return call(F, x.data(), info->n_out);
}

std::vector<double> Library::jac(const std::vector<double>& x) const {
  if (static_cast<int>(x.size()) != info->n_in) throw std::invalid_argument("input size");
  // The result holds only the structural nonzeros, in the order jac_entries lists them.
  return call(jac_F, x.data(), info->nnz);
}

std::vector<double> Library::eval_null_input() const { return call(F, nullptr, info->n_out); }

std::vector<double> Library::jac_null_input() const { return call(jac_F, nullptr, info->nnz); }

// Splits a compressed-column record into row count, column count, n_col + 1 column offsets and the
// row indices. For example, {2, 2, 0, 1, 2, 0, 1} gives offsets 0, 1, 2, hence two nonzeros, with
// rows 0 and 1: a 2x2 diagonal.
Pattern read_pattern(const casadi_int* record) {
  Pattern p;
  p.n_row = record[0];
  p.n_col = record[1];
  p.col_start.assign(record + 2, record + 2 + p.n_col + 1);
  const casadi_int nnz = p.col_start.back();
  p.row_index.assign(record + 3 + p.n_col, record + 3 + p.n_col + nnz);
  return p;
}

// Walks column by column, so entry k is the (row, column) of element k in the vector from jac.
std::vector<std::pair<int, int>> Library::jac_entries() const {
  const Pattern p = read_pattern(jac_F.sparsity_out(0));
  std::vector<std::pair<int, int>> entries;
  for (casadi_int c = 0; c < p.n_col; ++c)
    for (casadi_int k = p.col_start[c]; k < p.col_start[c + 1]; ++k)
      entries.emplace_back(static_cast<int>(p.row_index[k]), static_cast<int>(c));
  return entries;
}

// Returns the position in jac's output, or -1 when the pair is a structural zero. The column is
// not range-checked and must lie in 0 to n_col - 1.
int Library::jac_index(int row, int col) const {
  const Pattern p = read_pattern(jac_F.sparsity_out(0));
  for (casadi_int k = p.col_start[col]; k < p.col_start[col + 1]; ++k)
    if (p.row_index[k] == row) return static_cast<int>(k);
  return -1;
}

std::vector<double> pad_to_toe(const std::vector<double>& x) {
  if (x.size() != 87) throw std::invalid_argument("no-toe input has 87 elements");
  std::vector<double> y(93, 0.0);
  // Toe columns 36 to 39, 80 and 81 have no no-toe source and keep their zeros.
  for (int s = 0; s < 87; ++s) y[toe_col(s)] = x[s];
  return y;
}

// Rows from 18 on move up by two, so 17 stays 17, 18 becomes 20, and toe rows 18 and 19 are never
// returned.
int toe_row(int r) { return r < 18 ? r : r + 2; }

// Two gaps open up: 35 stays 35, 36 becomes 40, 75 becomes 79, 76 becomes 82, and the last index,
// 86, becomes 92.
int toe_col(int s) { return s <= 35 ? s : (s <= 75 ? s + 4 : s + 6); }

}  // namespace wbm_test
