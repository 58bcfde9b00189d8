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
    static slot_t location(const badouble& a, Recording& recording) {
        if (!on_tape(a, recording)) {
            a.slot_ = record_constant(recording, a.value_);
            a.epoch_ = recording.epoch;
        }
        return a.slot_;
    }

    static void place(const badouble& target, slot_t slot, const Recording& recording) noexcept {
        target.slot_ = slot;
        target.epoch_ = recording.epoch;
    }

    KORVEX_RECORDING static adub unary(Op op, const badouble& a, double value) {
        Recording* rec = active_recording();
        if (rec == nullptr || !on_tape(a, *rec)) return adub(value);
        const slot_t slot = record_op(*rec, op, value, a.slot_);
        if (info(op).checks_outcome) {
            // NaN == NaN is false, and stays so at a point where the result is NaN again.
            record_comparison(*rec, relation::equal, slot, no_location, value, value == value);
        }
        return adub(value, slot, rec->epoch);
    }

    KORVEX_RECORDING static adub with_constant(Op op, const badouble& a, double c, double value) {
        Recording* rec = active_recording();
        if (rec == nullptr || !on_tape(a, *rec)) return adub(value);
        return adub(value, record_op_with_constant(*rec, op, value, c, a.slot_), rec->epoch);
    }

    /// Records op(a, b) with its value and returns the result's location, or false where both
    /// are constants.
    KORVEX_RECORDING static bool record_binary(Recording& rec, Op op, const badouble& a,
                                               const badouble& b, double value, slot_t& slot) {
        const bool a_on = on_tape(a, rec);
        const bool b_on = on_tape(b, rec);
        if (a_on && b_on) {
            slot = record_op(rec, op, value, a.slot_, b.slot_);
        } else if (b_on) {
            slot = record_op_with_constant(rec, info(op).first_constant, value, a.value_, b.slot_);
        } else if (a_on) {
            slot = record_op_with_constant(rec, info(op).second_constant, value, b.value_, a.slot_);
        } else {
            return false;
        }
        return true;
    }

    KORVEX_RECORDING static adub binary(Op op, const badouble& a, const badouble& b, double value) {
        Recording* rec = active_recording();
        slot_t slot = 0;
        if (rec == nullptr || !record_binary(*rec, op, a, b, value, slot)) return adub(value);
        return adub(value, slot, rec->epoch);
    }

    /// A copy that shares a's location: unary plus records nothing.
    KORVEX_RECORDING static adub copy(const badouble& a) {
        return adub(a.value_, a.slot_, a.epoch_);
    }

    KORVEX_RECORDING static void update_with_constant(badouble& target, Op op, double c,
                                                      double value) {
        Recording* rec = active_recording();
        if (rec != nullptr && on_tape(target, *rec)) {
            target.slot_ = record_op_with_constant(*rec, op, value, c, target.slot_);
        }
        target.value_ = value;
    }

    KORVEX_RECORDING static void update_binary(badouble& target, Op op, const badouble& b,
                                               double value) {
        Recording* rec = active_recording();
        slot_t slot = 0;
        if (rec != nullptr && record_binary(*rec, op, target, b, value, slot))
            place(target, slot, *rec);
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
        const slot_t t = temporary.slot_;
        if (t + 1 != rec->slot_count || target.slot_ == t || rec->ops.back() != Op::mul_const) {
            return false;
        }
        // Nothing may have read the product since: a comparison after it (a copy or a dependent
        // lends its location, tested above).
        if (rec->comparisons.size() != 0 && rec->comparisons.back().position == rec->ops.size()) {
            return false;
        }
        // The product took the room of the widest operation, which the second argument fits in.
        slot_t& x = rec->arguments.back();
        const slot_t scaled = x;
        x = target.slot_;
        rec->arguments.append(scaled);
        rec->constants.back() *= sign;
        rec->ops.back() = Op::add_scaled;
        if (rec->keep_values) rec->values.back() = value;
        target.slot_ = t;
        target.value_ = value;
        temporary.epoch_ = 0;
        return true;
    }

    /// Makes target hold value at location slot of the recording with that epoch (a passive
    /// value for epoch 0), a location no other active names yet.
    static void set_result(badouble& target, double value, slot_t slot,
                           std::uint64_t epoch) noexcept {
        target.value_ = value;
        target.slot_ = slot;
        target.epoch_ = epoch;
        target.lent_ = false;
    }

    static void copy_into(badouble& target, const badouble& source) noexcept {
        target.value_ = source.value_;
        target.slot_ = source.slot_;
        target.epoch_ = source.epoch_;
        source.lent_ = true;
    }

    /// The location of a on the recording, or a new constant location with a's value if a is not
    /// on it. Unlike location, a stays off the tape: later operations on it still record their
    /// forms with a constant operand.
    static slot_t operand_location(const badouble& a, Recording& recording) {
        return on_tape(a, recording) ? a.slot_ : record_constant(recording, a.value_);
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
        const slot_t a_slot = operand_location(a, *rec);
        const slot_t b_slot = operand_location(b, *rec);
        place(target, record_op(*rec, Op::cond_assign, value, a_slot, b_slot, condition.slot_),
              *rec);
        target.value_ = value;
    }

    /// Records that `a op b` had outcome where a or b is on the tape.
    static void note_comparison(relation op, const badouble& a, const badouble& b, bool outcome) {
        Recording* rec = active_recording();
        if (rec == nullptr) return;
        const bool b_on = on_tape(b, *rec);
        if (on_tape(a, *rec)) {
            record_comparison(*rec, op, a.slot_, b_on ? b.slot_ : no_location, b.value_, outcome);
        } else if (b_on) {
            record_comparison(*rec, mirrored(op), b.slot_, no_location, a.value_, outcome);
        }
    }

    static void note_comparison(relation op, const badouble& a, double b, bool outcome) {
        Recording* rec = active_recording();
        if (rec != nullptr && on_tape(a, *rec)) {
            record_comparison(*rec, op, a.slot_, no_location, b, outcome);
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
        const slot_t log_x = record_op(*rec, Op::log, log_value, x.slot_);
        const slot_t exponent = record_op(*rec, Op::mul, y.value_ * log_value, y.slot_, log_x);
        return adub(value, record_op(*rec, Op::pow_exp, value, exponent, x.slot_, y.slot_),
                    rec->epoch);
    }
    if (x_on) {
        return adub(value, record_op_with_constant(*rec, Op::pow_const, value, y.value_, x.slot_),
                    rec->epoch);
    }
    if (y_on) {
        return adub(value, record_op_with_constant(*rec, Op::const_pow, value, x.value_, y.slot_),
                    rec->epoch);
    }
    return adub(value);
}

inline void Recorder::mark_independent(badouble& target, double v) {
    if (Recording* rec = active_recording()) {
        // Room first, so that a failed allocation leaves the tape as it was.
        make_room_for_one(rec->independents);
        make_room_for_one(rec->independent_values);
        const slot_t slot = record_op(*rec, Op::independent, v);
        rec->independents.push_back(slot);
        rec->independent_values.push_back(v);
        place(target, slot, *rec);
    }
    target.value_ = v;
}

inline void Recorder::mark_dependent(const badouble& source) {
    Recording& rec = *active_recording();
    make_room_for_one(rec.dependents);
    rec.dependents.push_back(location(source, rec));
    source.lent_ = true;
}

}  // namespace detail

}  // namespace abi_v1
}  // namespace korvex
