// The checksum of tape files: the table-driven and the instruction-based CRC-32C against a bitwise
// computation and the published check value, over every length and alignment of a short buffer
// and piece by piece.
#include "tape/crc32c.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "tape_bytes.h"

namespace {

using korvex::detail::crc32c;
using korvex::detail::crc32c_instructions;
using korvex::detail::crc32c_instructions_available;
using korvex::detail::crc32c_tables;

using Implementation = std::uint32_t (*)(std::uint32_t, const unsigned char*, std::size_t);

std::vector<Implementation> implementations() {
    std::vector<Implementation> found = {crc32c_tables, crc32c};
    if (crc32c_instructions_available()) found.push_back(crc32c_instructions);
    return found;
}

TEST(Crc32c, GivesTheCheckValue) {
    const unsigned char digits[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    for (const Implementation f : implementations()) {
        EXPECT_EQ(f(0, digits, sizeof digits), 0xE3069283u);
        EXPECT_EQ(f(0, digits, 0), 0u);
    }
}

TEST(Crc32c, AgreesWithTheBitwiseDefinitionAtEveryLengthAndAlignment) {
    std::mt19937 rnd(3);
    std::vector<unsigned char> buffer(300);
    for (unsigned char& byte : buffer) byte = static_cast<unsigned char>(rnd());
    for (const Implementation f : implementations()) {
        for (std::size_t offset = 0; offset < 8; ++offset) {
            for (std::size_t size = 0; offset + size <= buffer.size(); ++size) {
                const unsigned char* data = buffer.data() + offset;
                ASSERT_EQ(f(0, data, size), tape_file_check::bitwise_crc32c(data, size))
                    << offset << " " << size;
                // Piece by piece, cut anywhere.
                const std::size_t cut = size / 3;
                EXPECT_EQ(f(f(0, data, cut), data + cut, size - cut),
                          tape_file_check::bitwise_crc32c(data, size));
            }
        }
    }
}

}  // namespace
