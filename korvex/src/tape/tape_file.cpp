// Tapes as files and byte strings (docs/tape-format.md describes the layout). Writing copies the
// tape's streams as they are in memory; reading checks the whole input before anything changes:
// a file is untrusted, and a tape that the sweeps would read out of bounds must never be stored.
#include "korvex/tape_file.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <system_error>

#include "korvex/compose.h"
#include "korvex/error.h"
#include "tape/crc32c.h"
#include "tape/tape_store.h"

namespace korvex {
inline namespace abi_v1 {
namespace detail {
namespace {

constexpr unsigned char file_magic[8] = {'K', 'O', 'R', 'V', 'E', 'X', 'T', 'P'};
constexpr std::uint32_t byte_order_mark = 0x01020304u;
constexpr std::uint16_t major_version = 1;
constexpr std::uint16_t minor_version = 0;

// Byte offsets of the header fields.
constexpr std::size_t at_byte_order = 8;
constexpr std::size_t at_major = 12;
constexpr std::size_t at_minor = 14;
constexpr std::size_t at_header_size = 16;
constexpr std::size_t at_fingerprint = 24;
constexpr std::size_t at_counts = 32;  // the Counts fields, 8 bytes each, in their order
constexpr std::size_t count_fields = 10;
constexpr std::size_t header_size = at_counts + 8 * count_fields + 4;  // ends with its checksum
/// Enough to tell what a file is (magic, byte order, version) and how long its header is.
constexpr std::size_t prefix_size = 20;
/// Later minor versions may add header fields; more than this is damage, not a newer version.
constexpr std::uint32_t largest_header = 1u << 16;

/// A comparison record: constant, position, left, right, relation, outcome.
constexpr std::size_t comparison_record = 8 + 8 + 4 + 4 + 1 + 1;

/// The sizes in the header, in file order.
struct Counts {
    std::uint64_t operations = 0;
    std::uint64_t arguments = 0;  // entries of the argument stream, without the padding
    std::uint64_t constants = 0;  // likewise
    std::uint64_t comparisons = 0;
    std::uint64_t independents = 0;
    std::uint64_t dependents = 0;
    std::uint64_t locations = 0;
    std::uint64_t max_live = 0;
    std::uint64_t recorded_operations = 0;
    std::uint64_t extension_bytes = 0;  // written by later minor versions, skipped here

    std::uint64_t* field(std::size_t i) {
        std::uint64_t* fields[count_fields] = {
            &operations, &arguments, &constants, &comparisons,         &independents,
            &dependents, &locations, &max_live,  &recorded_operations, &extension_bytes};
        return fields[i];
    }
};

template <typename T>
void put(unsigned char* at, T value) {
    std::memcpy(at, &value, sizeof value);
}

template <typename T>
T get(const unsigned char* at) {
    T value;
    std::memcpy(&value, at, sizeof value);
    return value;
}

std::string hex(std::uint64_t value) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
    return text;
}

bool little_endian() {
    const std::uint32_t probe = 1;
    unsigned char first;
    std::memcpy(&first, &probe, 1);
    return first == 1;
}

std::string quoted(const std::string& path) { return '"' + path + '"'; }

/// Calls handle(piece, size) on consecutive pieces of the bytes at data, each small enough that
/// the checksum reads it from cache right after the copy that brought it there.
template <typename Byte, typename Handle>
void for_each_piece(Byte* data, std::size_t bytes, Handle&& handle) {
    constexpr std::size_t piece = std::size_t{1} << 17;
    for (std::size_t done = 0; done < bytes; done += piece) {
        handle(data + done, std::min(piece, bytes - done));
    }
}

// ---- writing --------------------------------------------------------------------------------

/// a * b, or false if it overflows.
bool multiply(std::uint64_t a, std::uint64_t b, std::uint64_t& product) {
    if (b != 0 && a > std::numeric_limits<std::uint64_t>::max() / b) return false;
    product = a * b;
    return true;
}

/// The size of the file that counts describe, with a header of header_bytes; false if it does
/// not fit 64 bits.
bool file_size(const Counts& counts, std::uint64_t header_bytes, std::uint64_t& size) {
    size = header_bytes + 4;  // the trailer's checksum
    const std::pair<std::uint64_t, std::uint64_t> sections[] = {
        {counts.operations, sizeof(Op)},
        {counts.arguments, sizeof(location_t)},
        {counts.constants, sizeof(double)},
        {counts.independents, sizeof(double)},
        {counts.dependents, sizeof(location_t)},
        {counts.comparisons, comparison_record},
        {counts.extension_bytes, 1},
    };
    for (const auto& [count, bytes] : sections) {
        std::uint64_t section_bytes = 0;
        if (!multiply(count, bytes, section_bytes) ||
            section_bytes > std::numeric_limits<std::uint64_t>::max() - size) {
            return false;
        }
        size += section_bytes;
    }
    return true;
}

Counts counts_of(const Tape& tape) {
    Counts counts;
    counts.operations = tape.ops.size();
    counts.arguments = tape.arguments.size() - Tape::argument_padding;
    counts.constants = tape.constants.size() - Tape::constant_padding;
    counts.comparisons = tape.comparisons.size();
    counts.independents = tape.independents.size();
    counts.dependents = tape.dependents.size();
    counts.locations = tape.location_count;
    counts.max_live = tape.max_live;
    counts.recorded_operations = tape.recorded_operations;
    return counts;
}

/// Writes tape through sink.write(bytes, size): the header, every stream, the checksum.
template <typename Sink>
void write_tape(const Tape& tape, Sink& sink) {
    Counts counts = counts_of(tape);

    unsigned char header[header_size] = {};
    std::memcpy(header, file_magic, sizeof file_magic);
    put(header + at_byte_order, byte_order_mark);
    put(header + at_major, major_version);
    put(header + at_minor, minor_version);
    put(header + at_header_size, static_cast<std::uint32_t>(header_size));
    put(header + at_fingerprint, op_table_fingerprint());
    for (std::size_t i = 0; i < count_fields; ++i)
        put(header + at_counts + 8 * i, *counts.field(i));
    put(header + header_size - 4, crc32c(0, header, header_size - 4));
    sink.write(header, header_size);

    std::uint32_t checksum = 0;
    const auto section = [&](const void* data, std::size_t bytes) {
        const auto* from = static_cast<const unsigned char*>(data);
        for_each_piece(from, bytes, [&](const unsigned char* piece, std::size_t size) {
            sink.write(piece, size);
            checksum = crc32c(checksum, piece, size);
        });
    };
    section(tape.ops.data(), counts.operations * sizeof(Op));
    section(tape.arguments.data(), counts.arguments * sizeof(location_t));
    section(tape.constants.data(), counts.constants * sizeof(double));
    section(tape.independent_values.data(), counts.independents * sizeof(double));
    section(tape.dependents.data(), counts.dependents * sizeof(location_t));
    unsigned char records[256 * comparison_record];
    const Comparison* comparison = tape.comparisons.begin();
    while (comparison != tape.comparisons.end()) {
        unsigned char* to = records;
        for (; comparison != tape.comparisons.end() && to != std::end(records); ++comparison) {
            put(to, comparison->constant);
            put(to + 8, static_cast<std::uint64_t>(comparison->position));
            put(to + 16, comparison->left);
            put(to + 20, comparison->right);
            to[24] = static_cast<unsigned char>(comparison->op);
            to[25] = comparison->outcome ? 1 : 0;
            to += comparison_record;
        }
        section(records, static_cast<std::size_t>(to - records));
    }
    unsigned char trailer[4];
    put(trailer, checksum);
    sink.write(trailer, sizeof trailer);
}

struct MemorySink {
    std::vector<unsigned char>& bytes;
    void write(const unsigned char* data, std::size_t size) {
        bytes.insert(bytes.end(), data, data + size);
    }
};

struct FileSink {
    std::FILE* file;
    const std::string& site;
    const std::string& path;
    void write(const unsigned char* data, std::size_t size) {
        if (size != 0 && std::fwrite(data, 1, size, file) != size) {
            const int code = errno;
            throw error(site + ": cannot write " + quoted(path) + ": " + std::strerror(code));
        }
    }
};

/// A name beside path that no other writer picks: the temporary file of a save.
std::string temporary_name(const std::string& path) {
    static std::atomic<unsigned> saves{0};
    std::random_device entropy;
    char suffix[40];
    std::snprintf(suffix, sizeof suffix, ".tmp-%08x%08x-%u", entropy(), entropy(),
                  saves.fetch_add(1, std::memory_order_relaxed));
    return path + suffix;
}

// ---- reading --------------------------------------------------------------------------------

[[noreturn]] void refuse(const std::string& site, const std::string& problem) {
    throw format_error(site + ": " + problem);
}

struct MemorySource {
    const unsigned char* data;
    std::uint64_t size;
    std::uint64_t offset = 0;
    void read(void* to, std::size_t bytes, const std::string&) {
        // Callers read no more than size, which they checked against the header.
        if (bytes != 0) std::memcpy(to, data + offset, bytes);
        offset += bytes;
    }
};

struct FileSource {
    std::FILE* file;
    std::uint64_t size;
    void read(void* to, std::size_t bytes, const std::string& site) {
        if (std::fread(to, 1, bytes, file) != bytes) {
            refuse(site, std::ferror(file)
                             ? std::string("cannot read: ") + std::strerror(errno)
                             : "the file ended early (was it changed while loading?)");
        }
    }
};

/// Where a walk over the operations is: the next operation's result location and its first
/// entries in the argument and constant streams.
struct WalkState {
    std::uint64_t result = 0;
    std::uint64_t argument = 0;
    std::uint64_t constant = 0;
};

/// What the walk of validate knows of a location. Not a character type, whose stores the
/// compiler would have to assume change every other variable of the walk.
enum class Written : std::uint8_t { not_yet, as_result };

/// Whether location may be read by an operation whose result is at location result: it was
/// written before, as a result (an auxiliary belongs to its operation alone). is_result has an
/// entry past the last location, so that the test reads no further whatever location is.
inline bool readable(std::uint64_t location, std::uint64_t result, const Written* is_result) {
    const bool before = location < result;
    return before & (is_result[before ? location : 0] == Written::as_result);
}

/// Says what is wrong with operation i, which the walk of validate found wrong at state.
[[noreturn, gnu::cold, gnu::noinline]] void report_operation(const Tape& tape, const Counts& counts,
                                                             std::size_t i, const WalkState& state,
                                                             const Written* is_result,
                                                             const std::string& site) {
    const auto code = static_cast<unsigned>(tape.ops.data()[i]);
    if (code >= static_cast<unsigned>(Op::count)) {
        refuse(site,
               "operation " + std::to_string(i) + " has the unknown code " + std::to_string(code));
    }
    if (code == static_cast<unsigned>(Op::external)) {
        refuse(site, "operation " + std::to_string(i) +
                         " calls code outside the tape, which no file holds (save_tape refuses "
                         "such tapes)");
    }
    const OpInfo& properties = op_table[code];
    const std::string which = "operation " + std::to_string(i) + " (" + properties.name + ")";
    if (properties.arguments > counts.arguments - state.argument ||
        properties.constants > counts.constants - state.constant) {
        refuse(site, which + " reads past the end of the " +
                         (properties.arguments > counts.arguments - state.argument ? "argument"
                                                                                   : "constant") +
                         " stream");
    }
    for (unsigned a = 0; a < properties.arguments; ++a) {
        const location_t location = tape.arguments.data()[state.argument + a];
        if (!readable(location, state.result, is_result)) {
            refuse(site, which + " reads location " + std::to_string(location) +
                             ", which no operation before it wrote as its result");
        }
    }
    if (1u + properties.auxiliaries > counts.locations - state.result) {
        refuse(site, which + " writes past the " + std::to_string(counts.locations) +
                         " locations of the header");
    }
    refuse(site, which + " is an independent beyond the " + std::to_string(counts.independents) +
                     " of the header");
}

/// The recorded comparisons as the walk of validate reaches them: each in order, and reading what
/// the operations before it wrote.
class ComparisonCheck {
  public:
    ComparisonCheck(const Tape& tape, const std::string& site)
        : tape_(tape),
          site_(site),
          comparison_(tape.comparisons.begin()),
          end_(tape.comparisons.end()) {}

    /// The position of the next comparison to check, or the largest size_t if none is left.
    std::size_t next() const {
        return comparison_ != end_ ? comparison_->position
                                   : std::numeric_limits<std::size_t>::max();
    }

    /// Checks the comparisons placed before operation position, with the locations below result
    /// written as is_result marks them.
    void check_before(std::size_t position, std::uint64_t result, const Written* is_result) {
        for (; comparison_ != end_ && comparison_->position <= position; ++comparison_) {
            const auto which = [&] {
                return "comparison " + std::to_string(comparison_ - tape_.comparisons.begin());
            };
            if (comparison_->position < previous_position_) {
                refuse(site_, which() + " is out of order: after operation " +
                                  std::to_string(comparison_->position) +
                                  ", the one before it after " +
                                  std::to_string(previous_position_));
            }
            previous_position_ = comparison_->position;
            if (!readable(comparison_->left, result, is_result) ||
                (comparison_->right != no_location &&
                 !readable(comparison_->right, result, is_result))) {
                refuse(
                    site_,
                    which() + " reads a location that no operation before it wrote as its result");
            }
        }
    }

    /// After the walk: no comparison may be left, placed beyond the last operation.
    void check_all_placed(std::uint64_t operations) const {
        if (comparison_ == end_) return;
        refuse(site_, "comparison " + std::to_string(comparison_ - tape_.comparisons.begin()) +
                          " is placed after operation " + std::to_string(comparison_->position) +
                          ", but the tape has " + std::to_string(operations) + " operations");
    }

  private:
    const Tape& tape_;
    const std::string& site_;
    const Comparison* comparison_;
    const Comparison* const end_;
    std::size_t previous_position_ = 0;
};

/// After the walk of validate: every stream consumed exactly as the header counts it, and every
/// dependent an operation's result.
void check_totals(const Tape& tape, const Counts& counts, const WalkState& state,
                  std::uint64_t independents_found, const Written* is_result,
                  const std::string& site) {
    const auto consumed = [&](std::uint64_t used, std::uint64_t held, const char* what) {
        if (used != held) {
            refuse(site, "the operations use " + std::to_string(used) + " " + what +
                             ", the header says " + std::to_string(held));
        }
    };
    consumed(state.argument, counts.arguments, "arguments");
    consumed(state.constant, counts.constants, "constants");
    consumed(state.result, counts.locations, "locations");
    consumed(independents_found, counts.independents, "independents");
    for (std::size_t i = 0; i < tape.dependents.size(); ++i) {
        if (!readable(tape.dependents[i], state.result, is_result)) {
            refuse(site, "dependent " + std::to_string(i) + " is location " +
                             std::to_string(tape.dependents[i]) +
                             ", which is no operation's result");
        }
    }
}

/// Checks every invariant that a sweep relies on, in one walk over the operations, and fills in
/// what is derived from them: the locations of the independents. A location is read only after the
/// operation that writes it and only as that operation's result; every stream is consumed exactly;
/// comparisons are in order, each reading what the operations before it wrote. The walk tests each
/// operation with one combined condition and leaves the report to report_operation: it is as fast
/// as reading the streams.
void validate(Tape& tape, const Counts& counts, const std::string& site) {
    std::vector<Written> marks(counts.locations + 1, Written::not_yet);
    Written* const is_result = marks.data();
    const location_t* const arguments = tape.arguments.data();
    const Op* const ops = tape.ops.data();
    WalkState state;
    ComparisonCheck comparisons(tape, site);
    tape.independents.resize(counts.independents);
    location_t* const independents = tape.independents.data();
    std::size_t independents_found = 0;
    // Locals, so that the compiler need not reload them from memory through the walk.
    const std::uint64_t operations = counts.operations, argument_total = counts.arguments,
                        constant_total = counts.constants, locations = counts.locations,
                        independent_total = counts.independents;
    std::size_t comparison_position = comparisons.next();
    for (std::size_t i = 0; i < operations; ++i) {
        if (i == comparison_position) {
            comparisons.check_before(i, state.result, is_result);
            comparison_position = comparisons.next();
        }
        const auto code = static_cast<unsigned>(ops[i]);
        if (code >= static_cast<unsigned>(Op::count) ||
            code == static_cast<unsigned>(Op::external)) {
            report_operation(tape, counts, i, state, is_result, site);
        }
        const OpInfo& properties = op_table[code];
        const unsigned argument_count = properties.arguments;
        const unsigned width = 1u + properties.auxiliaries;
        const bool independent = code == static_cast<unsigned>(Op::independent);
        // The argument stream is padded: a[0 .. 2] may be read while state.argument is at most
        // the count of arguments.
        const location_t* const a = arguments + state.argument;
        const bool fits = argument_count <= argument_total - state.argument &&
                          properties.constants <= constant_total - state.constant &&
                          width <= locations - state.result &&
                          (!independent || independents_found < independent_total);
        const bool operands_written =
            (argument_count < 1 || readable(a[0], state.result, is_result)) &&
            (argument_count < 2 || readable(a[1], state.result, is_result)) &&
            (argument_count < 3 || readable(a[2], state.result, is_result));
        if (!(fits && operands_written)) report_operation(tape, counts, i, state, is_result, site);
        is_result[state.result] = Written::as_result;
        if (independent) independents[independents_found++] = static_cast<location_t>(state.result);
        state.argument += argument_count;
        state.constant += properties.constants;
        state.result += width;
    }
    comparisons.check_before(counts.operations, state.result, is_result);
    comparisons.check_all_placed(counts.operations);
    check_totals(tape, counts, state, independents_found, is_result, site);
}

/// The header of a tape file from source, checked as far as it goes alone: its counts, and the
/// size it says it has; throws format_error naming site.
template <typename Source>
Counts read_header(Source& source, const std::string& site, std::uint32_t& declared_header) {
    const auto fail = [&site](const std::string& problem) { refuse(site, problem); };
    const std::string size_text = std::to_string(source.size) + " bytes";
    unsigned char prefix[prefix_size];
    if (source.size < sizeof file_magic) fail("not a korvex tape: only " + size_text);
    source.read(prefix, sizeof file_magic, site);
    if (std::memcmp(prefix, file_magic, sizeof file_magic) != 0) {
        fail("not a korvex tape: it does not start with \"KORVEXTP\"");
    }
    if (source.size < prefix_size) fail("truncated: " + size_text + ", shorter than a header");
    source.read(prefix + sizeof file_magic, prefix_size - sizeof file_magic, site);
    const auto mark = get<std::uint32_t>(prefix + at_byte_order);
    if (mark != byte_order_mark) {
        if (mark == 0x04030201u) {
            fail(std::string("written on a ") + (little_endian() ? "big" : "little") +
                 "-endian machine; this one is " + (little_endian() ? "little" : "big") +
                 "-endian, and tape files load only on machines of the byte order that wrote them");
        }
        fail("damaged: the byte-order mark is " + hex(mark) + ", not " + hex(byte_order_mark));
    }
    const auto major = get<std::uint16_t>(prefix + at_major);
    const auto minor = get<std::uint16_t>(prefix + at_minor);
    if (major != major_version) {
        fail("format version " + std::to_string(major) + "." + std::to_string(minor) +
             "; this library reads version " + std::to_string(major_version) + ".x only");
    }
    declared_header = get<std::uint32_t>(prefix + at_header_size);
    if (declared_header < header_size || declared_header > largest_header) {
        fail("damaged: a header of " + std::to_string(declared_header) + " bytes; version " +
             std::to_string(major_version) + " headers have " + std::to_string(header_size) +
             " or more");
    }
    if (source.size < declared_header) {
        fail("truncated: " + size_text + ", shorter than its header of " +
             std::to_string(declared_header));
    }
    std::vector<unsigned char> header(declared_header);
    std::memcpy(header.data(), prefix, prefix_size);
    source.read(header.data() + prefix_size, declared_header - prefix_size, site);
    const auto header_checksum = get<std::uint32_t>(header.data() + declared_header - 4);
    if (crc32c(0, header.data(), declared_header - 4) != header_checksum) {
        fail("damaged: the header's checksum does not match");
    }
    const auto fingerprint = get<std::uint64_t>(header.data() + at_fingerprint);
    if (fingerprint != op_table_fingerprint()) {
        fail("written with another operation table (fingerprint " + hex(fingerprint) +
             ", this library's is " + hex(op_table_fingerprint()) +
             "); load it with the korvex version that saved it");
    }
    Counts counts;
    for (std::size_t i = 0; i < count_fields; ++i) {
        *counts.field(i) = get<std::uint64_t>(header.data() + at_counts + 8 * i);
    }

    return counts;
}

/// Checks the counts of a header against the size of the input and against what the sweeps count
/// in an int, before anything is allocated for them.
void check_counts(const Counts& counts, std::uint32_t declared_header, std::uint64_t input_size,
                  const std::string& site) {
    const auto fail = [&site](const std::string& problem) { refuse(site, problem); };
    const std::string size_text = std::to_string(input_size) + " bytes";
    std::uint64_t expected = 0;
    if (!file_size(counts, declared_header, expected)) {
        fail("damaged: the header gives sizes beyond any file (" + size_text + " here)");
    }
    if (expected != input_size) {
        fail((expected > input_size ? "truncated: " : "damaged: ") + size_text +
             ", where the header describes " + std::to_string(expected));
    }
    std::uint64_t most_locations = 0;
    multiply(counts.operations, 1u + max_auxiliaries(), most_locations);  // below the input size
    if (counts.locations > most_locations || counts.locations >= no_location) {
        fail("damaged: " + std::to_string(counts.locations) + " locations for " +
             std::to_string(counts.operations) + " operations");
    }
    // The drivers count independents, dependents and changed comparisons in an int.
    constexpr auto int_limit = static_cast<std::uint64_t>(INT_MAX);
    if (counts.independents > int_limit || counts.dependents > int_limit ||
        counts.comparisons > int_limit) {
        fail("damaged: more independents, dependents or comparisons than an int counts");
    }
    if (counts.recorded_operations < counts.operations) {
        fail("damaged: " + std::to_string(counts.recorded_operations) + " operations recorded, " +
             "fewer than the " + std::to_string(counts.operations) + " on the tape");
    }
}

/// The comparison records of a tape file, read through section into tape; the first record of an
/// unknown relation or outcome is described in unknown_record (reported after the checksum, which
/// tells damage from a hostile file first) and skipped.
template <typename Section>
void read_comparisons(Tape& tape, const Counts& counts, Section&& section,
                      std::string& unknown_record) {
    unsigned char records[256 * comparison_record];
    tape.comparisons.reset(counts.comparisons);
    const auto record_count = static_cast<std::size_t>(counts.comparisons);
    for (std::size_t first = 0; first < record_count; first += 256) {
        const std::size_t count = std::min<std::size_t>(256, record_count - first);
        section(records, count * comparison_record);
        for (std::size_t i = 0; i < count; ++i) {
            const unsigned char* from = records + i * comparison_record;
            const std::size_t index = first + i;
            if (from[24] >= sizeof true_orderings || from[25] > 1) {
                if (unknown_record.empty()) {
                    unknown_record = "comparison " + std::to_string(index) +
                                     " has the unknown relation or outcome " +
                                     std::to_string(from[24]) + ", " + std::to_string(from[25]);
                }
                continue;
            }
            Comparison& comparison = tape.comparisons.data()[index];
            comparison.constant = get<double>(from);
            comparison.position = static_cast<std::size_t>(get<std::uint64_t>(from + 8));
            comparison.left = get<location_t>(from + 16);
            comparison.right = get<location_t>(from + 20);
            comparison.op = static_cast<relation>(from[24]);
            comparison.outcome = from[25] != 0;
            comparison.keeps_outcome = orderings_keeping(comparison.op, comparison.outcome);
        }
    }
}

/// Reads and checks a tape from source, or throws format_error naming site.
template <typename Source>
std::shared_ptr<Tape> read_tape(Source& source, const std::string& site) {
    const auto fail = [&site](const std::string& problem) { refuse(site, problem); };
    std::uint32_t declared_header = 0;
    const Counts counts = read_header(source, site, declared_header);
    check_counts(counts, declared_header, source.size, site);

    auto tape = std::make_shared<Tape>();
    std::uint32_t checksum = 0;
    const auto section = [&](void* to, std::size_t bytes) {
        for_each_piece(static_cast<unsigned char*>(to), bytes,
                       [&](unsigned char* piece, std::size_t size) {
                           source.read(piece, size, site);
                           checksum = crc32c(checksum, piece, size);
                       });
    };
    tape->ops.reset(counts.operations);
    section(tape->ops.data(), counts.operations * sizeof(Op));
    tape->arguments.reset(counts.arguments + Tape::argument_padding);
    section(tape->arguments.data(), counts.arguments * sizeof(location_t));
    std::fill_n(tape->arguments.data() + counts.arguments, Tape::argument_padding, 0);
    tape->constants.reset(counts.constants + Tape::constant_padding);
    section(tape->constants.data(), counts.constants * sizeof(double));
    std::fill_n(tape->constants.data() + counts.constants, Tape::constant_padding, 0.0);
    tape->independent_values.resize(counts.independents);
    section(tape->independent_values.data(), counts.independents * sizeof(double));
    tape->dependents.resize(counts.dependents);
    section(tape->dependents.data(), counts.dependents * sizeof(location_t));
    std::string unknown_record;
    read_comparisons(*tape, counts, section, unknown_record);
    // Extensions of later minor versions: checked by the checksum, and skipped.
    unsigned char skipped[256 * comparison_record];
    for (std::uint64_t left = counts.extension_bytes; left != 0;) {
        const std::size_t bytes =
            static_cast<std::size_t>(std::min<std::uint64_t>(left, sizeof skipped));
        section(skipped, bytes);
        left -= bytes;
    }
    unsigned char trailer[4];
    source.read(trailer, sizeof trailer, site);
    if (get<std::uint32_t>(trailer) != checksum) {
        fail("damaged: the checksum of the streams does not match");
    }
    if (!unknown_record.empty()) fail(unknown_record);

    validate(*tape, counts, site);
    tape->location_count = static_cast<location_t>(counts.locations);
    tape->max_live = static_cast<std::size_t>(counts.max_live);
    tape->recorded_operations = static_cast<std::size_t>(counts.recorded_operations);
    return tape;
}

/// Makes tape, read from a file or bytes for call, the tape of tag.
void publish(short tag, std::shared_ptr<Tape> tape, const std::string& call) {
    tape->tag = tag;
    tape->id = next_epoch();
    TapeEntry entry = prepare_tape_entry(tag);
    store_made_tape(entry, std::move(tape), call.c_str());
}

std::string tag_site(const char* call, short tag) {
    return std::string(call) + "(" + std::to_string(tag);
}

/// The tape of a save, unless it calls code outside it (call_external, call_tape): a file holds
/// operations and values, not functions or other tapes.
TapePointer savable_tape(short tag, const std::string& site) {
    TapePointer tape = find_tape(tag, site.c_str());
    if (tape->calls.empty()) return tape;
    const ExternalCall& call = tape->calls.front();
    const std::string what =
        call.nested != nullptr
            ? std::string("a nested tape (call_tape)")
            : "the external function '" + std::string(call.function->name()) + "' (call_external)";
    throw argument_error(site + ": tape " + std::to_string(tag) + " makes " +
                         std::to_string(tape->calls.size()) +
                         " calls of code outside it, the first to " + what +
                         "; a file holds operations only, so record the function flat to save it");
}

}  // namespace
}  // namespace detail

std::vector<unsigned char> serialize_tape(short tag) {
    using namespace detail;
    const std::string site = tag_site("serialize_tape", tag) + ")";
    const TapePointer tape = savable_tape(tag, site);
    std::vector<unsigned char> bytes;
    std::uint64_t size = 0;
    file_size(counts_of(*tape), header_size, size);  // a tape in memory fits
    bytes.reserve(static_cast<std::size_t>(size));
    MemorySink sink{bytes};
    write_tape(*tape, sink);
    return bytes;
}

void deserialize_tape(short tag, const unsigned char* data, std::size_t size) {
    using namespace detail;
    const std::string site = tag_site("deserialize_tape", tag) + ")";
    if (data == nullptr && size != 0) {
        throw argument_error(site + ": data is null but size is " + std::to_string(size));
    }
    MemorySource source{data, size};
    publish(tag, read_tape(source, site), site);
}

void save_tape(short tag, const std::string& path) {
    using namespace detail;
    const std::string site = tag_site("save_tape", tag) + ", " + quoted(path) + ")";
    const TapePointer tape = savable_tape(tag, site);
    const std::string temporary = temporary_name(path);
    std::FILE* file = std::fopen(temporary.c_str(), "wb");
    if (file == nullptr) {
        const int code = errno;
        throw error(site + ": cannot create " + quoted(temporary) + " to write " + quoted(path) +
                    ": " + std::strerror(code));
    }
    try {
        FileSink sink{file, site, path};
        write_tape(*tape, sink);
        // Closing flushes what the stream still buffers: a full disk may show only here.
        const bool closed = std::fclose(file) == 0;
        file = nullptr;
        if (!closed) {
            const int code = errno;
            throw error(site + ": cannot write " + quoted(path) + ": " + std::strerror(code));
        }
        std::error_code renamed;
        std::filesystem::rename(temporary, path, renamed);
        if (renamed) {
            throw error(site + ": cannot replace " + quoted(path) + ": " + renamed.message());
        }
    } catch (...) {
        if (file != nullptr) std::fclose(file);
        std::remove(temporary.c_str());
        throw;
    }
}

void load_tape(short tag, const std::string& path) {
    using namespace detail;
    const std::string site = tag_site("load_tape", tag) + ", " + quoted(path) + ")";
    std::error_code sized;
    const std::uintmax_t size = std::filesystem::file_size(path, sized);
    if (sized) refuse(site, "cannot read: " + sized.message());
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        const int code = errno;
        refuse(site, std::string("cannot open: ") + std::strerror(code));
    }
    std::shared_ptr<Tape> tape;
    try {
        FileSource source{file, size};
        tape = read_tape(source, site);
    } catch (...) {
        std::fclose(file);
        throw;
    }
    std::fclose(file);
    publish(tag, std::move(tape), site);
}

}  // namespace abi_v1
}  // namespace korvex
