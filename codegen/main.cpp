// Build-time generator: traces the model of one configuration into an
// expression graph, differentiates it column by column (and four columns at
// a time for the emitted code), and writes the straight-line C of F_eval and
// jac_F_eval and the stored patterns.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <stdexcept>
#include <string>

#include "codegen/emit.hpp"
#include "codegen/graph.hpp"
#include "codegen/names.hpp"
#include "codegen/proof_states.hpp"
#include "interface/sparsity_rule.hpp"
#include "jacobian/forward_mode.hpp"
#include "jacobian/identity_proof.hpp"
#include "model/model.hpp"

namespace {

using wbm::jacobian::Rules;
using wbm::trace::Expr;

template <class E>
E parse(const std::string& what, const std::string& value, const std::map<std::string, E>& names) {
  auto it = names.find(value);
  if (it == names.end()) throw std::invalid_argument("unknown " + what + ": " + value);
  return it->second;
}

void write_record(std::ostream& out, const char* name, const std::vector<long long>& values) {
  out << "static const casadi_int " << name << "[" << values.size() << "] = {";
  for (size_t i = 0; i < values.size(); ++i) out << (i % 16 == 0 ? "\n  " : " ") << values[i] << ",";
  out << "\n};\n\n";
}

std::string ratio_text(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.3g", v);
  return buf;
}

// Bound of the identity proof, relative to the row's largest plain entry at
// the state. The largest ratio seen over the ten configurations and all
// proof states is 8.0e-15 (rounding only); 1e-12 leaves a margin of over
// 100 for other model constants and libm, while a wrong term of an
// identity shows as a ratio of order one.
constexpr double kProofBound = 1e-12;

std::vector<long long> dense_column(long long n) {
  std::vector<long long> r = {n, 1, 0, n};
  for (long long i = 0; i < n; ++i) r.push_back(i);
  return r;
}

int run(int argc, char** argv) {
  std::map<std::string, std::string> opt;
  for (int i = 1; i + 1 < argc; i += 2) opt[argv[i]] = argv[i + 1];
  for (const char* key : {"--name", "--structure", "--layout", "--set", "--out"})
    if (!opt.count(key)) throw std::invalid_argument(std::string("missing ") + key);

  const wbm::Configuration cfg = {
      parse<wbm::Structure>("structure", opt["--structure"],
                            {{"with_toe_joints", wbm::Structure::with_toe_joints},
                             {"without_toe_joints", wbm::Structure::without_toe_joints}}),
      parse<wbm::Layout>("layout", opt["--layout"],
                         {{"contact_layout", wbm::Layout::contact_layout},
                          {"body_point_layout", wbm::Layout::body_point_layout}}),
      parse<wbm::SetId>("parameter set", opt["--set"],
                        {{"parameter_set_1", wbm::SetId::parameter_set_1},
                         {"parameter_set_1b", wbm::SetId::parameter_set_1b},
                         {"parameter_set_2", wbm::SetId::parameter_set_2}}),
  };
  const int n_in = wbm::n_inputs(cfg.structure);
  const int n_out = wbm::n_outputs(cfg);

  wbm::trace::reset_current_graph();
  wbm::trace::Graph& g = wbm::trace::current_graph();
  std::vector<Expr> i0;
  for (int i = 0; i < n_in; ++i) i0.push_back(Expr::node(g.input(i)));
  const std::vector<Expr> o0 = wbm::model_function<Expr>(cfg, i0);
  std::vector<wbm::codegen::Store> f_stores;
  for (const Expr& e : o0) f_stores.push_back({e.id()});
  const int forward_count = g.size();
  wbm::jacobian::attach_local_derivatives(g, forward_count);

  const wbm::SparsityPattern pattern = wbm::jacobian_pattern(cfg.structure, cfg.layout);
  if (pattern.n_row != n_out || pattern.n_col != n_in) throw std::logic_error("pattern size mismatch");
  // Scalar tangents of every column: the structural dependencies, checked
  // against the stored pattern, and the constant entries.
  std::vector<std::vector<int>> column_outputs(n_in), shortcut_outputs(n_in);
  std::vector<std::vector<bool>> reached(n_in);
  for (int c = 0; c < n_in; ++c) {
    const std::vector<int> tangent = wbm::jacobian::column_tangents(g, forward_count, c);
    const std::vector<int> reach = wbm::jacobian::column_tangents(g, forward_count, c, Rules::identities);
    for (int r = 0; r < n_out; ++r) {
      if (!g.is_zero(tangent[f_stores[r].id]) && !pattern.contains(r, c)) {
        throw std::logic_error("output " + std::to_string(r) + " depends on input " + std::to_string(c) +
                               " outside the stored pattern");
      }
      column_outputs[c].push_back(tangent[f_stores[r].id]);
      shortcut_outputs[c].push_back(reach[f_stores[r].id]);
    }
    reached[c].resize(forward_count);
    for (int i = 0; i < forward_count; ++i) reached[c][i] = !g.is_zero(reach[i]);
  }
  // The code computes the tangents of a group of columns side by side; an
  // entry whose scalar tangent is a constant is stored as that literal. An
  // entry takes the tangent formed with every identity of the model. Where
  // that reads inputs its output does not depend on (a non-finite value
  // there would reach the entry), it is rebuilt with those inputs zero,
  // which changes no derivative of such an output; where it still misses a
  // known constant, the entry takes the tangent formed only with the rules
  // that read no such input.
  std::vector<std::vector<wbm::codegen::Store>> column_stores(n_in);
  wbm::jacobian::InputReads reads(g);
  for (const wbm::jacobian::ColumnGroup& group : wbm::jacobian::group_columns(g, reached)) {
    const std::vector<int> shortest = wbm::jacobian::group_tangents(g, forward_count, group, Rules::identities);
    std::vector<int> strict;
    for (int lane = 0; lane < wbm::trace::kLanes; ++lane) {
      const int c = group[lane];
      if (c < 0) continue;
      for (long long k = pattern.col_start[c]; k < pattern.col_start[c + 1]; ++k) {
        const int r = static_cast<int>(pattern.row_index[k]);
        const int scalar = column_outputs[c][r];
        const bool constant = g.is_constant(scalar);
        auto agrees = [&](int vector) {
          const wbm::trace::Lane known = g.lanes(vector)[lane];
          return constant == (known.kind != wbm::trace::LaneKind::variable) &&
                 (!constant || known.value == g.node(scalar).value);
        };
        auto foreign_inputs = [&](int vector) {
          return wbm::trace::inputs_outside(reads(vector), g.depends(f_stores[r].id));
        };
        int vector = shortest[f_stores[r].id];
        if (const wbm::trace::Graph::InputSet foreign = foreign_inputs(vector); !wbm::trace::no_inputs(foreign))
          vector = wbm::jacobian::with_inputs_zeroed(g, vector, foreign, reads);
        if (!agrees(vector) || !wbm::trace::no_inputs(foreign_inputs(vector))) {
          if (strict.empty()) strict = wbm::jacobian::group_tangents(g, forward_count, group);
          vector = strict[f_stores[r].id];
          if (!agrees(vector))
            throw std::logic_error("lane tangent of entry " + std::to_string(k) + " disagrees with its column tangent");
        }
        // Non-finite inputs reach an entry only where both forms of its
        // column's own derivative read them.
        column_stores[c].push_back(
            constant ? wbm::codegen::Store{scalar}
                     : wbm::codegen::Store{vector, lane,
                                           wbm::trace::common_inputs(g.depends(scalar),
                                                                     g.depends(shortcut_outputs[c][r]))});
      }
    }
  }
  std::vector<wbm::codegen::Store> jac_stores;
  for (const auto& stores : column_stores) jac_stores.insert(jac_stores.end(), stores.begin(), stores.end());

  // Every stored entry against the plain chain rule, before anything is
  // written: a failed proof leaves no output that a later build could take
  // for up to date.
  wbm::jacobian::ProofNames names{opt["--name"], {}, {}};
  for (int r = 0; r < n_out; ++r) names.rows.push_back(wbm::codegen::output_name(cfg, r));
  for (int c = 0; c < n_in; ++c) names.columns.push_back(wbm::codegen::input_name(cfg.structure, c));
  std::vector<int> outputs;
  for (const wbm::codegen::Store& s : f_stores) outputs.push_back(s.id);
  const std::vector<wbm::jacobian::ProofState> states = wbm::codegen::proof_states(cfg);
  const wbm::jacobian::ProofResult proof = wbm::jacobian::prove_identities(
      g, forward_count, outputs, jac_stores, pattern, states, names, kProofBound);
  // The order of computing (the stores themselves go in ascending index
  // order): the outputs, and each column's entries, from the last row to
  // the first. The generalized forces of the joints far from the root come
  // before those near it, so the values and tangents of a subtree serve its
  // own joint first and are not kept while the rest of the tree is worked
  // through. F_eval takes the generalized forces before the layout's rows
  // (a smaller frame there, and F_eval a little faster; in jac_F_eval that
  // order keeps more vectors live).
  const int n_forces = wbm::n_coordinates(cfg.structure);
  std::vector<size_t> f_order;
  for (int r = n_forces - 1; r >= 0; --r) f_order.push_back(r);
  for (int r = n_out - 1; r >= n_forces; --r) f_order.push_back(r);
  std::vector<size_t> jac_order;
  for (int c = 0; c < n_in; ++c)
    for (long long k = pattern.col_start[c + 1] - 1; k >= pattern.col_start[c]; --k) jac_order.push_back(k);

  const std::string dir = opt["--out"];
  auto write_eval = [&](const std::string& file, const char* function,
                        const std::vector<wbm::codegen::Store>& stores, const std::vector<size_t>& order) {
    std::ofstream out(dir + "/" + file);
    out << "/* Generated for " << opt["--name"] << " (" << opt["--structure"] << ", " << opt["--layout"] << ", "
        << opt["--set"] << "). Do not edit. */\n"
        << "#include <math.h>\n\n#include \"interface/eval.h\"\n#include \"model/scalar_ops.h\"\n\n";
    const wbm::codegen::EmitStats stats = wbm::codegen::emit_function(out, g, function, n_in, stores, order);
    if (!out) throw std::runtime_error("cannot write " + dir + "/" + file);
    return stats;
  };
  const wbm::codegen::EmitStats fs = write_eval("wbm_F_eval.c", "F_eval", f_stores, f_order);
  const wbm::codegen::EmitStats js = write_eval("wbm_jac_F_eval.c", "jac_F_eval", jac_stores, jac_order);

  std::ofstream rec(dir + "/wbm_records.h");
  rec << "/* Generated stored patterns of " << opt["--name"] << ". Do not edit. */\n"
      << "#define WBM_N_IN " << n_in << "\n#define WBM_N_OUT " << n_out << "\n#define WBM_NNZ "
      << pattern.row_index.size() << "\n\n";
  write_record(rec, "i0_sparsity", dense_column(n_in));
  write_record(rec, "o0_sparsity", dense_column(n_out));
  write_record(rec, "out_o0_sparsity", {n_out, 1, 0, 0});
  std::vector<long long> jac = {pattern.n_row, pattern.n_col};
  jac.insert(jac.end(), pattern.col_start.begin(), pattern.col_start.end());
  jac.insert(jac.end(), pattern.row_index.begin(), pattern.row_index.end());
  write_record(rec, "jac_sparsity", jac);
  if (!rec) throw std::runtime_error("cannot write " + dir + "/wbm_records.h");

  std::ofstream stats(dir + "/wbm_stats.txt");
  stats << "F_eval operations " << fs.operations << " inputs " << fs.inputs_read << "\n"
        << "jac_F_eval operations " << js.operations << " (on vectors of " << wbm::trace::kLanes << " lanes "
        << js.vector_operations << ") inputs " << js.inputs_read << "\n"
        << "peak live bytes F_eval " << fs.peak_live_bytes << " jac_F_eval " << js.peak_live_bytes << "\n";
  const std::string proof_line =
      "identity proof: " + std::to_string(states.size()) + " states, largest |stored - plain| / row scale " +
      ratio_text(proof.largest_ratio) +
      (proof.entry >= 0 ? " (entry " + std::to_string(proof.entry) + ", state " + states[proof.state].name + ")"
                        : std::string()) +
      ", bound " + ratio_text(kProofBound);
  stats << proof_line << "\n";
  for (int r = 0; r < wbm::trace::Graph::kRefusalKinds; ++r) {
    const auto kind = static_cast<wbm::trace::Graph::Refusal>(r);
    stats << "rules refused: " << wbm::trace::Graph::describe(kind) << " " << g.refused(kind) << "\n";
  }
  std::cout << opt["--name"] << ": F_eval " << fs.operations << " operations, jac_F_eval " << js.operations
            << " operations; " << proof_line << "\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    std::cerr << "wbm_codegen: " << e.what() << "\n";
    return 1;
  }
}
