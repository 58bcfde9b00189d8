// Recording a graph on a tape, and the drivers with std::vector arguments and results.
#pragma once

#include <cstddef>
#include <vector>

#include "expression_graph.h"

namespace differential {

/// rows x columns doubles; a row of Taylor coefficients per variable, or a matrix.
using Matrix = std::vector<std::vector<double>>;

Matrix zeros(int rows, int columns);

/// What the dependents of a tape are.
enum class Dependents {
    outputs,  // the graph's dependents, in order
    sum,      // one dependent: the sum of the graph's dependents
    every,    // every value of the graph, independents included, in value-index order
};

struct TapeOptions {
    Dependents dependents = Dependents::outputs;
    bool reversed = false;  // mark the independents last to first: tape independent k is x_{n-1-k}
    int keep = 0;           // trace_on's keep
};

/// A recorded tape and what recording it gave.
struct Tape {
    short tag;
    int m;
    int n;
    std::vector<double> values;      // the value of every value index of the graph while recording
    std::vector<double> dependents;  // what marking each dependent gave
};

/// Records g at g.x on tag.
Tape record(short tag, const Graph& g, const TapeOptions& options = {});

/// Zero-order forward sweep at x.
std::vector<double> forward(const Tape& tape, const std::vector<double>& x, int keep);

/// Taylor forward sweep along X (n rows of d + 1 coefficients); m rows of d + 1.
Matrix forward(const Tape& tape, const Matrix& X, int keep);

/// First-order reverse sweep with weights u: u^T F'.
std::vector<double> reverse(const Tape& tape, const std::vector<double>& u);

/// Reverse sweep of degree d with weights u: n rows of d + 1.
Matrix reverse(const Tape& tape, int d, const std::vector<double>& u);

/// Vector reverse sweep of degree d: Z[i] has n rows of d + 1; classes (m rows of n) receives the
/// dependence codes.
std::vector<Matrix> reverse(const Tape& tape, int d, std::vector<std::vector<short>>& classes);

std::vector<double> gradient(const Tape& tape, const std::vector<double>& x);

/// What the Hessian driver writes: the lower triangle, the diagonal included. Every entry starts as
/// a NaN, so those above the diagonal are NaN unless the driver wrote there.
Matrix hessian_lower(const Tape& tape, const std::vector<double>& x);

/// J v by a forward sweep of degree 1 at x.
std::vector<double> jacobian_times(const Tape& tape, const std::vector<double>& x,
                                   const std::vector<double>& v);

/// The Jacobian at x, column by column from forward sweeps of degree 1.
Matrix forward_jacobian(const Tape& tape, const std::vector<double>& x);

/// The Jacobian at the point of the last kept sweep, row by row from reverse sweeps.
Matrix reverse_jacobian(const Tape& tape);

/// Column j of M.
std::vector<double> column(const Matrix& M, int j);

/// The unit vector e_i of length size.
std::vector<double> unit(int size, int i);

/// x + h e_j.
std::vector<double> moved(std::vector<double> x, int j, double h);

/// A path of degree d through the point x: row j is x_j, then d coefficients in [-0.5, 0.5] (all 0
/// for some rows, so that directions without motion are swept too).
Matrix random_path(const std::vector<double>& x, int d, Random& rnd);

/// The path X (n rows of d + 1) moved along itself: the coefficients of x(t + h) in t.
Matrix shifted_path(const Matrix& X, double h);

/// How fast the path X moves at t in [-1, 1], entry by entry: sum over k >= 1 of k |x_k|.
std::vector<double> path_speed(const Matrix& X);

/// The rounding sizes of the Taylor coefficients of g's dependents along X (m rows of d + 1; see
/// taylor_rounding_sizes in sensitivity.h), from a tape of every value of g recorded on tag.
Matrix taylor_sizes(short tag, const Graph& g, const Matrix& X);

/// count numbers uniform in [-1, 1].
std::vector<double> random_vector(int count, Random& rnd);

}  // namespace differential
