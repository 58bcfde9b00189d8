// CRC-32C (the Castagnoli polynomial, as in iSCSI and ext4): the checksum of tape files.
#pragma once

#include <cstddef>
#include <cstdint>

namespace korvex {
inline namespace abi_v1 {
namespace detail {

/// The CRC-32C of the bytes that gave previous (0 for none) followed by data[0 .. size - 1], so
/// that a checksum can be taken piece by piece: crc32c(crc32c(0, a), b) is that of a then b. Runs
/// crc32c_instructions where the processor has them, crc32c_tables otherwise.
std::uint32_t crc32c(std::uint32_t previous, const unsigned char* data, std::size_t size) noexcept;

/// The same by slicing-by-8 tables, on any machine.
std::uint32_t crc32c_tables(std::uint32_t previous, const unsigned char* data,
                            std::size_t size) noexcept;

/// The same by the processor's CRC-32C instruction (x86-64 with SSE 4.2), which is several times
/// faster; only where crc32c_instructions_available() says so.
std::uint32_t crc32c_instructions(std::uint32_t previous, const unsigned char* data,
                                  std::size_t size) noexcept;
bool crc32c_instructions_available() noexcept;

}  // namespace detail
}  // namespace abi_v1
}  // namespace korvex
