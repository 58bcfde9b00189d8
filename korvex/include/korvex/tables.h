// Owning row tables and driver overloads that take them, so that code calling the drivers needs no
// raw pointer tables and no myalloc2/myfree2 pairs.
//
// A table2 has the shape of a myalloc2 table and a table3 that of a myalloc3 table; each converts
// to the pointer form (double**, double***) that the drivers take, and its row pointers stay valid
// when the table is moved.
#pragma once

#include <cstddef>
#include <vector>

#include "korvex/drivers.h"
#include "korvex/export.h"

namespace korvex {
inline namespace abi_v1 {

/// rows x cols doubles, all 0 when made; T[i] points to row i, and T converts to double** where
/// the drivers expect a table of rows.
class table2 {
  public:
    table2() = default;
    table2(std::size_t rows, std::size_t cols) { resize(rows, cols); }
    table2(const table2&) = delete;
    table2& operator=(const table2&) = delete;
    table2(table2&&) noexcept = default;
    table2& operator=(table2&&) noexcept = default;
    ~table2() = default;

    /// Gives the table rows x cols entries, all 0; the old contents are not kept.
    void resize(std::size_t rows, std::size_t cols) {
        values_.assign(rows * cols, 0.0);
        row_pointers_.resize(rows);
        for (std::size_t i = 0; i < rows; ++i) row_pointers_[i] = values_.data() + i * cols;
        cols_ = cols;
    }

    std::size_t rows() const noexcept { return row_pointers_.size(); }
    std::size_t cols() const noexcept { return cols_; }

    double* operator[](std::size_t i) noexcept { return row_pointers_[i]; }
    const double* operator[](std::size_t i) const noexcept { return row_pointers_[i]; }

    /// The row pointers, for a driver's double** (or double* const*) argument.
    double** data() noexcept { return row_pointers_.data(); }
    /// The row pointers, for a driver's const double* const* argument.
    const double* const* data() const noexcept { return row_pointers_.data(); }
    operator double**() noexcept { return data(); }
    operator const double* const*() const noexcept { return data(); }

  private:
    std::vector<double> values_;
    std::vector<double*> row_pointers_;
    std::size_t cols_ = 0;
};

/// a x b x c doubles, all 0 when made; T[i][j] points to a row of c, and T converts to double***
/// where the drivers expect a table of a x b rows.
class table3 {
  public:
    table3() = default;
    table3(std::size_t a, std::size_t b, std::size_t c) { resize(a, b, c); }
    table3(const table3&) = delete;
    table3& operator=(const table3&) = delete;
    table3(table3&&) noexcept = default;
    table3& operator=(table3&&) noexcept = default;
    ~table3() = default;

    /// Gives the table a x b x c entries, all 0; the old contents are not kept.
    void resize(std::size_t a, std::size_t b, std::size_t c) {
        values_.assign(a * b * c, 0.0);
        row_pointers_.resize(a * b);
        for (std::size_t r = 0; r < a * b; ++r) row_pointers_[r] = values_.data() + r * c;
        block_pointers_.resize(a);
        for (std::size_t i = 0; i < a; ++i) block_pointers_[i] = row_pointers_.data() + i * b;
        b_ = b;
        c_ = c;
    }

    std::size_t extent1() const noexcept { return block_pointers_.size(); }
    std::size_t extent2() const noexcept { return b_; }
    std::size_t extent3() const noexcept { return c_; }

    double** operator[](std::size_t i) noexcept { return block_pointers_[i]; }
    const double* const* operator[](std::size_t i) const noexcept { return block_pointers_[i]; }

    /// The pointers to the a blocks of rows, for a driver's double*** argument.
    double*** data() noexcept { return block_pointers_.data(); }
    /// The same for a driver's const double* const* const* argument.
    const double* const* const* data() const noexcept { return block_pointers_.data(); }
    operator double***() noexcept { return data(); }
    operator const double* const* const*() const noexcept { return data(); }

  private:
    std::vector<double> values_;
    std::vector<double*> row_pointers_;
    std::vector<double**> block_pointers_;
    std::size_t b_ = 0;
    std::size_t c_ = 0;
};

namespace detail {

/// Throws a korvex::dimension_error naming call and tag when an argument of the vector overloads
/// holds given entries (or rows) where the sizes passed call for expected.
KORVEX_API void check_table_extent(const char* call, short tag, const char* argument,
                                   std::size_t given, std::size_t expected, const char* unit);

/// A size argument that is negative has no extent: the pointer driver reports it.
inline std::size_t extent(int size) noexcept {
    return size < 0 ? 0 : static_cast<std::size_t>(size);
}

}  // namespace detail

// Overloads of the drivers for vectors and owning tables. Each checks that its inputs hold what
// m, n and d call for, sizes its outputs itself and then calls the pointer form, which checks the
// sizes against the tape; results and errors are those of the pointer form.

/// Zero-order forward sweep: y (resized to m) = F(x) for x (n entries).
inline int forward(short tag, int m, int n, int keep, const std::vector<double>& x,
                   std::vector<double>& y) {
    detail::check_table_extent("forward", tag, "x", x.size(), detail::extent(n), "entries");
    y.assign(detail::extent(m), 0.0);
    return forward(tag, m, n, keep, x.data(), y.data());
}

/// Taylor forward sweep of degree d: X holds n rows of d + 1 coefficients, Y is resized to m rows
/// of d + 1.
inline int forward(short tag, int m, int n, int d, int keep, const table2& X, table2& Y) {
    detail::check_table_extent("forward", tag, "X", X.rows(), detail::extent(n), "rows");
    detail::check_table_extent("forward", tag, "X", X.cols(), detail::extent(d) + 1,
                               "coefficients per row");
    Y.resize(detail::extent(m), detail::extent(d) + 1);
    return forward(tag, m, n, d, keep, X.data(), Y.data());
}

/// forward_values (drivers.h) on vectors: y (resized to m) = F(x) for x (n entries).
inline int forward_values(short tag, int m, int n, const std::vector<double>& x,
                          std::vector<double>& y, int keep = 0) {
    return forward(tag, m, n, keep, x, y);
}

/// forward_taylor (drivers.h) on tables: X holds n rows of d + 1 coefficients, Y is resized to m
/// rows of d + 1.
inline int forward_taylor(short tag, int m, int n, int d, int keep, const table2& X, table2& Y) {
    return forward(tag, m, n, d, keep, X, Y);
}

/// First-order reverse sweep: z (resized to n) = u^T F'(x) for weights u (m entries).
inline int reverse(short tag, int m, int n, int d, const std::vector<double>& u,
                   std::vector<double>& z) {
    detail::check_table_extent("reverse", tag, "u", u.size(), detail::extent(m), "entries");
    z.assign(detail::extent(n), 0.0);
    return reverse(tag, m, n, d, u.data(), z.data());
}

/// Reverse sweep of degree d: Z (resized to n rows of d + 1) as the pointer form writes it.
inline int reverse(short tag, int m, int n, int d, const std::vector<double>& u, table2& Z) {
    detail::check_table_extent("reverse", tag, "u", u.size(), detail::extent(m), "entries");
    Z.resize(detail::extent(n), detail::extent(d) + 1);
    return reverse(tag, m, n, d, u.data(), Z.data());
}

/// Gradient g (resized to n) of the tape's only dependent at x (n entries).
inline int gradient(short tag, int n, const std::vector<double>& x, std::vector<double>& g) {
    detail::check_table_extent("gradient", tag, "x", x.size(), detail::extent(n), "entries");
    g.assign(detail::extent(n), 0.0);
    return gradient(tag, n, x.data(), g.data());
}

/// Hessian of the tape's only dependent at x (n entries): H is resized to n x n and holds the
/// whole symmetric matrix, the part above the diagonal mirrored from the lower triangle that the
/// pointer form writes.
inline int hessian(short tag, int n, const std::vector<double>& x, table2& H) {
    detail::check_table_extent("hessian", tag, "x", x.size(), detail::extent(n), "entries");
    H.resize(detail::extent(n), detail::extent(n));
    const int status = hessian(tag, n, x.data(), H.data());
    for (std::size_t i = 0; i < H.rows(); ++i) {
        for (std::size_t j = 0; j < i; ++j) H[j][i] = H[i][j];
    }
    return status;
}

/// The m x n Jacobian at x (n entries): J is resized to m rows of n.
inline int jacobian(short tag, int m, int n, const std::vector<double>& x, table2& J) {
    detail::check_table_extent("jacobian", tag, "x", x.size(), detail::extent(n), "entries");
    J.resize(detail::extent(m), detail::extent(n));
    return jacobian(tag, m, n, x.data(), J.data());
}

/// Jv (resized to m) = F'(x) v for x and v of n entries.
inline int jac_vec(short tag, int m, int n, const std::vector<double>& x,
                   const std::vector<double>& v, std::vector<double>& Jv) {
    detail::check_table_extent("jac_vec", tag, "x", x.size(), detail::extent(n), "entries");
    detail::check_table_extent("jac_vec", tag, "v", v.size(), detail::extent(n), "entries");
    Jv.assign(detail::extent(m), 0.0);
    return jac_vec(tag, m, n, x.data(), v.data(), Jv.data());
}

/// uJ (resized to n) = u^T F'(x) for x of n entries and weights u of m.
inline int vec_jac(short tag, int m, int n, const std::vector<double>& x,
                   const std::vector<double>& u, std::vector<double>& uJ) {
    detail::check_table_extent("vec_jac", tag, "x", x.size(), detail::extent(n), "entries");
    detail::check_table_extent("vec_jac", tag, "u", u.size(), detail::extent(m), "entries");
    uJ.assign(detail::extent(n), 0.0);
    return vec_jac(tag, m, n, x.data(), u.data(), uJ.data());
}

/// Hv (resized to n) = Hessian of the tape's only dependent at x, times v (both n entries).
inline int hess_vec(short tag, int n, const std::vector<double>& x, const std::vector<double>& v,
                    std::vector<double>& Hv) {
    detail::check_table_extent("hess_vec", tag, "x", x.size(), detail::extent(n), "entries");
    detail::check_table_extent("hess_vec", tag, "v", v.size(), detail::extent(n), "entries");
    Hv.assign(detail::extent(n), 0.0);
    return hess_vec(tag, n, x.data(), v.data(), Hv.data());
}

}  // namespace abi_v1
}  // namespace korvex
