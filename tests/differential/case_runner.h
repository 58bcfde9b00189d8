// The run's settings, the comparisons a case makes, and the loop over the cases of a run.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "difference.h"
#include "expression_graph.h"

namespace differential {

/// What to run: cases 0 .. cases - 1 of the run with seed, or only case `only` when it is >= 0.
struct Settings {
    std::uint64_t cases = 2000;
    std::uint64_t seed = 1;
    std::int64_t only = -1;
};

Settings& settings();

/// Reads --cases N, --seed S and --case K (GoogleTest's own flags removed already); on an unknown
/// or malformed argument, prints the usage and returns false.
bool parse_arguments(int argc, char** argv);

/// Names one compared quantity in a failure message: what, with up to three indices.
struct Where {
    const char* what;
    int i = -1;
    int j = -1;
    int k = -1;
};

/// Collects the mismatches of one case, and counts what was compared.
class Report {
  public:
    /// Bitwise equality; two NaNs count as equal (the NaN payload is not the arithmetic's).
    void same_bits(double expected, double actual, const Where& where);

    /// Equality as numbers: like same_bits, but +0 and -0 are equal.
    void same_number(double expected, double actual, const Where& where);

    /// Two derivatives computed by different sweeps: |expected - actual| <= kAgree * scale, where
    /// scale (at least max(|expected|, |actual|)) is the size of the quantities they are
    /// accumulated from; see the definition of kAgree for why.
    void agree(double expected, double actual, double scale, const Where& where);

    /// Element by element, entry (i, j) with scale[i][j].
    void agree(const std::vector<std::vector<double>>& expected,
               const std::vector<std::vector<double>>& actual,
               const std::vector<std::vector<double>>& scale, const Where& where);

    /// A derivative against its central-difference estimate, component by component; components
    /// the estimate did not resolve are counted and skipped. scale[c] is the derivative's own
    /// rounding scale, as for agree: the tolerance is the estimate's plus kAgree * scale[c].
    void near_difference(const std::vector<double>& derivative, const Difference& difference,
                         const std::vector<double>& scale, const Where& where);

    /// Counts a comparison skipped because the case is too badly conditioned for it.
    void skip_ill_conditioned() { ++ill_conditioned_; }

    /// Counts a comparison left out because it runs through an ill-conditioned power.
    void skip_unstable_power() { ++unstable_power_; }

    void fail(const std::string& message);

    bool failed() const { return !failures_.empty(); }
    const std::string& failures() const { return failures_; }
    long compared_differences() const { return compared_; }
    long unresolved_differences() const { return unresolved_; }
    long ill_conditioned() const { return ill_conditioned_; }
    long unstable_power() const { return unstable_power_; }

  private:
    std::string failures_;
    int failure_count_ = 0;
    long compared_ = 0;
    long unresolved_ = 0;
    long ill_conditioned_ = 0;
    long unstable_power_ = 0;
};

/// Runs check on the graph of every case of the run (or on the one case asked for). A failing case
/// is reported with its seed, its number, how to replay it and the graph; after a few failing cases
/// the test stops. Prints what was compared and skipped at the end.
void for_each_case(Family family, const std::function<void(const Graph&, Report&)>& check);

/// A stream of random numbers of the case for its checks, apart from the one that built the graph.
Random check_random(const Graph& g);

}  // namespace differential
