// The recorder: how operations on actives enter the recording in progress. Part of adouble.h,
// which includes it after the active types whose locations it reaches; not for use on its own.
#pragma once

#include <cmath>

#include "korvex/detail/recording.h"

namespace korvex {
inline namespace abi_v1 {

namespace detail {

/// Records operations of actives on the recording in progress; the only code that reaches their
/// locations. An active that is not on the tape being recorded is a constant of that tape: an
/// operation on constants alone records nothing, and one with a single constant operand records
/// the form of the operation that takes that operand's value as its constant.
struct Recorder {
    static bool on_tape(const badouble& a, const Recording& recording) noexcept {
        return a.epoch_ == recording.epoch;
    }

    /// The location of a on the recording, entering a as a constant if it is not on it yet.
    static location_t location_of(const badouble& a, Recording& recording) {
        if (!on_tape(a, recording)) {
            a.location_ = record_constant(recording, a.value_);
            a.epoch_ = recording.epoch;
        }
        return a.location_;
    }

    static void place(const badouble& target, location_t location,
                      const Recording& recording) noexcept {
        target.location_ = location;
        target.epoch_ = recording.epoch;
    }

    KORVEX_RECORDING static adub unary(Op op, const badouble& a, double value) {
        Recording* rec = active_recording();
        if (rec == nullptr || !on_tape(a, *rec)) return adub(value);
        const location_t location = record_op(*rec, op, value, a.location_);
        if (info(op).checks_outcome) {
            // NaN == NaN is false, and stays so at a point where the result is NaN again.
            record_comparison(*rec, relation::equal, location, no_location, value, value == value);
        }
        return adub(value, location, rec->epoch);
    }

    KORVEX_RECORDING static adub with_constant(Op op, const badouble& a, double c, double value) {
        Recording* rec = active_recording();
        if (rec == nullptr || !on_tape(a, *rec)) return adub(value);
        return adub(value, record_op_with_constant(*rec, op, value, c, a.location_), rec->epoch);
    }

    /// Records op(a, b) with its value and returns the result's location, or false where both
    /// are constants.
    KORVEX_RECORDING static bool record_binary(Recording& rec, Op op, const badouble& a,
                                               const badouble& b, double value,
                                               location_t& location) {
        const bool a_on = on_tape(a, rec);
        const bool b_on = on_tape(b, rec);
        if (a_on && b_on) {
            location = record_op(rec, op, value, a.location_, b.location_);
        } else if (b_on) {
            location =
                record_op_with_constant(rec, info(op).first_constant, value, a.value_, b.location_);
        } else if (a_on) {
            location = record_op_with_constant(rec, info(op).second_constant, value, b.value_,
                                               a.location_);
        } else {
            return false;
        }
        return true;
    }

    KORVEX_RECORDING static adub binary(Op op, const badouble& a, const badouble& b, double value) {
        Recording* rec = active_recording();
        location_t location = 0;
        if (rec == nullptr || !record_binary(*rec, op, a, b, value, location)) return adub(value);
        return adub(value, location, rec->epoch);
    }

    /// Records a * b: square(a) where a and b are one location of the recording, so that the
    /// reverse sweeps make one update of its adjoint instead of two dependent ones.
    KORVEX_RECORDING static bool record_product(Recording& rec, const badouble& a,
                                                const badouble& b, double value,
                                                location_t& location) {
        if (a.location_ == b.location_ && on_tape(a, rec) && on_tape(b, rec)) {
            location = record_op(rec, Op::square, value, a.location_);
            return true;
        }
        return record_binary(rec, Op::mul, a, b, value, location);
    }

    KORVEX_RECORDING static adub product(const badouble& a, const badouble& b, double value) {
        Recording* rec = active_recording();
        location_t location = 0;
        if (rec == nullptr || !record_product(*rec, a, b, value, location)) return adub(value);
        return adub(value, location, rec->epoch);
    }

    KORVEX_RECORDING static void update_product(badouble& target, const badouble& b, double value) {
        Recording* rec = active_recording();
        location_t location = 0;
        if (rec != nullptr && record_product(*rec, target, b, value, location))
            place(target, location, *rec);
        target.value_ = value;
    }

    /// A copy that shares a's location: unary plus records nothing.
    KORVEX_RECORDING static adub copy(const badouble& a) {
        return adub(a.value_, a.location_, a.epoch_);
    }

    KORVEX_RECORDING static void update_with_constant(badouble& target, Op op, double c,
                                                      double value) {
        Recording* rec = active_recording();
        if (rec != nullptr && on_tape(target, *rec)) {
            target.location_ = record_op_with_constant(*rec, op, value, c, target.location_);
        }
        target.value_ = value;
    }

    KORVEX_RECORDING static void update_binary(badouble& target, Op op, const badouble& b,
                                               double value) {
        Recording* rec = active_recording();
        location_t location = 0;
        if (rec != nullptr && record_binary(*rec, op, target, b, value, location))
            place(target, location, *rec);
        target.value_ = value;
    }

    /// target += sign * temporary where the temporary is c * x, the last operation recorded, and
    /// nothing else has read it: that operation becomes target + (sign c) x in place, its
    /// location the result, as trace_off's fusing pass would make it; the temporary is then
    /// only a value. Returns false, recording nothing, where that does not hold.
    KORVEX_RECORDING static bool fuse_scaled(badouble& target, adub& temporary, double sign,
                                             double value) {
        Recording* rec = active_recording();
        if (rec == nullptr || temporary.lent_ || !on_tape(target, *rec) ||
            !on_tape(temporary, *rec)) {
            return false;
        }
        const location_t t = temporary.location_;
        if (t + 1 != rec->location_count || target.location_ == t ||
            rec->ops.back() != Op::mul_const) {
            return false;
        }
        // Nothing may have read the product since: a comparison after it (a copy or a dependent
        // lends its location, tested above).
        if (rec->comparisons.size() != 0 && rec->comparisons.back().position == rec->ops.size()) {
            return false;
        }
        // The product took the room of the widest operation, which the second argument fits in.
        location_t& x = rec->arguments.back();
        const location_t scaled = x;
        x = target.location_;
        rec->arguments.append(scaled);
        rec->constants.back() *= sign;
        rec->ops.back() = Op::add_scaled;
        if (rec->keep_values) rec->values.back() = value;
        target.location_ = t;
        target.value_ = value;
        temporary.epoch_ = 0;
        return true;
    }

    /// Makes target hold value at location of the recording with that epoch (a passive
    /// value for epoch 0), a location no other active names yet.
    static void set_result(badouble& target, double value, location_t location,
                           std::uint64_t epoch) noexcept {
        target.value_ = value;
        target.location_ = location;
        target.epoch_ = epoch;
        target.lent_ = false;
    }

    static void copy_into(badouble& target, const badouble& source) noexcept {
        target.value_ = source.value_;
        target.location_ = source.location_;
        target.epoch_ = source.epoch_;
        source.lent_ = true;
    }

    /// The location of a on the recording, or a new constant location with a's value if a is not
    /// on it. Unlike location_of, a stays off the tape: later operations on it still record their
    /// forms with a constant operand.
    static location_t operand_location(const badouble& a, Recording& recording) {
        return on_tape(a, recording) ? a.location_ : record_constant(recording, a.value_);
    }

    /// Records op of the locations of operands where any of them is on the tape; the others enter
    /// it as constants. For operations that have no forms with a constant operand.
    template <typename... Operands>
    static adub of_locations(Op op, double value, const Operands&... operands) {
        Recording* rec = active_recording();
        if (rec == nullptr || !(on_tape(operands, *rec) || ...)) return adub(value);
        return adub(value, record_op(*rec, op, value, operand_location(operands, *rec)...),
                    rec->epoch);
    }

    /// target = a where condition > 0, else b (which may be target itself).
    static void conditional(badouble& target, const badouble& condition, const badouble& a,
                            const badouble& b) {
        const bool first = condition.value_ > 0;
        Recording* rec = active_recording();
        if (rec == nullptr || !on_tape(condition, *rec)) {
            copy_into(target, first ? a : b);  // a constant condition fixes the choice on this tape
            return;
        }
        const double value = first ? a.value_ : b.value_;
        const location_t a_location = operand_location(a, *rec);
        const location_t b_location = operand_location(b, *rec);
        place(target,
              record_op(*rec, Op::cond_assign, value, a_location, b_location, condition.location_),
              *rec);
        target.value_ = value;
    }

    /// Records that `a op b` had outcome where a or b is on the tape.
    static void note_comparison(relation op, const badouble& a, const badouble& b, bool outcome) {
        Recording* rec = active_recording();
        if (rec == nullptr) return;
        const bool b_on = on_tape(b, *rec);
        if (on_tape(a, *rec)) {
            record_comparison(*rec, op, a.location_, b_on ? b.location_ : no_location, b.value_,
                              outcome);
        } else if (b_on) {
            record_comparison(*rec, mirrored(op), b.location_, no_location, a.value_, outcome);
        }
    }

    static void note_comparison(relation op, const badouble& a, double b, bool outcome) {
        Recording* rec = active_recording();
        if (rec != nullptr && on_tape(a, *rec)) {
            record_comparison(*rec, op, a.location_, no_location, b, outcome);
        }
    }

    static adub power(const badouble& x, const badouble& y);

    static void mark_independent(badouble& target, double v);
    static void mark_dependent(const badouble& source);
};

inline adub Recorder::power(const badouble& x, const badouble& y) {
    const double value = std::pow(x.value_, y.value_);
    Recording* rec = active_recording();
    if (rec == nullptr) return adub(value);
    const bool x_on = on_tape(x, *rec);
    const bool y_on = on_tape(y, *rec);
    if (x_on && y_on) {
        // The derivatives come from exp(y log x); the two inner values are only needed when the
        // recording keeps values.
        const double log_value = rec->keep_values ? std::log(x.value_) : 0.0;
        const location_t log_x = record_op(*rec, Op::log, log_value, x.location_);
        const location_t exponent =
            record_op(*rec, Op::mul, y.value_ * log_value, y.location_, log_x);
        return adub(value, record_op(*rec, Op::pow_exp, value, exponent, x.location_, y.location_),
                    rec->epoch);
    }
    if (x_on) {
        return adub(value,
                    record_op_with_constant(*rec, Op::pow_const, value, y.value_, x.location_),
                    rec->epoch);
    }
    if (y_on) {
        return adub(value,
                    record_op_with_constant(*rec, Op::const_pow, value, x.value_, y.location_),
                    rec->epoch);
    }
    return adub(value);
}

inline void Recorder::mark_independent(badouble& target, double v) {
    if (Recording* rec = active_recording()) {
        const location_t location = record_op(*rec, Op::independent, v);
        // Each list tests its room once, as it grows; where one cannot, the operation is taken
        // back, so that a failed allocation leaves the tape as it was.
        try {
            rec->independents.push_back(location);
            rec->independent_values.push_back(v);
        } catch (...) {
            take_back_independent(*rec);
            throw;
        }
        place(target, location, *rec);
    }
    target.value_ = v;
}

inline void Recorder::mark_dependent(const badouble& source) {
    Recording& rec = *active_recording();
    make_room_for_one(rec.dependents);
    rec.dependents.push_back(location_of(source, rec));
    source.lent_ = true;
}

}  // namespace detail

}  // namespace abi_v1
}  // namespace korvex
