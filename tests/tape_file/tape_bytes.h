// Tape files as bytes, for tests that change them: the format's checksum computed bit by bit
// (independent of the library's table-driven and instruction-based ones), and fields read and
// written in place (docs/tape-format.md gives the layout).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace tape_file_check {

using Bytes = std::vector<unsigned char>;

/// CRC-32C by its definition, one bit at a time.
inline std::uint32_t bitwise_crc32c(const unsigned char* data, std::size_t size) {
    std::uint32_t crc = 0xFFFFFFFFu;
    for (std::size_t i = 0; i < size; ++i) {
        crc ^= data[i];
        for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0x82F63B78u & (0u - (crc & 1u)));
    }
    return ~crc;
}

template <typename T>
T read_at(const Bytes& bytes, std::size_t at) {
    T value;
    std::memcpy(&value, bytes.data() + at, sizeof value);
    return value;
}

template <typename T>
void write_at(Bytes& bytes, std::size_t at, T value) {
    std::memcpy(bytes.data() + at, &value, sizeof value);
}

/// Recomputes the header's checksum (its last 4 bytes; its size is at byte 16) and that of the
/// streams (the last 4 bytes), as a hostile writer would after changing the contents; leaves
/// bytes alone where the header size leaves no room for both.
inline void reseal(Bytes& bytes) {
    if (bytes.size() < 20) return;
    const auto header = read_at<std::uint32_t>(bytes, 16);
    if (header < 8 || header > bytes.size() - 4) return;
    write_at(bytes, header - 4, bitwise_crc32c(bytes.data(), header - 4));
    write_at(bytes, bytes.size() - 4,
             bitwise_crc32c(bytes.data() + header, bytes.size() - 4 - header));
}

}  // namespace tape_file_check
