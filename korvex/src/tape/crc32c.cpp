// CRC-32C by the processor's instruction where there is one, and otherwise by slicing-by-8: eight
// table lookups per eight bytes, with no dependence between the lookups of a step, instead of one
// dependent lookup per byte.
#include "tape/crc32c.h"

#include <cstring>

namespace korvex {
inline namespace abi_v1 {
namespace detail {
namespace {

struct Tables {
    std::uint32_t entry[8][256];
};

constexpr Tables make_tables() {
    constexpr std::uint32_t reflected_polynomial = 0x82F63B78u;
    Tables tables{};
    for (std::uint32_t byte = 0; byte < 256; ++byte) {
        std::uint32_t crc = byte;
        for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ ((crc & 1u) * reflected_polynomial);
        tables.entry[0][byte] = crc;
    }
    // entry[k][b]: the CRC of byte b followed by k zero bytes.
    for (int k = 1; k < 8; ++k) {
        for (int byte = 0; byte < 256; ++byte) {
            const std::uint32_t before = tables.entry[k - 1][byte];
            tables.entry[k][byte] = (before >> 8) ^ tables.entry[0][before & 0xFFu];
        }
    }
    return tables;
}

constexpr Tables tables = make_tables();

/// Four bytes as a little-endian number, whatever the machine's byte order (a single load where
/// it is little-endian).
inline std::uint32_t little_endian_word(const unsigned char* p) noexcept {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

}  // namespace

std::uint32_t crc32c_tables(std::uint32_t previous, const unsigned char* data,
                            std::size_t size) noexcept {
    const auto& t = tables.entry;
    std::uint32_t crc = ~previous;
    for (; size >= 8; size -= 8, data += 8) {
        const std::uint32_t low = crc ^ little_endian_word(data);
        const std::uint32_t high = little_endian_word(data + 4);
        crc = t[7][low & 0xFFu] ^ t[6][(low >> 8) & 0xFFu] ^ t[5][(low >> 16) & 0xFFu] ^
              t[4][low >> 24] ^ t[3][high & 0xFFu] ^ t[2][(high >> 8) & 0xFFu] ^
              t[1][(high >> 16) & 0xFFu] ^ t[0][high >> 24];
    }
    for (; size != 0; --size, ++data) crc = (crc >> 8) ^ t[0][(crc ^ *data) & 0xFFu];
    return ~crc;
}

#if (defined(__GNUC__) || defined(__clang__)) && defined(__x86_64__)

__attribute__((target("sse4.2"))) std::uint32_t crc32c_instructions(std::uint32_t previous,
                                                                    const unsigned char* data,
                                                                    std::size_t size) noexcept {
    std::uint64_t crc = ~previous;
    for (; size >= 8; size -= 8, data += 8) {
        std::uint64_t word;
        std::memcpy(&word, data, sizeof word);
        crc = __builtin_ia32_crc32di(crc, word);
    }
    auto narrow = static_cast<std::uint32_t>(crc);
    for (; size != 0; --size, ++data) narrow = __builtin_ia32_crc32qi(narrow, *data);
    return ~narrow;
}

bool crc32c_instructions_available() noexcept { return __builtin_cpu_supports("sse4.2"); }

#else

std::uint32_t crc32c_instructions(std::uint32_t previous, const unsigned char* data,
                                  std::size_t size) noexcept {
    return crc32c_tables(previous, data, size);
}

bool crc32c_instructions_available() noexcept { return false; }

#endif

std::uint32_t crc32c(std::uint32_t previous, const unsigned char* data, std::size_t size) noexcept {
    static const bool instructions = crc32c_instructions_available();
    return instructions ? crc32c_instructions(previous, data, size)
                        : crc32c_tables(previous, data, size);
}

}  // namespace detail
}  // namespace abi_v1
}  // namespace korvex
