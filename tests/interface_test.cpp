// Library boundary: the 32 exports and their metadata, the stored Jacobian
// patterns, the null conventions of the two evaluation entry points, and the
// two scalar routines the evaluation code is built on.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <numeric>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "host.hpp"
#include "model/configuration.hpp"
#include "model/scalar_ops.h"

namespace {

// The interface integer of the exports (64-bit signed).
using Int = decltype(wbm_test::Pattern::n_row);
using wbm_test::Deliverable;
using wbm_test::Library;

constexpr Int k2p32 = Int{1} << 32;

// A general state: every input nonzero, the pelvis raised to about standing
// height.
std::vector<double> test_state(const Deliverable& d) {
  std::vector<double> x(d.n_in);
  for (int i = 0; i < d.n_in; ++i) x[i] = 0.4 * std::sin(1.7 * i + 0.3);
  x[8] = 0.93;
  return x;
}

// Calls an entry point with arg = {x, arg1} and res = {out}; F reads only
// the first entry of each array.
int call(const Library::Family& f, const double* x, double* out, const double* arg1 = nullptr,
         Int* iw = nullptr, double* w = nullptr, int mem = 0) {
  const double* arg[2] = {x, arg1};
  double* res[1] = {out};
  return f.eval(arg, res, iw, w, mem);
}

size_t out_len(const Deliverable& d, bool jac) { return jac ? d.nnz : d.n_out; }

::testing::AssertionResult same_bits(const std::vector<double>& a, const std::vector<double>& b) {
  if (a.size() != b.size()) return ::testing::AssertionFailure() << "sizes " << a.size() << " vs " << b.size();
  for (size_t i = 0; i < a.size(); ++i)
    if (std::memcmp(&a[i], &b[i], sizeof(double)) != 0)
      return ::testing::AssertionFailure() << "element " << i << ": " << a[i] << " vs " << b[i];
  return ::testing::AssertionSuccess();
}

// Integers of a record, from n_row up to the end of row_index.
std::vector<Int> record_ints(const Int* rec) {
  const Int n_col = rec[1];
  const Int nnz = rec[2 + n_col];
  return std::vector<Int>(rec, rec + 3 + n_col + nnz);
}

std::vector<Int> dense_column(Int m) {
  std::vector<Int> r = {m, 1, 0, m};
  for (Int i = 0; i < m; ++i) r.push_back(i);
  return r;
}

// "0-9, 11, 18-23" -> {0,...,9,11,18,...,23}
std::vector<int> parse_ranges(const std::string& text) {
  std::vector<int> out;
  std::stringstream ss(text);
  std::string item;
  while (std::getline(ss, item, ',')) {
    int a = 0, b = 0;
    if (std::sscanf(item.c_str(), "%d-%d", &a, &b) != 2) b = a;
    for (int v = a; v <= b; ++v) out.push_back(v);
  }
  return out;
}

std::vector<int> row_columns(const std::vector<std::pair<int, int>>& entries, int row) {
  std::vector<int> cols;
  for (const auto& e : entries)
    if (e.first == row) cols.push_back(e.second);
  return cols;
}

class Interface : public ::testing::TestWithParam<Deliverable> {
 protected:
  const Deliverable& d() const { return GetParam(); }
  const Library& lib() const { return wbm_test::library(GetParam()); }
};

// ---------------------------------------------------------------------------
// Metadata queries

TEST_P(Interface, CountsOfInputsAndOutputs) {
  EXPECT_EQ(lib().F.n_in(), 1);
  EXPECT_EQ(lib().F.n_out(), 1);
  EXPECT_EQ(lib().jac_F.n_in(), 2);
  EXPECT_EQ(lib().jac_F.n_out(), 1);
}

// Index queries compare the whole 64-bit index: 2^32 must not alias 0 and
// 2^32 + 1 must not alias 1.
struct NameCase {
  Int index;
  const char *F_in, *F_out, *jac_in, *jac_out;  // nullptr: no such input/output
};
const NameCase kNameCases[] = {
    {0, "i0", "o0", "i0", "jac"},
    {1, nullptr, nullptr, "out_o0", nullptr},
    {2, nullptr, nullptr, nullptr, nullptr},
    {-1, nullptr, nullptr, nullptr, nullptr},
    {k2p32, nullptr, nullptr, nullptr, nullptr},
    {k2p32 + 1, nullptr, nullptr, nullptr, nullptr},
    {std::numeric_limits<Int>::min(), nullptr, nullptr, nullptr, nullptr},
};

void expect_name(const char* got, const char* want, const char* query, Int index) {
  SCOPED_TRACE(std::string(query) + "(" + std::to_string(index) + ")");
  if (want == nullptr) {
    EXPECT_EQ(got, nullptr) << "got \"" << got << "\"";
  } else {
    ASSERT_NE(got, nullptr);
    EXPECT_STREQ(got, want);
  }
}

TEST_P(Interface, NameQueriesForEveryIndex) {
  for (const auto& c : kNameCases) {
    expect_name(lib().F.name_in(c.index), c.F_in, "F_name_in", c.index);
    expect_name(lib().F.name_out(c.index), c.F_out, "F_name_out", c.index);
    expect_name(lib().jac_F.name_in(c.index), c.jac_in, "jac_F_name_in", c.index);
    expect_name(lib().jac_F.name_out(c.index), c.jac_out, "jac_F_name_out", c.index);
  }
}

// A pattern query returns a record exactly where the name query names an
// input or output.
TEST_P(Interface, PatternQueriesAreNullWhereNoNameExists) {
  for (const auto& c : kNameCases) {
    SCOPED_TRACE("index " + std::to_string(c.index));
    EXPECT_EQ(lib().F.sparsity_in(c.index) != nullptr, c.F_in != nullptr);
    EXPECT_EQ(lib().F.sparsity_out(c.index) != nullptr, c.F_out != nullptr);
    EXPECT_EQ(lib().jac_F.sparsity_in(c.index) != nullptr, c.jac_in != nullptr);
    EXPECT_EQ(lib().jac_F.sparsity_out(c.index) != nullptr, c.jac_out != nullptr);
  }
}

TEST_P(Interface, InputPatternIsSharedByBothFunctions) {
  EXPECT_EQ(lib().jac_F.sparsity_in(0), lib().F.sparsity_in(0));
}

TEST_P(Interface, DenseAndEmptyRecordContents) {
  ASSERT_NE(lib().F.sparsity_in(0), nullptr);
  ASSERT_NE(lib().F.sparsity_out(0), nullptr);
  ASSERT_NE(lib().jac_F.sparsity_in(1), nullptr);
  EXPECT_EQ(record_ints(lib().F.sparsity_in(0)), dense_column(d().n_in));
  EXPECT_EQ(record_ints(lib().F.sparsity_out(0)), dense_column(d().n_out));
  EXPECT_EQ(record_ints(lib().jac_F.sparsity_in(1)), (std::vector<Int>{d().n_out, 1, 0, 0}));
}

TEST_P(Interface, JacobianRecordHeaderAndLength) {
  const Int* rec = lib().jac_F.sparsity_out(0);
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec[0], d().n_out);
  EXPECT_EQ(rec[1], d().n_in);
  EXPECT_EQ(rec[2 + d().n_in], d().nnz);
  // n_col + nnz + 3 integers; the four shapes give 1929, 1751, 1725, 1571.
  const size_t want = d().toe ? (d().contact ? 1929 : 1725) : (d().contact ? 1751 : 1571);
  EXPECT_EQ(record_ints(rec).size(), want);
}

TEST_P(Interface, DefaultInputIsZeroForAnyIndex) {
  for (Int i : {Int{0}, Int{1}, Int{5}, Int{-1}, k2p32}) {
    EXPECT_EQ(lib().F.default_in(i), 0.0) << "F_default_in(" << i << ")";
    EXPECT_EQ(lib().jac_F.default_in(i), 0.0) << "jac_F_default_in(" << i << ")";
  }
}

// Every combination of null and valid pointers: each valid one receives its
// size, a null one is skipped without disturbing the others.
TEST_P(Interface, WorkQueryWithAnyMixOfNullPointers) {
  struct Fam {
    const char* name;
    const Library::Family& f;
    Int want[4];
  } fams[] = {{"F_work", lib().F, {1, 1, 0, 0}}, {"jac_F_work", lib().jac_F, {2, 1, 0, 0}}};
  for (const auto& fam : fams) {
    for (int mask = 0; mask < 16; ++mask) {
      SCOPED_TRACE(std::string(fam.name) + " pointer mask " + std::to_string(mask));
      Int v[4] = {-99, -99, -99, -99};
      Int* p[4];
      for (int i = 0; i < 4; ++i) p[i] = (mask >> i & 1) ? &v[i] : nullptr;
      EXPECT_EQ(fam.f.work(p[0], p[1], p[2], p[3]), 0);
      for (int i = 0; i < 4; ++i) EXPECT_EQ(v[i], (mask >> i & 1) ? fam.want[i] : -99) << "size " << i;
    }
  }
}

// The hooks keep no state: freeing, releasing and dropping references that
// were never taken change nothing, and evaluation still works as before.
TEST_P(Interface, MemoryAndReferenceHooksHaveNoEffect) {
  const std::vector<double> x = test_state(d());
  for (bool jac : {false, true}) {
    SCOPED_TRACE(jac ? "jac_F" : "F");
    const Library::Family& f = jac ? lib().jac_F : lib().F;
    std::vector<double> before(out_len(d(), jac)), after(before.size()), again(before.size());
    ASSERT_EQ(call(f, x.data(), before.data()), 0);

    f.free_mem(7);
    f.decref();
    f.release(3);
    EXPECT_EQ(call(f, x.data(), after.data()), 0);
    EXPECT_TRUE(same_bits(before, after));

    EXPECT_EQ(f.alloc_mem(), 0);
    EXPECT_EQ(f.init_mem(0), 0);
    EXPECT_EQ(f.init_mem(7), 0);
    EXPECT_EQ(f.checkout(), 0);
    f.incref();
    f.incref();
    f.decref();
    f.release(0);
    f.free_mem(0);
    EXPECT_EQ(call(f, x.data(), again.data(), nullptr, nullptr, nullptr, 3), 0);
    EXPECT_TRUE(same_bits(before, again));
  }
}

// ---------------------------------------------------------------------------
// Exported symbols and load-time dependencies

std::string run(const std::string& cmd, int* status) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) {
    *status = -1;
    return out;
  }
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  *status = pclose(p);
  return out;
}

std::set<std::string> expected_exports() {
  static const char* suffixes[] = {"",          "_n_in",        "_n_out",      "_name_in",
                                   "_name_out", "_sparsity_in", "_sparsity_out", "_default_in",
                                   "_work",     "_alloc_mem",   "_init_mem",   "_free_mem",
                                   "_checkout", "_release",     "_incref",     "_decref"};
  std::set<std::string> names;
  for (const char* f : {"F", "jac_F"})
    for (const char* s : suffixes) names.insert(std::string(f) + s);
  return names;
}

TEST_P(Interface, ExportsExactlyTheInterfaceSymbols) {
#ifdef WBM_SANITIZED_BUILD
  GTEST_SKIP() << "sanitizer runtimes are linked into the libraries of this build";
#endif
  int status = 0;
  const std::string out = run("nm -D --defined-only '" + wbm_test::library_path(d().name) + "'", &status);
  ASSERT_EQ(status, 0) << out;
  // The section-entry stubs _init/_fini are added by the toolchain on some
  // platforms; everything else defined in the dynamic table must be ours.
  const std::set<std::string> toolchain = {"_init", "_fini"};
  std::set<std::string> defined;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::vector<std::string> f;
    for (std::string t; fields >> t;) f.push_back(t);
    if (f.empty()) continue;
    if (toolchain.count(f.back())) continue;
    defined.insert(f.back());
  }
  EXPECT_EQ(defined, expected_exports()) << out;
}

TEST_P(Interface, NeedsOnlyTheCRuntimeAndMathLibrary) {
#ifdef WBM_SANITIZED_BUILD
  GTEST_SKIP() << "sanitizer runtimes are linked into the libraries of this build";
#endif
  int status = 0;
  const std::string out = run("readelf -d '" + wbm_test::library_path(d().name) + "'", &status);
  ASSERT_EQ(status, 0) << out;
  const std::set<std::string> allowed = {"libc.so.6", "libm.so.6"};
  std::istringstream lines(out);
  std::string line;
  int needed = 0;
  while (std::getline(lines, line)) {
    if (line.find("(NEEDED)") == std::string::npos) continue;
    const size_t a = line.find('['), b = line.find(']');
    ASSERT_TRUE(a != std::string::npos && b != std::string::npos) << line;
    const std::string lib = line.substr(a + 1, b - a - 1);
    EXPECT_TRUE(allowed.count(lib)) << "unexpected dependency " << lib;
    ++needed;
  }
  EXPECT_GT(needed, 0) << out;
}

// ---------------------------------------------------------------------------
// Stored Jacobian patterns

// Well-formed compressed-column form, for all four records.
// Loading runs nothing of the library: no initialisation or clean-up
// entries in its dynamic section, and nothing writable but the tables the
// loader fills and then protects (relro with immediate binding).
TEST_P(Interface, RunsNothingAtLoadAndHoldsNoWritableData) {
#ifdef WBM_SANITIZED_BUILD
  GTEST_SKIP() << "sanitizer runtimes add their own constructors to the libraries of this build";
#endif
  int status = 0;
  const std::string path = wbm_test::library_path(d().name);
  const std::string dynamic = run("readelf -dW '" + path + "'", &status);
  ASSERT_EQ(status, 0) << dynamic;
  for (const char* tag : {"(INIT)", "(FINI)", "(INIT_ARRAY)", "(FINI_ARRAY)", "(PREINIT_ARRAY)"})
    EXPECT_EQ(dynamic.find(tag), std::string::npos) << tag << " in\n" << dynamic;
  EXPECT_NE(dynamic.find("BIND_NOW"), std::string::npos) << dynamic;

  const std::string sections = run("readelf -SW '" + path + "'", &status);
  ASSERT_EQ(status, 0) << sections;
  const std::set<std::string> relro = {".dynamic", ".got", ".got.plt", ".data.rel.ro"};
  std::istringstream lines(sections);
  std::string line;
  while (std::getline(lines, line)) {
    const size_t bracket = line.find(']');
    if (bracket == std::string::npos || line.find('[') == std::string::npos) continue;
    std::istringstream fields(line.substr(bracket + 1));
    std::vector<std::string> f;
    for (std::string t; fields >> t;) f.push_back(t);
    // Name Type Address Off Size ES Flg ...
    if (f.size() < 7 || f[0] == "Name") continue;
    const bool writable = f[6].find('W') != std::string::npos;
    EXPECT_TRUE(!writable || relro.count(f[0])) << "writable section " << f[0];
  }
}

TEST_P(Interface, RecordsAreWellFormed) {
  const Int* recs[] = {lib().F.sparsity_in(0), lib().F.sparsity_out(0), lib().jac_F.sparsity_in(1),
                              lib().jac_F.sparsity_out(0)};
  for (const Int* rec : recs) {
    ASSERT_NE(rec, nullptr);
    const wbm_test::Pattern p = wbm_test::read_pattern(rec);
    SCOPED_TRACE(std::to_string(p.n_row) + " x " + std::to_string(p.n_col));
    ASSERT_EQ(p.col_start.front(), 0);
    for (Int c = 0; c < p.n_col; ++c) {
      ASSERT_LE(p.col_start[c], p.col_start[c + 1]) << "column " << c;
      for (Int k = p.col_start[c]; k < p.col_start[c + 1]; ++k) {
        EXPECT_GE(p.row_index[k], 0) << "entry " << k;
        EXPECT_LT(p.row_index[k], p.n_row) << "entry " << k;
        if (k > p.col_start[c]) {
          EXPECT_LT(p.row_index[k - 1], p.row_index[k]) << "entry " << k;
        }
      }
    }
  }
}

// Per-row entry counts of each row group.
std::vector<int> expected_row_counts(bool toe, bool contact) {
  std::vector<int> c;
  auto add = [&c](std::initializer_list<int> v) { c.insert(c.end(), v); };
  auto repeat = [&c](int times, int v) { c.insert(c.end(), times, v); };
  if (toe) add({91, 92, 92, 90, 90, 89}); else add({85, 86, 86, 84, 84, 83});  // pelvis
  repeat(toe ? 14 : 12, toe ? 38 : 35);                                       // legs
  repeat(3, 45);                                                              // trunk
  repeat(8, 33);                                                              // arms
  if (contact) {
    repeat(6, toe ? 25 : 23);     // ground reaction forces
    add({9, 9, 8, 9, 9, 8});      // subtalar centres x, y, z
    repeat(6, toe ? 26 : 24);     // contact moments
  } else {
    // subtalar r, l; hip r, l; hand r, l; knee r, l; toe r, l (x, z each)
    add({9, 8, 9, 8, 4, 3, 4, 3, 11, 10, 11, 10, 7, 6, 7, 6, 10, 9, 10, 9});
  }
  return c;
}

TEST_P(Interface, EntriesPerRow) {
  const auto entries = lib().jac_entries();
  std::vector<int> counts(d().n_out, 0);
  for (const auto& e : entries) ++counts.at(e.first);
  EXPECT_EQ(counts, expected_row_counts(d().toe, d().contact));
  EXPECT_EQ(static_cast<int>(entries.size()), d().nnz);
}

// Value, speed and acceleration columns: the acceleration columns come last
// and start at entry value + speed.
TEST_P(Interface, EntriesInValueSpeedAndAccelerationColumns) {
  const int n = d().n_in / 3;
  int vsa[3] = {0, 0, 0};
  for (const auto& e : lib().jac_entries()) ++vsa[e.second >= 2 * n ? 2 : e.second % 2];
  const int want[2][2][3] = {{{576, 440, 465}, {612, 584, 465}},   // no toe: points, contact
                             {{624, 490, 515}, {672, 646, 515}}};  // toe: points, contact
  const int* w = want[d().toe][d().contact];
  EXPECT_EQ(vsa[0], w[0]);
  EXPECT_EQ(vsa[1], w[1]);
  EXPECT_EQ(vsa[2], w[2]);
  const wbm_test::Pattern p = wbm_test::read_pattern(lib().jac_F.sparsity_out(0));
  EXPECT_EQ(p.col_start[2 * n], w[0] + w[1]);  // 1318 with toe joints and contact
}

TEST_P(Interface, NoColumnIsEmpty) {
  const wbm_test::Pattern p = wbm_test::read_pattern(lib().jac_F.sparsity_out(0));
  for (Int c = 0; c < p.n_col; ++c) EXPECT_LT(p.col_start[c], p.col_start[c + 1]) << "column " << c;
}

// Stored entry numbers: entries first, first + 1, ... lie in `rows` of `col`.
struct EntryRun {
  bool toe, contact;
  int first, col;
  std::vector<int> rows;
};
std::vector<EntryRun> entry_runs() {
  auto step2 = [](int a, int b) {
    std::vector<int> v;
    for (int r = a; r <= b; r += 2) v.push_back(r);
    return v;
  };
  return {
      {true, true, 0, 0, {0}},
      {true, true, 300, 6, {37, 40}},
      {true, true, 366, 8, {38, 41}},
      {true, true, 406, 10, {39, 42, 43, 44, 45, 46, 47, 48}},
      {true, true, 1413, 65, {3}},
      {true, true, 1442, 66, {4}},
      {true, true, 1470, 67, {5}},
      {true, true, 1832, 92, {30}},
      {false, true, 286, 6, {35, 38}},
      {false, true, 348, 8, {36, 39}},
      {false, true, 386, 10, {37, 40, 41, 42, 43, 44, 45, 46}},
      {false, true, 1285, 61, {3}},
      {false, true, 1312, 62, {4}},
      {false, true, 1338, 63, {5}},
      {false, true, 1660, 86, {28}},
      {true, false, 256, 6, step2(31, 49)},
      {true, false, 326, 10, step2(32, 50)},
      {true, false, 1209, 65, {3}},
      {true, false, 1238, 66, {4}},
      {true, false, 1266, 67, {5}},
      {true, false, 1628, 92, {30}},
      {false, false, 242, 6, step2(29, 47)},
      {false, false, 306, 10, step2(30, 48)},
      {false, false, 1105, 61, {3}},
      {false, false, 1132, 62, {4}},
      {false, false, 1158, 63, {5}},
      {false, false, 1480, 86, {28}},
  };
}

TEST_P(Interface, ListedEntryNumbers) {
  const auto entries = lib().jac_entries();
  for (const auto& run : entry_runs()) {
    if (run.toe != d().toe || run.contact != d().contact) continue;
    for (size_t i = 0; i < run.rows.size(); ++i) {
      const size_t k = run.first + i;
      ASSERT_LT(k, entries.size());
      EXPECT_EQ(entries[k], std::make_pair(run.rows[i], run.col)) << "entry " << k;
    }
  }
}

// Column 10 (value of pelvis_z): 8 entries in the contact layout (subtalar z
// rows and contact moments), the ten z rows in the body-point layout.
TEST_P(Interface, PelvisHeightValueColumn) {
  const wbm_test::Pattern p = wbm_test::read_pattern(lib().jac_F.sparsity_out(0));
  EXPECT_EQ(p.col_start[11] - p.col_start[10], d().contact ? 8 : 10);
}

// Rows written out in full: the no-toe hand (x) and left toe (z) point rows.
TEST_P(Interface, ListedRowColumns) {
  struct {
    bool toe, contact;
    int row;
    const char* cols;
  } rows[] = {
      {false, false, 37, "0, 2, 4, 6, 36, 38, 40, 48, 50, 52, 56"},
      {false, false, 48, "2, 4, 10, 12, 14, 16, 24, 28, 32"},
  };
  const auto entries = lib().jac_entries();
  for (const auto& r : rows)
    if (r.toe == d().toe && r.contact == d().contact) {
      EXPECT_EQ(row_columns(entries, r.row), parse_ranges(r.cols)) << "row " << r.row;
    }
}

// The with-toe patterns, row group by row group, as (rows, columns).
struct RowGroup {
  const char* rows;
  const char* cols;
};
const RowGroup kToeForceRows[] = {
    {"0", "0-9, 11-66, 68-92"},
    {"1, 2", "0-9, 11-92"},
    {"3", "0-9, 11-65, 68-92"},
    {"4", "0-9, 11-64, 66, 68-92"},
    {"5", "0-9, 11-61, 63, 64, 67-92"},
    {"6-8, 12, 14, 16, 18", "0-9, 11-17, 24, 25, 28, 29, 32, 33, 36, 37, 62-70, 74, 76, 78, 80"},
    {"9-11, 13, 15, 17, 19", "0-9, 11, 18-23, 26, 27, 30, 31, 34, 35, 38, 39, 62-67, 71-73, 75, 77, 79, 81"},
    {"20-22", "0-5, 40-67, 82-92"},
    {"23-25, 29", "0-5, 40-51, 58, 59, 62-67, 82-87, 91"},
    {"26-28, 30", "0-5, 40-45, 52-57, 60-67, 82-84, 88-90, 92"},
};
const RowGroup kToeContactRows[] = {
    {"31-33", "0-9, 11, 18-23, 26, 27, 30, 31, 34, 35, 38, 39"},
    {"34-36", "0-9, 11-17, 24, 25, 28, 29, 32, 33, 36, 37"},
    {"37", "0, 2, 4, 6, 18, 20, 22, 26, 30"},
    {"38", "0, 2, 4, 8, 18, 20, 22, 26, 30"},
    {"39", "2, 4, 10, 18, 20, 22, 26, 30"},
    {"40", "0, 2, 4, 6, 12, 14, 16, 24, 28"},
    {"41", "0, 2, 4, 8, 12, 14, 16, 24, 28"},
    {"42", "2, 4, 10, 12, 14, 16, 24, 28"},
    {"43-45", "0-11, 18-23, 26, 27, 30, 31, 34, 35, 38, 39"},
    {"46-48", "0-17, 24, 25, 28, 29, 32, 33, 36, 37"},
};
const RowGroup kToePointRows[] = {
    {"31", "0, 2, 4, 6, 18, 20, 22, 26, 30"},
    {"32", "2, 4, 10, 18, 20, 22, 26, 30"},
    {"33", "0, 2, 4, 6, 12, 14, 16, 24, 28"},
    {"34", "2, 4, 10, 12, 14, 16, 24, 28"},
    {"35, 37", "0, 2, 4, 6"},
    {"36, 38", "2, 4, 10"},
    {"39", "0, 2, 4, 6, 40, 42, 44, 52, 54, 56, 60"},
    {"40", "2, 4, 10, 40, 42, 44, 52, 54, 56, 60"},
    {"41", "0, 2, 4, 6, 40, 42, 44, 46, 48, 50, 58"},
    {"42", "2, 4, 10, 40, 42, 44, 46, 48, 50, 58"},
    {"43", "0, 2, 4, 6, 18, 20, 22"},
    {"44", "2, 4, 10, 18, 20, 22"},
    {"45", "0, 2, 4, 6, 12, 14, 16"},
    {"46", "2, 4, 10, 12, 14, 16"},
    {"47", "0, 2, 4, 6, 18, 20, 22, 26, 30, 34"},
    {"48", "2, 4, 10, 18, 20, 22, 26, 30, 34"},
    {"49", "0, 2, 4, 6, 12, 14, 16, 24, 28, 32"},
    {"50", "2, 4, 10, 12, 14, 16, 24, 28, 32"},
};

// Entries in stored order (column by column, rows ascending) from row groups.
std::vector<std::pair<int, int>> entries_from_groups(std::vector<RowGroup> groups, int n_row, int n_col) {
  std::vector<std::vector<bool>> held(n_row, std::vector<bool>(n_col, false));
  for (const auto& g : groups)
    for (int r : parse_ranges(g.rows))
      for (int c : parse_ranges(g.cols)) held.at(r).at(c) = true;
  std::vector<std::pair<int, int>> e;
  for (int c = 0; c < n_col; ++c)
    for (int r = 0; r < n_row; ++r)
      if (held[r][c]) e.emplace_back(r, c);
  return e;
}

// The pattern of the deliverable's shape. Without toe joints it is the
// with-toe pattern of the same layout minus the toe force rows 18, 19 and the
// toe columns 36-39, 80, 81, the rest renumbered in order.
std::vector<std::pair<int, int>> expected_entries(const Deliverable& d) {
  std::vector<RowGroup> groups(std::begin(kToeForceRows), std::end(kToeForceRows));
  if (d.contact)
    groups.insert(groups.end(), std::begin(kToeContactRows), std::end(kToeContactRows));
  else
    groups.insert(groups.end(), std::begin(kToePointRows), std::end(kToePointRows));
  const int toe_rows = d.contact ? 49 : 51;
  const auto with_toe = entries_from_groups(groups, toe_rows, 93);
  if (d.toe) return with_toe;

  std::vector<int> row_of(toe_rows, -1), col_of(93, -1);
  for (int r = 0; r < d.n_out; ++r) row_of.at(wbm_test::toe_row(r)) = r;
  for (int c = 0; c < d.n_in; ++c) col_of.at(wbm_test::toe_col(c)) = c;
  std::vector<std::pair<int, int>> reduced;
  for (const auto& e : with_toe) {
    const int r = e.first, c = e.second;
    if (r == 18 || r == 19 || (c >= 36 && c <= 39) || c == 80 || c == 81) continue;
    reduced.emplace_back(row_of[r], col_of[c]);
  }
  return reduced;
}

TEST_P(Interface, PatternEntryForEntry) { EXPECT_EQ(lib().jac_entries(), expected_entries(d())); }

// The parameter set changes no record.
TEST_P(Interface, RecordsEqualWithinShape) {
  const Deliverable* first = nullptr;
  for (const auto& o : wbm_test::deliverables())
    if (o.toe == d().toe && o.contact == d().contact) {
      first = &o;
      break;
    }
  const Library& ref = wbm_test::library(*first);
  EXPECT_EQ(record_ints(lib().jac_F.sparsity_out(0)), record_ints(ref.jac_F.sparsity_out(0)));
  EXPECT_EQ(record_ints(lib().F.sparsity_in(0)), record_ints(ref.F.sparsity_in(0)));
  EXPECT_EQ(record_ints(lib().F.sparsity_out(0)), record_ints(ref.F.sparsity_out(0)));
}

// ---------------------------------------------------------------------------
// Evaluation frame: null conventions of F and jac_F

// jac_F never reads its second input ("out_o0"): null or garbage behind it
// gives the same Jacobian.
TEST_P(Interface, SecondJacobianInputIsNeverRead) {
  const std::vector<double> x = test_state(d());
  const std::vector<double> nan_garbage(d().n_out, std::numeric_limits<double>::quiet_NaN());
  const std::vector<double> big_garbage(d().n_out, -1e300);
  std::vector<double> base(d().nnz);
  ASSERT_EQ(call(lib().jac_F, x.data(), base.data(), nullptr), 0);
  for (const double* arg1 : {nan_garbage.data(), big_garbage.data(), x.data()}) {
    std::vector<double> out(d().nnz);
    EXPECT_EQ(call(lib().jac_F, x.data(), out.data(), arg1), 0);
    EXPECT_TRUE(same_bits(out, base));
  }
}

class InterfaceFrame : public ::testing::TestWithParam<std::tuple<Deliverable, bool>> {
 protected:
  const Deliverable& d() const { return std::get<0>(GetParam()); }
  bool jac() const { return std::get<1>(GetParam()); }
  const Library::Family& f() const {
    const Library& l = wbm_test::library(d());
    return jac() ? l.jac_F : l.F;
  }
  size_t len() const { return out_len(d(), jac()); }
  std::vector<double> eval(const double* x, const double* arg1 = nullptr, Int* iw = nullptr,
                           double* w = nullptr, int mem = 0) const {
    std::vector<double> out(len());
    EXPECT_EQ(call(f(), x, out.data(), arg1, iw, w, mem), 0);
    return out;
  }
};

// A null output pointer stores nothing but the call still runs and returns 0.
TEST_P(InterfaceFrame, NullOutputPointer) {
  const std::vector<double> x = test_state(d());
  EXPECT_EQ(call(f(), x.data(), nullptr), 0);
  EXPECT_EQ(call(f(), nullptr, nullptr), 0);
}

// Every output position is written, nothing before or after the output
// array, and neither the input nor the argument arrays change.
TEST_P(InterfaceFrame, WritesExactlyTheOutputArray) {
  constexpr uint64_t canary_bits = 0x7ff4dead5eedbeefULL;
  double canary;
  std::memcpy(&canary, &canary_bits, sizeof canary);
  constexpr size_t guard = 8;
  std::vector<double> buf(len() + 2 * guard, canary);

  const std::vector<double> x = test_state(d());
  std::vector<double> x_copy = x;
  const double* arg[2] = {x_copy.data(), nullptr};
  double* res[1] = {buf.data() + guard};
  EXPECT_EQ(f().eval(arg, res, nullptr, nullptr, 0), 0);

  auto is_canary = [&](double v) { return std::memcmp(&v, &canary_bits, sizeof v) == 0; };
  for (size_t i = 0; i < guard; ++i) {
    EXPECT_TRUE(is_canary(buf[i])) << "written before the array at -" << guard - i;
    EXPECT_TRUE(is_canary(buf[guard + len() + i])) << "written past the end at +" << i;
  }
  for (size_t i = 0; i < len(); ++i) EXPECT_FALSE(is_canary(buf[guard + i])) << "element " << i << " not written";
  EXPECT_TRUE(same_bits(x_copy, x)) << "input array changed";
  EXPECT_EQ(arg[0], x_copy.data());
  EXPECT_EQ(arg[1], nullptr);
  EXPECT_EQ(res[0], buf.data() + guard);
}

// The work arrays and the memory slot are ignored: null or not, any slot,
// bit-identical results, and the work arrays are left alone.
TEST_P(InterfaceFrame, WorkArraysAndMemorySlotAreIgnored) {
  const std::vector<double> x = test_state(d());
  const std::vector<double> base = eval(x.data());
  Int iw[4] = {-5, -5, -5, -5};
  double w[4] = {-5.0, -5.0, -5.0, -5.0};
  struct Case {
    bool iw, w;
    int mem;
  } cases[] = {{false, false, 7}, {false, false, -1}, {true, true, 0}, {true, false, 7}, {false, true, -1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("iw ") + (c.iw ? "set" : "null") + ", w " + (c.w ? "set" : "null") +
                 ", mem " + std::to_string(c.mem));
    EXPECT_TRUE(same_bits(eval(x.data(), nullptr, c.iw ? iw : nullptr, c.w ? w : nullptr, c.mem), base));
  }
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(iw[i], -5);
    EXPECT_EQ(w[i], -5.0);
  }
}

#if defined(__x86_64__) && defined(__linux__)
// Records the accesses to an array that is protected against them (against
// writes, or against every access): each access faults, the handler notes
// the element it touches and lifts the protection, the access runs as one
// single step (the trap flag) and the protection returns. A fault anywhere
// else goes to the handler that was there before.
class AccessRecorder {
 public:
  AccessRecorder(size_t doubles, int protection)
      : bytes_(((doubles * sizeof(double) + page() - 1) / page()) * page()), protection_(protection) {
    void* p = mmap(nullptr, bytes_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    base_ = p == MAP_FAILED ? nullptr : static_cast<char*>(p);
    accesses_.reserve(4 * doubles + 16);  // the handler must not allocate
  }
  ~AccessRecorder() {
    if (base_) munmap(base_, bytes_);
  }
  AccessRecorder(const AccessRecorder&) = delete;
  AccessRecorder& operator=(const AccessRecorder&) = delete;
  double* array() const { return reinterpret_cast<double*>(base_); }

  // Runs call with the array protected; the element index of each access,
  // in order (at most the reserved number).
  template <class Call>
  std::vector<long> record(Call call) {
    accesses_.clear();
    {
      const Armed armed(*this);
      call();
    }
    return accesses_;
  }

 private:
  static constexpr greg_t kTrapFlag = 0x100;
  static size_t page() { return static_cast<size_t>(sysconf(_SC_PAGESIZE)); }

  // Handlers and protection for the lifetime of one recording.
  struct Armed {
    explicit Armed(AccessRecorder& r) : r(r) {
      active_.store(&r);
      struct sigaction on_fault {}, on_step {};
      on_fault.sa_sigaction = fault;
      on_fault.sa_flags = SA_SIGINFO;
      on_step.sa_sigaction = stepped;
      on_step.sa_flags = SA_SIGINFO;
      sigaction(SIGSEGV, &on_fault, &r.old_fault_);
      sigaction(SIGTRAP, &on_step, &r.old_step_);
      mprotect(r.base_, r.bytes_, r.protection_);
    }
    ~Armed() {
      mprotect(r.base_, r.bytes_, PROT_READ | PROT_WRITE);
      sigaction(SIGSEGV, &r.old_fault_, nullptr);
      sigaction(SIGTRAP, &r.old_step_, nullptr);
      active_.store(nullptr);
    }
    AccessRecorder& r;
  };

  static void fault(int, siginfo_t* info, void* context) {
    AccessRecorder* r = active_.load();
    char* at = static_cast<char*>(info->si_addr);
    if (!r || at < r->base_ || at >= r->base_ + r->bytes_) {
      // Not an access of ours: the faulting instruction runs again under
      // the previous handler.
      static const char message[] = "fault outside the recorded array\n";
      [[maybe_unused]] const ssize_t written = write(2, message, sizeof message - 1);
      if (r) sigaction(SIGSEGV, &r->old_fault_, nullptr);
      else signal(SIGSEGV, SIG_DFL);
      return;
    }
    if (r->accesses_.size() < r->accesses_.capacity())
      r->accesses_.push_back((at - r->base_) / static_cast<long>(sizeof(double)));
    mprotect(r->base_, r->bytes_, PROT_READ | PROT_WRITE);
    static_cast<ucontext_t*>(context)->uc_mcontext.gregs[REG_EFL] |= kTrapFlag;
  }
  static void stepped(int, siginfo_t*, void* context) {
    static_cast<ucontext_t*>(context)->uc_mcontext.gregs[REG_EFL] &= ~kTrapFlag;
    if (AccessRecorder* r = active_.load()) mprotect(r->base_, r->bytes_, r->protection_);
  }

  static inline std::atomic<AccessRecorder*> active_{nullptr};
  static_assert(std::atomic<AccessRecorder*>::is_always_lock_free);
  size_t bytes_;
  int protection_;
  char* base_ = nullptr;
  std::vector<long> accesses_;
  struct sigaction old_fault_ {}, old_step_ {};
};

std::vector<long> ascending(long n) {
  std::vector<long> v(static_cast<size_t>(n));
  std::iota(v.begin(), v.end(), 0L);
  return v;
}
#endif

// The outputs are stored one by one in ascending index order, each once.
TEST_P(InterfaceFrame, StoresInAscendingIndexOrder) {
#if defined(__x86_64__) && defined(__linux__)
  AccessRecorder recorder(len(), PROT_READ);
  ASSERT_NE(recorder.array(), nullptr);
  const std::vector<double> x = test_state(d());
  const std::vector<long> stores = recorder.record([&] { EXPECT_EQ(call(f(), x.data(), recorder.array()), 0); });
  EXPECT_EQ(stores, ascending(static_cast<long>(len())));
  EXPECT_TRUE(same_bits(std::vector<double>(recorder.array(), recorder.array() + len()), eval(x.data())));
#else
  GTEST_SKIP() << "single-stepping the stores needs x86-64 Linux";
#endif
}

// Each element of "i0" is read once: F reads every one, jac_F every one but
// the value of pelvis_z in the point layout, on which no entry depends.
TEST_P(InterfaceFrame, ReadsEachInputElementOnce) {
#if defined(__x86_64__) && defined(__linux__)
  constexpr long kPelvisZValue = 2 * wbm::pelvis_z;  // its value column, the same in both structures
  AccessRecorder recorder(d().n_in, PROT_NONE);
  ASSERT_NE(recorder.array(), nullptr);
  const std::vector<double> x = test_state(d());
  std::copy(x.begin(), x.end(), recorder.array());
  std::vector<double> out(len());
  std::vector<long> reads = recorder.record([&] { EXPECT_EQ(call(f(), recorder.array(), out.data()), 0); });
  std::sort(reads.begin(), reads.end());
  std::vector<long> expected = ascending(d().n_in);
  if (jac() && !d().contact) expected.erase(expected.begin() + kPelvisZValue);
  EXPECT_EQ(reads, expected);
  EXPECT_TRUE(same_bits(out, eval(x.data())));
#else
  GTEST_SKIP() << "single-stepping the reads needs x86-64 Linux";
#endif
}

// A null input pointer is exactly the all-zero input.
TEST_P(InterfaceFrame, NullInputEqualsAllZeroInput) {
  const std::vector<double> zeros(d().n_in, 0.0);
  EXPECT_TRUE(same_bits(eval(nullptr), eval(zeros.data())));
}

std::string frame_name(const ::testing::TestParamInfo<std::tuple<Deliverable, bool>>& info) {
  return std::string(std::get<0>(info.param).name) + (std::get<1>(info.param) ? "_jac_F" : "_F");
}

std::string deliverable_name(const ::testing::TestParamInfo<Deliverable>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(All, Interface, ::testing::ValuesIn(wbm_test::deliverables()), deliverable_name);
INSTANTIATE_TEST_SUITE_P(All, InterfaceFrame,
                         ::testing::Combine(::testing::ValuesIn(wbm_test::deliverables()), ::testing::Bool()),
                         frame_name);

// ---------------------------------------------------------------------------
// Scalar routines

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Exact result, sign of zero included; NaN expected means any NaN.
::testing::AssertionResult exactly(double got, double want) {
  if (std::isnan(want) ? std::isnan(got)
                       : (got == want && std::signbit(got) == std::signbit(want)))
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "got " << got << (std::signbit(got) ? " (sign set)" : "") << ", want "
                                       << want << (std::signbit(want) ? " (sign set)" : "");
}

// x when x < y, otherwise y: ties and NaN in either operand give y.
TEST(InterfaceScalarOps, MinimumKeepsSecondOperandOnTiesAndNaN) {
  struct {
    double x, y, want;
  } cases[] = {
      {1.0, 2.0, 1.0},   {2.0, 1.0, 1.0},    {2.0, 2.0, 2.0},    {-0.0, 0.0, 0.0},
      {0.0, -0.0, -0.0}, {kNaN, 1.0, 1.0},   {1.0, kNaN, kNaN},  {kNaN, kNaN, kNaN},
      {-kInf, 0.0, -kInf}, {kNaN, -0.0, -0.0}, {-1.0, -0.0, -1.0}, {kInf, kInf, kInf},
  };
  for (const auto& c : cases)
    EXPECT_TRUE(exactly(scalar_min(c.x, c.y), c.want)) << "scalar_min(" << c.x << ", " << c.y << ")";
}

// One rounded multiplication: no fused or extended-precision shortcuts.
TEST(InterfaceScalarOps, SquareIsOneRoundedProduct) {
  volatile double third = 1.0 / 3.0;
  const double third_sq = third * third;
  struct {
    double x, want;
  } cases[] = {
      {-0.0, 0.0}, {0.0, 0.0}, {-3.0, 9.0}, {kNaN, kNaN}, {-kInf, kInf}, {1e200, kInf}, {1e-200, 0.0},
      {1.0 / 3.0, third_sq},
  };
  for (const auto& c : cases) EXPECT_TRUE(exactly(scalar_square(c.x), c.want)) << "scalar_square(" << c.x << ")";
}

}  // namespace
