/*
 * Records a graph on a tape and wraps the korvex drivers so that callers pass and receive vectors
 * instead of raw pointer tables. record comes first: it evaluates the graph on active scalars
 * between trace_on and trace_off, and the Tape it returns carries the tag, m and n that the sweeps
 * pass on. The tape itself stays with korvex under that tag, so recording on the same tag again
 * replaces what an older Tape refers to. The reverse wrappers take no point, since they work from
 * the last forward sweep that kept its values. The remaining helpers build points, directions and
 * polynomial paths for these sweeps.
 */
#include "taped_graph.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <utility>

#include "evaluate.h"
#include "korvex/korvex.h"
#include "sensitivity.h"

namespace differential {

namespace {

// The count or index must not be negative, since the cast would wrap it to a huge value.
std::size_t size(int count) { return static_cast<std::size_t>(count); }

/// A table from myalloc2, freed with myfree2.
class Table {
  public:
    Table(int rows, int columns) : table_(korvex::myalloc2(size(rows), size(columns))) {}
    /// A table holding M.
    explicit Table(const Matrix& M)
        : Table(static_cast<int>(M.size()), static_cast<int>(M[0].size())) {
        // M needs at least one row, and no row may be longer than M[0], which sets the width of
        // the table. The delegated constructor has already finished here, so the destructor frees
        // the table if a copy throws.
        for (std::size_t i = 0; i < M.size(); ++i)
            std::copy(M[i].begin(), M[i].end(), table_.get()[i]);
    }
    double** get() const { return table_.get(); }
    Matrix matrix(int rows, int columns) const {
        Matrix M = zeros(rows, columns);
        // Copies out of the table, so the result outlives it; rows and columns must not exceed the
        // allocated shape.
        for (std::size_t i = 0; i < M.size(); ++i) M[i].assign(get()[i], get()[i] + columns);
        return M;
    }

  private:
    struct Free {
        void operator()(double** table) const { korvex::myfree2(table); }
    };
    // The element type is double*, which makes the stored pointer a double**, the type that
    // myfree2 takes.
    std::unique_ptr<double*, Free> table_;
};

/// A table from myalloc3, freed with myfree3.
class Table3 {
  public:
    Table3(int a, int b, int c) : table_(korvex::myalloc3(size(a), size(b), size(c))) {}
    double*** get() const { return table_.get(); }

  private:
    struct Free {
        void operator()(double*** table) const { korvex::myfree3(table); }
    };
    std::unique_ptr<double**, Free> table_;
};

}  // namespace

Matrix zeros(int rows, int columns) {
    return Matrix(size(rows), std::vector<double>(size(columns), 0.0));
}

Tape record(short tag, const Graph& g, const TapeOptions& options) {
    const int m = options.dependents == Dependents::sum     ? 1
                  : options.dependents == Dependents::every ? g.values()
                                                            : g.m();
    Tape tape{tag, m, g.n, {}, {}};
    korvex::trace_on(tag, options.keep);
    try {
        std::vector<korvex::adouble> x(size(g.n));
        for (int k = 0; k < g.n; ++k) {
            const std::size_t j = size(options.reversed ? g.n - 1 - k : k);
            // j is the place in the graph and k the order of marking. With n = 3 and reversed set,
            // x_2, x_1, x_0 are marked in turn, so a point given to a sweep of that tape must be
            // in this order too.
            x[j] <<= g.x[j];
        }
        const std::vector<korvex::adouble> values = evaluate(g, std::move(x));
        for (const korvex::adouble& v : values) tape.values.push_back(v.getValue());
        std::vector<korvex::adouble> dependents = outputs_of(g, values);
        // The sum is formed while the trace is still on, so its additions are part of the tape.
        if (options.dependents == Dependents::sum) dependents = {sum_of(dependents)};
        if (options.dependents == Dependents::every) dependents = values;
        for (korvex::adouble& y : dependents) {
            double value = 0.0;
            y >>= value;
            tape.dependents.push_back(value);
        }
    } catch (...) {
        korvex::trace_off();  // so that the next case can record
        throw;
    }
    korvex::trace_off();
    return tape;
}

std::vector<double> forward(const Tape& tape, const std::vector<double>& x, int keep) {
    std::vector<double> y(size(tape.m));
    korvex::forward(tape.tag, tape.m, tape.n, keep, x.data(), y.data());
    return y;
}

Matrix forward(const Tape& tape, const Matrix& X, int keep) {
    const int columns = static_cast<int>(X[0].size());
    const Table in(X);
    const Table out(tape.m, columns);
    // The degree is one less than the number of coefficients per row: rows of 3 give a sweep of
    // degree 2.
    korvex::forward(tape.tag, tape.m, tape.n, columns - 1, keep, in.get(), out.get());
    return out.matrix(tape.m, columns);
}

std::vector<double> reverse(const Tape& tape, const std::vector<double>& u) {
    std::vector<double> z(size(tape.n));
    korvex::reverse(tape.tag, tape.m, tape.n, 0, u.data(), z.data());
    return z;
}

Matrix reverse(const Tape& tape, int d, const std::vector<double>& u) {
    const Table Z(tape.n, d + 1);
    // Needs a preceding forward sweep of this tape with a large enough keep, such as the d + 1
    // used before a vector reverse of degree d.
    korvex::reverse(tape.tag, tape.m, tape.n, d, u.data(), Z.get());
    return Z.matrix(tape.n, d + 1);
}

std::vector<Matrix> reverse(const Tape& tape, int d, std::vector<std::vector<short>>& classes) {
    const Table3 Z(tape.m, tape.n, d + 1);
    std::vector<std::vector<short>> codes(size(tape.m), std::vector<short>(size(tape.n), -1));
    std::vector<short*> rows;
    // These pointers go into the rows of codes, which must not be resized before the sweep has
    // written through them.
    for (std::vector<short>& row : codes) rows.push_back(row.data());
    korvex::reverse(tape.tag, tape.m, tape.n, d, Z.get(), rows.data());
    std::vector<Matrix> result;
    for (int i = 0; i < tape.m; ++i) {
        Matrix block = zeros(tape.n, d + 1);
        for (int j = 0; j < tape.n; ++j)
            block[size(j)].assign(Z.get()[i][j], Z.get()[i][j] + d + 1);
        result.push_back(std::move(block));
    }
    classes = std::move(codes);
    return result;
}

std::vector<double> gradient(const Tape& tape, const std::vector<double>& x) {
    std::vector<double> g(size(tape.n));
    korvex::gradient(tape.tag, tape.n, x.data(), g.data());
    return g;
}

Matrix hessian_lower(const Tape& tape, const std::vector<double>& x) {
    const Table H(tape.n, tape.n);
    const double untouched = std::numeric_limits<double>::quiet_NaN();
    for (int i = 0; i < tape.n; ++i) std::fill(H.get()[i], H.get()[i] + tape.n, untouched);
    korvex::hessian(tape.tag, tape.n, x.data(), H.get());
    return H.matrix(tape.n, tape.n);
}

std::vector<double> jacobian_times(const Tape& tape, const std::vector<double>& x,
                                   const std::vector<double>& v) {
    Matrix X;
    // Row j is the line x_j + t v_j, so coefficient 1 of each dependent is its entry of J v.
    for (std::size_t j = 0; j < x.size(); ++j) X.push_back({x[j], v[j]});
    std::vector<double> Jv;
    for (const std::vector<double>& row : forward(tape, X, 0)) Jv.push_back(row[1]);
    return Jv;
}

Matrix forward_jacobian(const Tape& tape, const std::vector<double>& x) {
    Matrix J = zeros(tape.m, tape.n);
    for (int j = 0; j < tape.n; ++j) {
        const std::vector<double> Jj = jacobian_times(tape, x, unit(tape.n, j));
        for (std::size_t i = 0; i < Jj.size(); ++i) J[i][size(j)] = Jj[i];
    }
    return J;
}

Matrix reverse_jacobian(const Tape& tape) {
    Matrix J;
    // All m sweeps reuse one kept forward sweep; the weights e_i pick out row i of the Jacobian.
    for (int i = 0; i < tape.m; ++i) J.push_back(reverse(tape, unit(tape.m, i)));
    return J;
}

std::vector<double> column(const Matrix& M, int j) {
    std::vector<double> c;
    for (const std::vector<double>& row : M) c.push_back(row[size(j)]);
    return c;
}

std::vector<double> unit(int count, int i) {
    std::vector<double> e(size(count), 0.0);
    e[size(i)] = 1.0;
    return e;
}

std::vector<double> moved(std::vector<double> x, int j, double h) {
    x[size(j)] += h;
    return x;
}

Matrix random_path(const std::vector<double>& x, int d, Random& rnd) {
    Matrix X;
    for (double xj : x) {
        std::vector<double> row{xj};
        // Drawn once per row, so a row is either still as a whole or moving. A still row draws no
        // coefficients, which shifts the random numbers that later rows get.
        const bool still = rnd.chance(0.2);
        for (int k = 1; k <= d; ++k) row.push_back(still ? 0.0 : rnd.uniform(-0.5, 0.5));
        X.push_back(std::move(row));
    }
    return X;
}

Matrix shifted_path(const Matrix& X, double h) {
    Matrix shifted = X;
    for (std::size_t j = 0; j < X.size(); ++j) {
        // Each row needs at least its constant coefficient, or this subtraction wraps around.
        const std::size_t d = X[j].size() - 1;
        for (std::size_t k = 0; k <= d; ++k) {
            // sum over l >= k of binomial(l, k) x_l h^(l - k)
            double sum = 0.0, weight = 1.0;
            for (std::size_t l = k; l <= d; ++l) {
                sum += weight * X[j][l];
                // Steps from binomial(l, k) h^(l - k) to the same term for l + 1; the divisor is
                // at least 1 because l starts at k. For the row 1, 2, 3 and h = 0.1 the sums are 1
                // + 0.2 + 0.03 = 1.23, then 2 + 0.6 = 2.6, then 3.
                weight *= h * static_cast<double>(l + 1) / static_cast<double>(l + 1 - k);
            }
            shifted[j][k] = sum;
        }
    }
    return shifted;
}

std::vector<double> path_speed(const Matrix& X) {
    std::vector<double> speed;
    for (const std::vector<double>& row : X) {
        double s = 0.0;
        // Bounds the derivative, as no power of t exceeds 1 in size on [-1, 1]. The constant term
        // does not count: 5, 0.5, -0.25 gives 0.5 + 2 * 0.25 = 1.
        for (std::size_t k = 1; k < row.size(); ++k)
            s += static_cast<double>(k) * std::fabs(row[k]);
        speed.push_back(s);
    }
    return speed;
}

Matrix taylor_sizes(short tag, const Graph& g, const Matrix& X) {
    // This records on tag, so a tape the caller still wants to sweep must be on another one.
    const Tape every = record(tag, g, {Dependents::every, false, 0});
    return taylor_rounding_sizes(g, forward(every, X, 0));
}

std::vector<double> random_vector(int count, Random& rnd) {
    std::vector<double> v;
    for (int i = 0; i < count; ++i) v.push_back(rnd.uniform(-1.0, 1.0));
    return v;
}

}  // namespace differential
