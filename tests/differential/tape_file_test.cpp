// Tapes through bytes and files: every case's tape, serialized and loaded under another tag, and
// saved to a file and loaded from it, gives every driver's results bit for bit as the recorded
// tape does, at the recorded point and at a second one (where comparisons may change).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../tape_file/every_driver.h"
#include "../tape_file/temporary_file.h"
#include "case_runner.h"
#include "korvex/korvex.h"
#include "taped_graph.h"

namespace differential {
namespace {

constexpr short kTag = 61;
constexpr short kFromBytesTag = 62;
constexpr short kFromFileTag = 63;

TEST(TapeFiles, LoadedTapesGiveEveryDriversResultsBitwise) {
    const std::string path = tape_file_check::temporary_path("differential_tape_file.tape");
    for_each_case(Family::all, [&path](const Graph& g, Report& report) {
        for (const Dependents dependents : {Dependents::outputs, Dependents::sum}) {
            record(kTag, g, {dependents});
            const std::vector<unsigned char> bytes = korvex::serialize_tape(kTag);
            korvex::deserialize_tape(kFromBytesTag, bytes.data(), bytes.size());
            korvex::save_tape(kTag, path);
            korvex::load_tape(kFromFileTag, path);
            if (korvex::serialize_tape(kFromBytesTag) != bytes ||
                korvex::serialize_tape(kFromFileTag) != bytes) {
                report.fail("a loaded tape serializes to other bytes than its original");
            }
            for (const std::vector<double>* point : {&g.x, &g.x2}) {
                const std::vector<double> expected = tape_file_check::every_driver(kTag, *point);
                for (const short copy : {kFromBytesTag, kFromFileTag}) {
                    const std::vector<double> actual = tape_file_check::every_driver(copy, *point);
                    const std::size_t at = tape_file_check::first_difference(expected, actual);
                    if (at != expected.size()) {
                        report.fail(std::string(copy == kFromBytesTag ? "deserialized" : "loaded") +
                                    " tape: driver result " + std::to_string(at) + " of " +
                                    std::to_string(expected.size()) + " differs (" +
                                    (dependents == Dependents::sum ? "sum" : "outputs") +
                                    " tape, " + (point == &g.x ? "recorded" : "second") +
                                    " point)");
                    }
                }
            }
        }
    });
}

}  // namespace
}  // namespace differential
