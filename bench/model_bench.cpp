// Speed of F and jac_F of every library, called through dlopen as a host
// calls them, beside the baselines a user would otherwise have: the plain
// double model (same formulas, no generator) and a central-difference
// Jacobian from F. Prints the ratios of medians of this one run.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "host.hpp"
#include "model/model.hpp"

namespace {

using wbm_test::Deliverable;
using wbm_test::Library;

wbm::Configuration configuration_of(const Deliverable& d) {
  const wbm::SetId set = d.set == wbm_test::ParamSet::p1    ? wbm::SetId::parameter_set_1
                         : d.set == wbm_test::ParamSet::p1b ? wbm::SetId::parameter_set_1b
                                                            : wbm::SetId::parameter_set_2;
  return {d.toe ? wbm::Structure::with_toe_joints : wbm::Structure::without_toe_joints,
          d.contact ? wbm::Layout::contact_layout : wbm::Layout::body_point_layout, set};
}

// A standing state with the feet loaded, small angles, speeds and accelerations.
std::vector<double> standing_state(const Deliverable& d) {
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> u(-0.2, 0.2);
  std::vector<double> x(d.n_in);
  for (double& v : x) v = u(rng);
  x[6] = 0.0;
  x[8] = 0.93;
  x[10] = 0.0;
  return x;
}

// One exported evaluation, F or jac_F, called as a host calls it.
void bench_export(benchmark::State& state, const Deliverable* d, bool jacobian) {
  const Library& lib = wbm_test::library(*d);
  const Library::Family& f = jacobian ? lib.jac_F : lib.F;
  const std::vector<double> x = standing_state(*d);
  std::vector<double> y(jacobian ? d->nnz : d->n_out);
  const double* arg[2] = {x.data(), nullptr};
  double* res[1] = {y.data()};
  for (auto _ : state) {
    f.eval(arg, res, nullptr, nullptr, 0);
    benchmark::DoNotOptimize(y.data());
    benchmark::ClobberMemory();
  }
}

void bench_F(benchmark::State& state, const Deliverable* d) { bench_export(state, d, false); }
void bench_jac_F(benchmark::State& state, const Deliverable* d) { bench_export(state, d, true); }

void bench_plain_double(benchmark::State& state, const Deliverable* d) {
  const wbm::Configuration cfg = configuration_of(*d);
  const std::vector<double> x = standing_state(*d);
  for (auto _ : state) {
    std::vector<double> y = wbm::evaluate(cfg, x);
    benchmark::DoNotOptimize(y.data());
  }
}

// The Jacobian a user would build from F alone: 2 x n_in calls, each column's
// quotients written into the stored pattern.
void bench_central_difference(benchmark::State& state, const Deliverable* d) {
  const Library& lib = wbm_test::library(*d);
  const wbm_test::Pattern p = wbm_test::read_pattern(lib.jac_F.sparsity_out(0));
  std::vector<double> x = standing_state(*d);
  std::vector<double> plus(d->n_out), minus(d->n_out), jac(d->nnz);
  const double* arg[1] = {x.data()};
  double* res_plus[1] = {plus.data()};
  double* res_minus[1] = {minus.data()};
  for (auto _ : state) {
    for (int c = 0; c < d->n_in; ++c) {
      const double h = 1e-6 * std::max(1.0, std::fabs(x[c]));
      const double keep = x[c];
      x[c] = keep + h;
      lib.F.eval(arg, res_plus, nullptr, nullptr, 0);
      x[c] = keep - h;
      lib.F.eval(arg, res_minus, nullptr, nullptr, 0);
      x[c] = keep;
      for (long long k = p.col_start[c]; k < p.col_start[c + 1]; ++k)
        jac[k] = (plus[p.row_index[k]] - minus[p.row_index[k]]) / (2 * h);
    }
    benchmark::DoNotOptimize(jac.data());
    benchmark::ClobberMemory();
  }
}

// Collects the medians of the repetitions while printing as usual.
class AggregateCollector : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> median_ns, min_ns;

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.run_type != Run::RT_Aggregate) continue;
      if (r.aggregate_name == "median") median_ns[r.run_name.function_name] = r.GetAdjustedRealTime();
      if (r.aggregate_name == "min") min_ns[r.run_name.function_name] = r.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  while (!s.empty() && s.back() == '\n') s.pop_back();
  for (char& ch : s)
    if (ch == '\n') ch = ';';
  return s;
}

// Frame size of the first function of a stack-usage report ("file:line:col:name<TAB>bytes<TAB>kind").
std::string frame_bytes(const std::string& report) {
  std::ifstream in(report);
  std::string location, bytes;
  if (!std::getline(in, location, '\t') || !std::getline(in, bytes, '\t')) return "n/a";
  return bytes;
}

long long file_size(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

}  // namespace

int main(int argc, char** argv) {
  for (const Deliverable& d : wbm_test::deliverables()) {
    // The minimum of the repetitions is reported beside the median: on a
    // shared machine it shows the cost without interference.
    using Bench = void (*)(benchmark::State&, const Deliverable*);
    const std::pair<const char*, Bench> runs[] = {{"F", bench_F},
                                                  {"jac_F", bench_jac_F},
                                                  {"plain_double_model", bench_plain_double},
                                                  {"central_difference_jacobian", bench_central_difference}};
    for (const auto& [what, fn] : runs)
      benchmark::RegisterBenchmark((std::string(d.name) + "/" + what).c_str(), fn, &d)
          ->ComputeStatistics("min", [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); });
  }
  // Repetitions of all benchmarks run in random order, so a slow spell of
  // the shared machine falls on F, jac_F and the baselines alike and the
  // ratios of one run compare like with like. The machine's speed changes
  // within seconds, so a hundred short repetitions sample it more evenly
  // than a few long ones. The time is in plain seconds (a unit suffix is
  // refused by the library here).
  std::vector<char*> args(argv, argv + argc);
  std::string reps = "--benchmark_repetitions=100";
  std::string time = "--benchmark_min_time=0.03";
  std::string only = "--benchmark_report_aggregates_only=true";
  std::string interleave = "--benchmark_enable_random_interleaving=true";
  args.insert(args.begin() + 1, {reps.data(), time.data(), only.data(), interleave.data()});
  int n = static_cast<int>(args.size());
  benchmark::Initialize(&n, args.data());
  AggregateCollector reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);

  auto print_ratios = [&](const char* title, const std::map<std::string, double>& ns) {
    std::printf("\n%s (targets: jac_F/F <= 5, central difference/jac_F >= 35, plain double/F >= 1.5)\n", title);
    std::printf("%-22s %9s %9s %9s %9s %8s %8s %9s\n", "library", "F ns", "jac_F ns", "double ns", "cd ns", "jac/F",
                "cd/jac", "double/F");
    for (const Deliverable& d : wbm_test::deliverables()) {
      const std::string n = d.name;
      auto get = [&](const char* what) {
        auto it = ns.find(n + "/" + what);
        return it == ns.end() ? NAN : it->second;
      };
      const double f = get("F"), j = get("jac_F"), p = get("plain_double_model"),
                   c = get("central_difference_jacobian");
      if (std::isnan(f) && std::isnan(j)) continue;
      std::printf("%-22s %9.0f %9.0f %9.0f %9.0f %8.2f %8.1f %9.2f\n", d.name, f, j, p, c, j / f, c / j, p / f);
    }
  };
  print_ratios("Ratios of medians", reporter.median_ns);
  print_ratios("Ratios of minimums", reporter.min_ns);

  std::printf("\nLibrary sizes and stack frames (bytes, from the compiler's stack-usage report):\n");
  for (const Deliverable& d : wbm_test::deliverables()) {
    const std::string n = d.name;
    const std::string objects = std::string(WBM_BUILD_DIR) + "/deliverables/CMakeFiles/" + n + ".dir/__/generated/" + n;
    std::printf("%-22s size %8lld  F_eval frame: %s  jac_F_eval frame: %s\n", d.name,
                file_size(wbm_test::library_path(n)), frame_bytes(objects + "/wbm_F_eval.c.su").c_str(),
                frame_bytes(objects + "/wbm_jac_F_eval.c.su").c_str());
  }
  std::printf("\nGenerated code (operations):\n");
  for (const Deliverable& d : wbm_test::deliverables())
    std::printf("%-22s %s\n", d.name, read_file(std::string(WBM_GENERATED_DIR) + "/" + d.name + "/wbm_stats.txt").c_str());
  return 0;
}
