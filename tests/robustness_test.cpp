// Robustness of F and jac_F in every library: calls from a thread with a
// small stack, many threads over all ten libraries at once, special and
// extreme input values, and arrays that border on inaccessible pages.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "host.hpp"

namespace {

using wbm_test::Deliverable;
using wbm_test::Library;
using Vec = std::vector<double>;

// ---------------------------------------------------------------------------
// Common helpers.

// The two evaluation functions of a library, so that every check runs for
// both the same way.
struct Function {
  const char* name;
  Library::Family Library::*family;
  int Deliverable::*length;  // number of output doubles
};
const Function kFunctions[] = {{"F", &Library::F, &Deliverable::n_out},
                               {"jac_F", &Library::jac_F, &Deliverable::nnz}};

int out_length(const Library& lib, const Function& f) { return lib.info->*f.length; }

int call(const Library& lib, const Function& f, const double* x, double* out) {
  const double* arg[2] = {x, nullptr};
  double* res[1] = {out};
  return (lib.*f.family).eval(arg, res, nullptr, nullptr, 0);
}

Vec evaluate(const Library& lib, const Function& f, const Vec& x) {
  Vec out(out_length(lib, f));
  call(lib, f, x.data(), out.data());
  return out;
}

// Output row of each output double: element k of o0 is row k, entry k of
// jac lies in the row its pattern gives.
std::vector<int> output_rows(const Library& lib, const Function& f) {
  std::vector<int> rows;
  if (f.family == &Library::F) {
    for (int r = 0; r < lib.info->n_out; ++r) rows.push_back(r);
  } else {
    for (const auto& e : lib.jac_entries()) rows.push_back(e.first);
  }
  return rows;
}

bool same_bits(const double* a, const double* b, size_t n) { return std::memcmp(a, b, n * sizeof(double)) == 0; }
bool same_bits(const Vec& a, const Vec& b) { return a.size() == b.size() && same_bits(a.data(), b.data(), a.size()); }

// A finite state: angles and pelvis offsets within +-0.4, speeds and
// accelerations within +-2. A pelvis height of 0.85 to 0.95 m puts the feet
// in the ground, 1.4 to 1.6 m lifts them clear of it.
Vec random_state(const Deliverable& d, std::uint64_t seed, bool grounded) {
  std::mt19937_64 gen(seed);
  auto uniform = [&](double lo, double hi) { return lo + (hi - lo) * ((gen() >> 11) * 0x1.0p-53); };
  const int n = d.toe ? 31 : 29;
  Vec x(d.n_in);
  for (int k = 0; k < n; ++k) {
    x[2 * k] = uniform(-0.4, 0.4);
    x[2 * k + 1] = uniform(-2.0, 2.0);
    x[2 * n + k] = uniform(-2.0, 2.0);
  }
  x[8] = grounded ? uniform(0.85, 0.95) : uniform(1.4, 1.6);  // pelvis_y
  return x;
}

std::string report(const std::vector<std::string>& faults) {
  std::ostringstream os;
  os << faults.size() << " faults";
  for (size_t i = 0; i < faults.size() && i < 10; ++i) os << "\n  " << faults[i];
  return os.str();
}

std::string deliverable_name(const ::testing::TestParamInfo<Deliverable>& info) { return info.param.name; }

// n output doubles between two bands of a sentinel bit pattern (a
// signalling NaN, which no arithmetic produces), so that a store on either
// side of the array, or a position left unwritten, shows.
class Guarded {
 public:
  static constexpr size_t kGuard = 16;
  static constexpr std::uint64_t kSentinel = 0x7ff4dead5eedbeefULL;

  explicit Guarded(size_t n) : n_(n), buf_(n + 2 * kGuard) { reset(); }
  void reset() {
    for (double& v : buf_) std::memcpy(&v, &kSentinel, sizeof v);
  }
  double* data() { return buf_.data() + kGuard; }
  const double* data() const { return buf_.data() + kGuard; }
  Vec values() const { return Vec(data(), data() + n_); }

  // Empty when the guards are intact and every position was written.
  std::string fault() const {
    for (size_t i = 0; i < kGuard; ++i) {
      if (!sentinel(buf_[i])) return "stored " + std::to_string(kGuard - i) + " before the array";
      if (!sentinel(buf_[kGuard + n_ + i])) return "stored " + std::to_string(i) + " past the end";
    }
    for (size_t i = 0; i < n_; ++i)
      if (sentinel(data()[i])) return "position " + std::to_string(i) + " not written";
    return "";
  }

 private:
  static bool sentinel(double v) { return std::memcmp(&v, &kSentinel, sizeof v) == 0; }
  size_t n_;
  Vec buf_;
};

// n elements of T placed against an inaccessible page: the array ends
// exactly where the page starts (Edge::end) or begins exactly where it ends
// (Edge::start). Any access beyond the array then faults.
enum class Edge { start, end };

template <class T>
class PageEdgeArray {
 public:
  PageEdgeArray(size_t n, Edge edge) : page_(static_cast<size_t>(sysconf(_SC_PAGESIZE))) {
    const size_t bytes = n * sizeof(T);
    span_ = (bytes + page_ - 1) / page_ * page_;
    void* p = mmap(nullptr, span_ + 2 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::runtime_error("mmap failed");
    base_ = static_cast<char*>(p);
    if (mprotect(base_, page_, PROT_NONE) != 0 || mprotect(base_ + page_ + span_, page_, PROT_NONE) != 0)
      throw std::runtime_error("mprotect failed");
    data_ = reinterpret_cast<T*>(edge == Edge::start ? base_ + page_ : base_ + page_ + span_ - bytes);
  }
  ~PageEdgeArray() { munmap(base_, span_ + 2 * page_); }
  PageEdgeArray(const PageEdgeArray&) = delete;
  PageEdgeArray& operator=(const PageEdgeArray&) = delete;

  T* data() { return data_; }
  void make_read_only() {
    if (mprotect(base_ + page_, span_, PROT_READ) != 0) throw std::runtime_error("mprotect failed");
  }

 private:
  size_t page_, span_ = 0;
  char* base_ = nullptr;
  T* data_ = nullptr;
};

// ---------------------------------------------------------------------------
// A thread with a 256 KiB stack evaluates both functions of every library
// exactly as the main thread does: every temporary lives in the call's own
// frame, so the frame has to fit.

void* run_function(void* fn) {
  (*static_cast<std::function<void()>*>(fn))();
  return nullptr;
}

TEST(RobustnessSmallStack, BothFunctionsOfEveryLibraryIn256KiB) {
  struct Job {
    const Library* lib;
    const Function* f;
    Vec x, want, got;
  };
  std::vector<Job> jobs;
  std::uint64_t seed = 1;
  for (const Deliverable& d : wbm_test::deliverables())
    for (const Function& f : kFunctions)
      for (bool grounded : {true, false}) {
        const Library& lib = wbm_test::library(d);
        Vec x = random_state(d, seed++, grounded);
        Vec want = evaluate(lib, f, x);
        jobs.push_back({&lib, &f, x, want, Vec(want.size(), 0.0)});
      }

  std::function<void()> work = [&jobs] {
    for (Job& j : jobs) call(*j.lib, *j.f, j.x.data(), j.got.data());
  };
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, 262144), 0);
  pthread_t thread;
  ASSERT_EQ(pthread_create(&thread, &attr, run_function, &work), 0);
  ASSERT_EQ(pthread_join(thread, nullptr), 0);
  pthread_attr_destroy(&attr);

  for (const Job& j : jobs)
    EXPECT_TRUE(same_bits(j.got, j.want)) << j.lib->info->name << " " << j.f->name;
}

// ---------------------------------------------------------------------------
// Eight threads evaluate F and jac_F of all ten loaded libraries at once,
// each at its own states in and out of ground contact; every result is
// bit-identical to the one computed serially before, and no call stores
// outside its own output array.

TEST(RobustnessConcurrency, EightThreadsOverAllTenLibraries) {
  constexpr int kThreads = 8;
  constexpr int kCallsPerFunction = 10000;  // per thread, of F and of jac_F each
  constexpr int kStatesPerLibrary = 4;
  // Calls come in runs of one library, cycling through its states: switching
  // library on every call makes eight threads stream all ten libraries'
  // code (some 20 MB) through the shared cache and slows the test several
  // times over. Threads 2m and 2m + 1 run the same library at the same time,
  // the four pairs different ones.
  constexpr int kRun = 25;

  struct Job {
    Vec x, want_F, want_jac;
  };
  const auto& all = wbm_test::deliverables();
  const int n_lib = static_cast<int>(all.size());
  // Resolved before the threads start: the loader's lock must not order their calls.
  std::vector<const Library*> libs;
  for (const Deliverable& d : all) libs.push_back(&wbm_test::library(d));
  // jobs[t][l][s]: state s of library l for thread t, with its serial results.
  std::vector<std::vector<std::vector<Job>>> jobs(kThreads, std::vector<std::vector<Job>>(n_lib));
  std::uint64_t seed = 1000;
  for (int t = 0; t < kThreads; ++t)
    for (int l = 0; l < n_lib; ++l)
      for (int s = 0; s < kStatesPerLibrary; ++s) {
        Vec x = random_state(all[l], seed++, s % 2 == 0);
        Vec want_F = evaluate(*libs[l], kFunctions[0], x);
        Vec want_jac = evaluate(*libs[l], kFunctions[1], x);
        jobs[t][l].push_back({std::move(x), std::move(want_F), std::move(want_jac)});
      }

  std::vector<int> mismatches(kThreads, 0), stray(kThreads, 0), nonzero_status(kThreads, 0);
  std::atomic<int> waiting{kThreads};
  auto worker = [&](int t) {
    // Own guarded output arrays, one pair per library.
    std::vector<Guarded> o0, jac;
    for (const Deliverable& d : all) {
      o0.emplace_back(d.n_out);
      jac.emplace_back(d.nnz);
    }
    waiting.fetch_sub(1);
    while (waiting.load() > 0) std::this_thread::yield();  // start together
    for (int i = 0; i < kCallsPerFunction; ++i) {
      const int l = (i / kRun + t / 2) % n_lib;
      const Job& j = jobs[t][l][i % kStatesPerLibrary];
      Guarded& o = o0[l];
      Guarded& g = jac[l];
      o.reset();
      g.reset();
      nonzero_status[t] += call(*libs[l], kFunctions[0], j.x.data(), o.data()) != 0;
      nonzero_status[t] += call(*libs[l], kFunctions[1], j.x.data(), g.data()) != 0;
      mismatches[t] += !same_bits(o.data(), j.want_F.data(), j.want_F.size());
      mismatches[t] += !same_bits(g.data(), j.want_jac.data(), j.want_jac.size());
      stray[t] += !o.fault().empty();
      stray[t] += !g.fault().empty();
    }
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) threads.emplace_back(worker, t);
  for (auto& th : threads) th.join();

  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(mismatches[t], 0) << "thread " << t << ": results that differ from the serial ones";
    EXPECT_EQ(stray[t], 0) << "thread " << t << ": stores outside the output array";
    EXPECT_EQ(nonzero_status[t], 0) << "thread " << t;
  }
}

// ---------------------------------------------------------------------------
// Special and extreme input values at a finite state with the feet in the
// ground, one slot at a time and in every slot at once. Each call returns 0
// and stores exactly its output array. A value in a slot cannot change, bit
// for bit, any output whose formula does not use that slot, nor any
// Jacobian entry in the row of such an output. Denormals and -0.0 keep every
// result finite, and -0.0 gives the values of +0.0.

struct Special {
  const char* name;
  double value;
  bool tame;  // a finite state stays finite: every result must be finite
};
const Special kSpecials[] = {
    {"NaN", std::numeric_limits<double>::quiet_NaN(), false},
    {"+inf", std::numeric_limits<double>::infinity(), false},
    {"-inf", -std::numeric_limits<double>::infinity(), false},
    {"1e300", 1e300, false},
    {"-1e300", -1e300, false},
    {"4.9e-324", 4.9e-324, true},
    {"1e-310", 1e-310, true},
    {"-0.0", -0.0, true},
};

bool all_finite(const Vec& v) {
  for (double e : v)
    if (!std::isfinite(e)) return false;
  return true;
}

// Equal as numbers, a zero of either sign equal to the other.
bool equal_values(const Vec& a, const Vec& b) {
  for (size_t k = 0; k < a.size(); ++k)
    if (!(a[k] == b[k])) return false;
  return true;
}

class RobustnessBadInput : public ::testing::TestWithParam<Deliverable> {};

TEST_P(RobustnessBadInput, SpecialValueInOneSlot) {
  const Deliverable& d = GetParam();
  const Library& lib = wbm_test::library(d);
  const Vec base = random_state(d, 42, true);
  // depends[c][r]: the stored pattern says output r uses input c.
  std::vector<std::vector<char>> depends(d.n_in, std::vector<char>(d.n_out, 0));
  for (const auto& [r, c] : lib.jac_entries()) depends[c][r] = 1;

  for (const Function& f : kFunctions) {
    SCOPED_TRACE(f.name);
    const Vec want = evaluate(lib, f, base);
    ASSERT_TRUE(all_finite(want));
    const std::vector<int> rows = output_rows(lib, f);
    Guarded out(want.size());
    std::vector<std::string> faults;
    for (int c = 0; c < d.n_in; ++c) {
      Vec x = base;
      x[c] = 0.0;
      const Vec at_zero = evaluate(lib, f, x);
      for (const Special& s : kSpecials) {
        const std::string where = "slot " + std::to_string(c) + " = " + s.name + ": ";
        x[c] = s.value;
        out.reset();
        if (call(lib, f, x.data(), out.data()) != 0) faults.push_back(where + "nonzero status");
        const std::string fault = out.fault();
        if (!fault.empty()) faults.push_back(where + fault);
        const Vec got = out.values();
        for (size_t k = 0; k < got.size(); ++k)
          if (!depends[c][rows[k]] && !same_bits(&got[k], &want[k], 1))
            faults.push_back(where + "position " + std::to_string(k) + " (row " + std::to_string(rows[k]) +
                             ", free of the slot) changed to " + std::to_string(got[k]));
        if (s.tame && !all_finite(got)) faults.push_back(where + "non-finite result");
        if (std::signbit(s.value) && s.value == 0.0 && !equal_values(got, at_zero))
          faults.push_back(where + "differs from +0.0 in that slot");
      }
    }
    EXPECT_TRUE(faults.empty()) << report(faults);
  }
}

TEST_P(RobustnessBadInput, SameValueInEverySlot) {
  const Deliverable& d = GetParam();
  const Library& lib = wbm_test::library(d);
  for (const Function& f : kFunctions) {
    const Vec at_zero = evaluate(lib, f, Vec(d.n_in, 0.0));
    Guarded out(at_zero.size());
    for (const Special& s : kSpecials) {
      SCOPED_TRACE(std::string(f.name) + ", every slot " + s.name);
      out.reset();
      EXPECT_EQ(call(lib, f, Vec(d.n_in, s.value).data(), out.data()), 0);
      EXPECT_EQ(out.fault(), "");
      if (s.tame) {
        EXPECT_TRUE(all_finite(out.values()));
      }
      if (std::signbit(s.value) && s.value == 0.0) {
        EXPECT_TRUE(equal_values(out.values(), at_zero));
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(All, RobustnessBadInput, ::testing::ValuesIn(wbm_test::deliverables()), deliverable_name);

// ---------------------------------------------------------------------------
// Arrays against inaccessible pages: the input array and the argument and
// result pointer arrays read-only, the output array writable, each right
// at the edge of a page that faults on any access. The evaluation touches
// none of them beyond their ends and gives the results of ordinary arrays.
// Only entry 0 of arg and res is ever read (jac_F never reads its second
// input), so one-entry pointer arrays are used for both functions.

class RobustnessPageEdge : public ::testing::TestWithParam<std::tuple<Deliverable, Edge>> {};

TEST_P(RobustnessPageEdge, ArraysAtThePageEdge) {
  const auto& [d, edge] = GetParam();
  const Library& lib = wbm_test::library(d);
  const Vec x = random_state(d, 7, true);
  for (const Function& f : kFunctions) {
    SCOPED_TRACE(f.name);
    const Vec want = evaluate(lib, f, x);

    PageEdgeArray<double> i0(x.size(), edge);
    std::memcpy(i0.data(), x.data(), x.size() * sizeof(double));
    i0.make_read_only();
    PageEdgeArray<double> out(want.size(), edge);
    PageEdgeArray<const double*> arg(1, edge);
    arg.data()[0] = i0.data();
    arg.make_read_only();
    PageEdgeArray<double*> res(1, edge);
    res.data()[0] = out.data();
    res.make_read_only();

    EXPECT_EQ((lib.*f.family).eval(arg.data(), res.data(), nullptr, nullptr, 0), 0);
    EXPECT_TRUE(same_bits(out.data(), want.data(), want.size()));
  }
}

std::string page_edge_name(const ::testing::TestParamInfo<std::tuple<Deliverable, Edge>>& info) {
  return std::string(std::get<0>(info.param).name) +
         (std::get<1>(info.param) == Edge::end ? "_ending_at_page" : "_starting_at_page");
}

INSTANTIATE_TEST_SUITE_P(All, RobustnessPageEdge,
                         ::testing::Combine(::testing::ValuesIn(wbm_test::deliverables()),
                                            ::testing::Values(Edge::end, Edge::start)),
                         page_edge_name);

}  // namespace
