// Taylor forward sweeps: one pass over the tape, each operation's coefficients from its
// arguments' (operation by operation for a whole degree range, or degree by degree).
#include "forward_sweep.h"

#include "tape_walk.h"

namespace korvex::detail {

// Fills a row of degree + 1 coefficients for each tape location, row s starting at s *
// taylor_stride, and copies the dependents' rows out. The storage must be prepared first, since
// the sweep and the read-out both take their stride from the tape. A caller going degree by degree
// prepares once for the highest degree, then sweeps with rising ranges, because a coefficient
// builds on those of lower degree.
void prepare_taylor(Tape& tape, int degree) {
    tape.kept_degree = -1;
    tape.taylor_stride = degree + 1;
    tape.taylor.resize(static_cast<std::size_t>(tape.slot_count) * tape.taylor_stride);
}

void forward_sweep(Tape& tape, int degree, const double* const* X) {
    prepare_taylor(tape, degree);
    forward_sweep_coefficients(tape, 0, degree, X);
}

void forward_sweep_coefficients(Tape& tape, int first, int last, const double* const* X) {
    double* const taylor = tape.taylor.data();
    const std::size_t stride = static_cast<std::size_t>(tape.taylor_stride);
    // Counts the independents in the order the walk meets them, which must be the order of the
    // rows of X.
    int independent = 0;
    walk_forward(tape, [&](const OpView& view) {
        const Operands operands = operands_of(view, taylor, stride);
        double* r = operands.result;
        switch (view.op) {
            case Op::independent:
                for (int k = first; k <= last; ++k) {
                    r[k] = X != nullptr ? X[independent][k] : tape.independent_values[independent];
                }
                ++independent;
                break;
            case Op::constant:
                // A constant 3 swept to degree 2 gets the row 3, 0, 0.
                for (int k = first; k <= last; ++k) r[k] = k == 0 ? operands.constant : 0.0;
                break;
            default:
                for (int k = first; k <= last; ++k) forward_coefficient(view.op, k, operands);
                break;
        }
    });
}

void read_dependents(const Tape& tape, int degree, double* const* Y) {
    const std::size_t stride = static_cast<std::size_t>(tape.taylor_stride);
    for (std::size_t i = 0; i < tape.dependents.size(); ++i) {
        const double* source = tape.taylor.data() + tape.dependents[i] * stride;
        for (int k = 0; k <= degree; ++k) Y[i][k] = source[k];
    }
}

}  // namespace korvex::detail
