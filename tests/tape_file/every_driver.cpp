// Every driver on one tape, in a fixed order.
#include "every_driver.h"

#include <korvex/korvex.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace tape_file_check {
namespace {

/// rows x columns doubles with row pointers, as the drivers take them; NaN where no driver writes,
/// so that the unwritten entries compare equal too.
struct Table {
    Table(int rows, int columns)
        : values(static_cast<std::size_t>(rows) * static_cast<std::size_t>(columns),
                 std::numeric_limits<double>::quiet_NaN()),
          pointers(static_cast<std::size_t>(rows)) {
        // The row pointers aim into the heap buffer of values. Moving a Table keeps them valid,
        // since both buffers move along; a copy would still point into the source's values.
        for (int i = 0; i < rows; ++i) {
            pointers[static_cast<std::size_t>(i)] =
                values.data() + static_cast<std::size_t>(i) * static_cast<std::size_t>(columns);
        }
    }
    double** rows() { return pointers.data(); }
    std::vector<double> values;
    std::vector<double*> pointers;
};

/// Appends a list of results to out.
void add(std::vector<double>& out, const std::vector<double>& values) {
    out.insert(out.end(), values.begin(), values.end());
}

// Dimensions and colors go first, then the row indices, the column indices and the values, all as
// doubles, so a change in structure shows up as well as a change in value.
void add(std::vector<double>& out, const korvex::sparse_matrix& matrix) {
    out.push_back(matrix.rows);
    out.push_back(matrix.cols);
    out.push_back(matrix.colors);
    out.insert(out.end(), matrix.row.begin(), matrix.row.end());
    out.insert(out.end(), matrix.col.begin(), matrix.col.end());
    add(out, matrix.value);
}

/// A fixed vector of count entries: direction or weights number which.
std::vector<double> fixed(int count, int which) {
    std::vector<double> v(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        // Depends on nothing but the two indices, so repeated calls give the same vector. Entry 0
        // is sin(1.0), about 0.841, for which = 0 and sin(2.3), about 0.746, for which = 1.
        v[static_cast<std::size_t>(i)] = std::sin(1.0 + 0.7 * i + 1.3 * which);
    }
    return v;
}

}  // namespace

// Flattens return codes and results into one list whose order is the only key to its entries: two
// lists line up only if both tapes have the same n and m, which also decide the optional blocks
// below.
std::vector<double> every_driver(short tag, const std::vector<double>& x) {
    std::size_t stats[korvex::stat_count];
    korvex::tapestats(tag, stats);
    const int n = static_cast<int>(stats[korvex::stat_independents]);
    const int m = static_cast<int>(stats[korvex::stat_dependents]);
    std::vector<double> out;
    // What the tape is, not what a sweep left in this thread's workspace.
    for (const korvex::tape_stat entry :
         {korvex::stat_independents, korvex::stat_dependents, korvex::stat_max_live,
          korvex::stat_operations, korvex::stat_locations, korvex::stat_constants,
          korvex::stat_operation_bytes, korvex::stat_comparisons,
          korvex::stat_recorded_operations}) {
        out.push_back(static_cast<double>(stats[entry]));
    }
    // Records a driver's return code. No code is tested here: a failing call leaves its code in
    // the list, and the calls after it still run.
    const auto count = [&out](int code) { out.push_back(code); };
    const std::vector<double> u = fixed(m, 0), v = fixed(n, 1), w = fixed(m, 2);
    const auto size_m = static_cast<std::size_t>(m), size_n = static_cast<std::size_t>(n);

    std::vector<double> y(size_m), z(size_n);
    count(korvex::forward(tag, m, n, 0, x.data(), y.data()));
    add(out, y);
    count(korvex::forward(tag, m, n, 1, x.data(), y.data()));
    // Takes no x, so it depends on the forward sweep just before it, whose fourth argument is one
    // above the degree reversed: 1 for degree 0 here, 3 for degree 2 below. Keep each such pair
    // together.
    count(korvex::reverse(tag, m, n, 0, u.data(), z.data()));
    add(out, y);
    add(out, z);

    constexpr int degree = 2;
    Table X(n, degree + 1), Y(m, degree + 1), Z(n, degree + 1);
    for (int j = 0; j < n; ++j) {
        // Columns are Taylor coefficients of the input path x + v t + (0.5 - v) t^2. For j = 0, v
        // is about 0.746, so column 2 holds about -0.246.
        X.rows()[j][0] = x[static_cast<std::size_t>(j)];
        X.rows()[j][1] = v[static_cast<std::size_t>(j)];
        X.rows()[j][2] = 0.5 - v[static_cast<std::size_t>(j)];
    }
    count(korvex::forward(tag, m, n, degree, degree + 1, X.rows(), Y.rows()));
    count(korvex::reverse(tag, m, n, degree, u.data(), Z.rows()));
    add(out, Y.values);
    add(out, Z.values);
    // One n x 3 table per dependent. This reverse sweep also relies on the degree 2 forward sweep
    // above, which serves both reverse calls.
    std::vector<Table> vector_Z;
    std::vector<double**> vector_rows;
    for (int i = 0; i < m; ++i) vector_Z.emplace_back(n, degree + 1);
    for (Table& table : vector_Z) vector_rows.push_back(table.rows());
    // Starts at -1 so that an entry the sweep does not write has a fixed value, as NaN does in a
    // Table.
    std::vector<short> classes(size_m * size_n, -1);
    std::vector<short*> class_rows(size_m);
    for (std::size_t i = 0; i < size_m; ++i) class_rows[i] = classes.data() + i * size_n;
    count(korvex::reverse(tag, m, n, degree, vector_rows.data(), class_rows.data()));
    for (const Table& table : vector_Z) add(out, table.values);
    out.insert(out.end(), classes.begin(), classes.end());

    Table J(m, n), H(n, n);
    std::vector<double> Jv(size_m), uJ(size_n), Hv(size_n);
    count(korvex::jacobian(tag, m, n, x.data(), J.rows()));
    count(korvex::jac_vec(tag, m, n, x.data(), v.data(), Jv.data()));
    count(korvex::vec_jac(tag, m, n, x.data(), u.data(), uJ.data()));
    count(korvex::lagrange_hessian(tag, m, n, x.data(), w.data(), H.rows()));
    add(out, J.values);
    add(out, Jv);
    add(out, uJ);
    add(out, H.values);
    count(korvex::lagrange_hess_vec(tag, m, n, x.data(), w.data(), v.data(), Hv.data()));
    add(out, Hv);
    // One object serves all the sparse calls, so its contents are added after each call, before
    // the next one can change them.
    korvex::sparse_matrix S;
    count(korvex::jac_pattern(tag, m, n, S));
    add(out, S);
    count(korvex::hess_pattern(tag, n, S));
    add(out, S);
    count(korvex::sparse_jac(tag, m, n, x.data(), S));
    add(out, S);
    count(korvex::sparse_lagrange_hessian(tag, m, n, x.data(), w.data(), S));
    add(out, S);

    // The point drivers at x and at x moved along v.
    constexpr int points = 2;
    Table P(points, n), PY(points, m), PJ(points * m, n);
    for (int j = 0; j < n; ++j) {
        P.rows()[0][j] = x[static_cast<std::size_t>(j)];
        P.rows()[1][j] = x[static_cast<std::size_t>(j)] + 0.125 * v[static_cast<std::size_t>(j)];
    }
    // PJ stacks the Jacobians of both points in one table of 2m rows. With m = 3, the first point
    // uses rows 0 to 2 and the second rows 3 to 5.
    double** const point_jacobians[points] = {PJ.rows(), PJ.rows() + m};
    count(korvex::forward_points(tag, m, n, points, P.rows(), PY.rows()));
    count(korvex::jacobian_points(tag, m, n, points, P.rows(), point_jacobians));
    add(out, PY.values);
    add(out, PJ.values);

    // The drivers in this block take no m: they work on a tape with a single dependent.
    if (m == 1) {
        std::vector<double> g(size_n);
        Table PG(points, n);
        count(korvex::gradient_points(tag, n, points, P.rows(), PG.rows()));
        add(out, PG.values);
        Table H1(n, n), V(n, 2), HV(n, 2);
        for (int j = 0; j < n; ++j) {
            // Two directions side by side, one per column. The first is the v also given to
            // hess_vec, so the same product is recorded through both drivers.
            V.rows()[j][0] = v[static_cast<std::size_t>(j)];
            V.rows()[j][1] = 1.0 - v[static_cast<std::size_t>(j)];
        }
        count(korvex::gradient(tag, n, x.data(), g.data()));
        count(korvex::hessian(tag, n, x.data(), H1.rows()));
        count(korvex::hess_vec(tag, n, x.data(), v.data(), Hv.data()));
        count(korvex::hess_mat(tag, n, 2, x.data(), V.rows(), HV.rows()));
        count(korvex::sparse_hess(tag, n, x.data(), S));
        add(out, g);
        add(out, H1.values);
        add(out, Hv);
        add(out, HV.values);
        add(out, S);
    }
    // forodec treats the tape as the right-hand side of an ODE, which needs as many dependents as
    // independents. Column 0 is the starting point; the later columns are for the driver to fill.
    // A tape with n = m = 1 runs this block and the previous one.
    if (m == n) {
        Table path(n, degree + 1);
        for (int j = 0; j < n; ++j) path.rows()[j][0] = x[static_cast<std::size_t>(j)];
        count(korvex::forodec(tag, n, 0.5, 0, degree, path.rows()));
        add(out, path.values);
    }
    // What the sweeps derived from the tape: its register map.
    korvex::tapestats(tag, stats);
    out.push_back(static_cast<double>(stats[korvex::stat_registers]));
    out.push_back(static_cast<double>(stats[korvex::stat_register_map_bytes]));
    return out;
}

// Gives the index of the first differing entry. Equal lists give their length; if one list is a
// prefix of the other, the result is where the shorter one ends, so lengths 3 and 5 give 3.
std::size_t first_difference(const std::vector<double>& a, const std::vector<double>& b) {
    const std::size_t common = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < common; ++i) {
        // Compares bits, not values: a NaN matches a NaN with the same bits, which == would
        // reject, while 0.0 and -0.0 count as different.
        if (std::memcmp(&a[i], &b[i], sizeof(double)) != 0) return i;
    }
    return a.size() == b.size() ? a.size() : common;
}

}  // namespace tape_file_check
