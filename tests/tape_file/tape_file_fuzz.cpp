// Damaged and hostile tape files: saved tapes of random programs, mutated (bits flipped, bytes
// overwritten, inserted or deleted, the input cut short, a size field set to a huge value, an
// operand pointed at another location, an operation given another code), half of them with both
// checksums recomputed afterwards, as a hostile file would have them, so that the checks behind
// the checksums are reached. Each mutated input must be refused with format_error, leaving the
// tag's previous tape in place, or load as a tape that every driver sweeps without fault. Under
// AddressSanitizer and UndefinedBehaviorSanitizer any read or write out of bounds on the way stops
// the run.
//
//     tape_file_fuzz --cases N --seed S [--case K]
//
// runs cases 0 .. N - 1 of seed S (or case K alone, to replay a failure); it prints how the cases
// ended and exits non-zero at the first one that ends otherwise.
#include <korvex/korvex.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "every_driver.h"
#include "tape_bytes.h"

namespace {

constexpr short kTag = 5;
constexpr short kBaseTag = 6;

using tape_file_check::read_at;
using tape_file_check::reseal;
using tape_file_check::write_at;

using Random = std::mt19937_64;

int uniform(Random& rnd, int low, int high) {
    return std::uniform_int_distribution<int>(low, high)(rnd);
}

/// Records a random program of every kind of operation (comparisons and fusable pairs included)
/// on tag.
void record_random_tape(short tag, Random& rnd) {
    const int n = uniform(rnd, 1, 4);
    const int m = uniform(rnd, 1, 3);
    const int length = uniform(rnd, 3, 40);
    std::uniform_real_distribution<double> value(-2.0, 2.0);
    korvex::trace_on(tag);
    std::vector<korvex::adouble> pool(static_cast<std::size_t>(n));
    for (korvex::adouble& x : pool) x <<= value(rnd);
    const auto pick = [&]() -> const korvex::adouble& {
        return pool[static_cast<std::size_t>(uniform(rnd, 0, static_cast<int>(pool.size()) - 1))];
    };
    for (int step = 0; step < length; ++step) {
        const korvex::adouble& a = pick();
        const korvex::adouble& b = pick();
        const double c = value(rnd);
        korvex::adouble r;
        switch (uniform(rnd, 0, 19)) {
            case 0:
                r = a + b;
                break;
            case 1:
                r = a - b * c;
                break;
            case 2:
                r = a * b;
                break;
            case 3:
                r = a / (b * b + 1.0);
                break;
            case 4:
                r = c - a;
                break;
            case 5:
                r = c / (a * a + 1.0);
                break;
            case 6:
                r = -a + c * b;
                break;
            case 7:
                r = korvex::exp(0.1 * a) + korvex::log(korvex::fabs(b) + 1.0);
                break;
            case 8:
                r = korvex::sin(a) * korvex::cos(b);
                break;
            case 9:
                r = korvex::tan(a) + korvex::atan(b) + korvex::sqrt(korvex::fabs(a));
                break;
            case 10:
                r = korvex::asin(korvex::tanh(a)) + korvex::acos(korvex::tanh(b));
                break;
            case 11:
                r = korvex::sinh(a) + korvex::cosh(b) + korvex::asinh(a);
                break;
            case 12:
                r = korvex::acosh(a * a + 1.5) + korvex::atanh(korvex::tanh(b));
                break;
            case 13:
                r = korvex::log10(a * a + 1.0) + korvex::log1p(b * b) + korvex::expm1(a);
                break;
            case 14:
                r = korvex::cbrt(a) + korvex::erf(b) + korvex::erfc(a);
                break;
            case 15:
                r = korvex::floor(a) + korvex::ceil(b);
                break;
            case 16:
                r = korvex::atan2(a, b) + korvex::atan2(a, c) + korvex::atan2(c, b) +
                    korvex::hypot(a, b) + korvex::hypot(a, c);
                break;
            case 17:
                r = korvex::pow(a, 3.0) + korvex::pow(1.5, b) +
                    korvex::pow(korvex::fabs(a) + 0.5, b);
                break;
            case 18:
                korvex::condassign(r, a, b, a + c);
                break;
            default:
                // A comparison of two actives and one with a double, then their fmax and fmin.
                r = (a < b ? a : b) + (c <= a ? korvex::fmax(a, b) : korvex::fmin(a, c));
                break;
        }
        pool.push_back(r);
    }
    for (int i = 0; i < m; ++i) {
        double y;
        pool[pool.size() - 1 - static_cast<std::size_t>(i)] >>= y;
    }
    korvex::trace_off();
}

/// Huge and edge values for a size field.
std::uint64_t huge_value(Random& rnd, std::uint64_t size) {
    const std::uint64_t choices[] = {~std::uint64_t{0},
                                     std::uint64_t{1} << 63,
                                     std::uint64_t{1} << 32,
                                     (std::uint64_t{1} << 32) - 1,
                                     (~std::uint64_t{0}) / 4 + 1,
                                     (~std::uint64_t{0}) / 8 + 1,
                                     (~std::uint64_t{0}) / 26 + 1,
                                     size,
                                     size / 4,
                                     rnd()};
    return choices[uniform(rnd, 0, static_cast<int>(std::size(choices)) - 1)];
}

enum Mutation {
    flip,
    overwrite,
    insert,
    erase,
    truncate,
    huge_size,
    retarget,
    recode,
    mutation_count
};
const char* const mutation_names[] = {"bit flips",          "overwritten bytes", "inserted bytes",
                                      "deleted bytes",      "truncation",        "huge size field",
                                      "operand retargeted", "operation recoded"};

void mutate(std::vector<unsigned char>& bytes, Mutation kind, Random& rnd) {
    const auto position = [&](std::size_t limit) {
        return static_cast<std::size_t>(
            std::uniform_int_distribution<std::uint64_t>(0, limit == 0 ? 0 : limit - 1)(rnd));
    };
    switch (kind) {
        case flip:
            for (int i = uniform(rnd, 1, 4); i > 0; --i) {
                bytes[position(bytes.size())] ^=
                    static_cast<unsigned char>(1u << uniform(rnd, 0, 7));
            }
            break;
        case overwrite:
            for (int i = uniform(rnd, 1, 4); i > 0; --i) {
                bytes[position(bytes.size())] = static_cast<unsigned char>(rnd());
            }
            break;
        case insert: {
            std::vector<unsigned char> added(static_cast<std::size_t>(uniform(rnd, 1, 16)));
            for (unsigned char& byte : added) byte = static_cast<unsigned char>(rnd());
            const auto at = static_cast<std::ptrdiff_t>(position(bytes.size() + 1));
            bytes.insert(bytes.begin() + at, added.begin(), added.end());
            break;
        }
        case erase: {
            const std::size_t at = position(bytes.size());
            const std::size_t count = std::min<std::size_t>(
                bytes.size() - at, static_cast<std::size_t>(uniform(rnd, 1, 16)));
            bytes.erase(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                        bytes.begin() + static_cast<std::ptrdiff_t>(at + count));
            break;
        }
        case truncate:
            bytes.resize(position(bytes.size()));
            break;
        case huge_size: {
            // The header size (a 32-bit field at byte 16) or one of the ten 64-bit counts from
            // byte 32.
            const int field = uniform(rnd, -1, 9);
            const std::uint64_t value = huge_value(rnd, bytes.size());
            if (field < 0) {
                write_at(bytes, 16, static_cast<std::uint32_t>(value));
            } else {
                write_at(bytes, 32 + 8 * static_cast<std::size_t>(field), value);
            }
            break;
        }
        case retarget: {
            // An argument entry made another location of the tape, written before or not, a
            // result or an auxiliary: with the checksums recomputed, a tape of another shape.
            const auto operations = read_at<std::uint64_t>(bytes, 32);
            const auto arguments = read_at<std::uint64_t>(bytes, 40);
            const auto locations = read_at<std::uint64_t>(bytes, 80);
            if (arguments == 0) break;
            const std::size_t at = read_at<std::uint32_t>(bytes, 16) + operations +
                                   4 * static_cast<std::size_t>(position(arguments));
            write_at(bytes, at, static_cast<std::uint32_t>(position(locations + 2)));
            break;
        }
        case recode: {
            // An operation given another code, most of them known ones: where the new one reads
            // as many arguments and constants and has as many auxiliaries, the tape still loads
            // and computes something else.
            const auto operations = read_at<std::uint64_t>(bytes, 32);
            const std::size_t at = read_at<std::uint32_t>(bytes, 16) + position(operations);
            bytes[at] = static_cast<unsigned char>(uniform(rnd, 0, 63));
            break;
        }
        case mutation_count:
            break;
    }
}

struct Options {
    std::uint64_t cases = 1000;
    std::uint64_t seed = 1;
    long long only = -1;
};

bool parse(int argc, char** argv, Options& options) {
    for (int i = 1; i < argc; ++i) {
        const std::string flag = argv[i];
        if (i + 1 >= argc) return false;
        char* end = nullptr;
        const unsigned long long value = std::strtoull(argv[++i], &end, 10);
        if (end == nullptr || *end != '\0') return false;
        if (flag == "--cases") {
            options.cases = value;
        } else if (flag == "--seed") {
            options.seed = value;
        } else if (flag == "--case") {
            options.only = static_cast<long long>(value);
        } else {
            return false;
        }
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (!parse(argc, argv, options)) {
        std::fprintf(stderr, "usage: tape_file_fuzz [--cases N] [--seed S] [--case K]\n");
        return 2;
    }
    const std::string file_path = (std::filesystem::temp_directory_path() /
                                   ("tape_file_fuzz_" + std::to_string(options.seed) + "_" +
                                    std::to_string(std::random_device{}()) + ".tape"))
                                      .string();
    // Saved tapes of a few random programs are what each case mutates.
    std::vector<std::vector<unsigned char>> originals;
    Random corpus(options.seed);
    for (int i = 0; i < 12; ++i) {
        record_random_tape(kBaseTag, corpus);
        originals.push_back(korvex::serialize_tape(kBaseTag));
    }
    long refused[mutation_count][2] = {}, loaded[mutation_count][2] = {};
    std::vector<unsigned char> current = originals[0];
    korvex::deserialize_tape(kTag, current.data(), current.size());
    const std::uint64_t first = options.only >= 0 ? static_cast<std::uint64_t>(options.only) : 0;
    const std::uint64_t end = options.only >= 0 ? first + 1 : options.cases;
    for (std::uint64_t k = first; k < end; ++k) {
        Random rnd(options.seed * 0x9E3779B97F4A7C15ull + k);
        std::vector<unsigned char> bytes = originals[static_cast<std::size_t>(
            uniform(rnd, 0, static_cast<int>(originals.size()) - 1))];
        const auto kind = static_cast<Mutation>(uniform(rnd, 0, mutation_count - 1));
        mutate(bytes, kind, rnd);
        const bool resealed = uniform(rnd, 0, 1) == 1;
        if (resealed) reseal(bytes);
        const auto fault = [&](const std::string& what) {
            std::fprintf(
                stderr,
                "tape_file_fuzz: case %llu of seed %llu (%s%s): %s\n  replay: "
                "tape_file_fuzz --seed %llu --case %llu\n",
                static_cast<unsigned long long>(k), static_cast<unsigned long long>(options.seed),
                mutation_names[kind], resealed ? ", checksums recomputed" : "", what.c_str(),
                static_cast<unsigned long long>(options.seed), static_cast<unsigned long long>(k));
            std::exit(1);
        };
        try {
            // One case in 64 through a file, so that the file reader meets the same inputs.
            if (k % 64 == 0) {
                std::FILE* file = std::fopen(file_path.c_str(), "wb");
                if (file == nullptr ||
                    std::fwrite(bytes.data(), 1, bytes.size(), file) != bytes.size() ||
                    std::fclose(file) != 0) {
                    fault("cannot write " + file_path);
                }
                korvex::load_tape(kTag, file_path);
            } else {
                korvex::deserialize_tape(kTag, bytes.data(), bytes.size());
            }
        } catch (const korvex::format_error&) {
            ++refused[kind][resealed];
            if (korvex::serialize_tape(kTag) != current) fault("a refused input changed the tape");
            continue;
        } catch (const std::exception& e) {
            fault(std::string("refused with another exception than format_error: ") + e.what());
        }
        ++loaded[kind][resealed];
        // What a later version may add (header fields, extension bytes) is not kept.
        current = korvex::serialize_tape(kTag);
        std::size_t stats[korvex::stat_count];
        korvex::tapestats(kTag, stats);
        std::vector<double> x(stats[korvex::stat_independents]);
        for (std::size_t j = 0; j < x.size(); ++j) x[j] = 0.25 + 0.5 * static_cast<double>(j);
        try {
            tape_file_check::every_driver(kTag, x);
        } catch (const std::exception& e) {
            fault(std::string("a driver failed on the loaded tape: ") + e.what());
        }
    }
    std::remove(file_path.c_str());
    std::printf("tape_file_fuzz: seed %llu, cases %llu .. %llu\n",
                static_cast<unsigned long long>(options.seed),
                static_cast<unsigned long long>(first), static_cast<unsigned long long>(end));
    std::printf("  %-18s %26s %26s\n", "mutation", "refused / loaded, as mutated",
                "with checksums recomputed");
    for (int kind = 0; kind < mutation_count; ++kind) {
        std::printf("  %-18s %16ld / %-9ld %16ld / %-9ld\n", mutation_names[kind], refused[kind][0],
                    loaded[kind][0], refused[kind][1], loaded[kind][1]);
    }
    return 0;
}
