// korvex-check-tape FILE...: loads each tape file as a program would, and prints what it holds or
// the first problem found in it. Exits with 0 when every file loads, 1 otherwise, 2 on a usage
// error.
#include <korvex/korvex.h>

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>

// Handles the arguments one at a time and keeps going after a failure, so one run reports on every
// file; summaries go to stdout and load errors to stderr.
int main(int argc, char** argv) {
    // The argc test must come first, since argv[1] is a null pointer when no argument is given.
    // Help is recognised only as the first argument.
    if (argc < 2 || std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0) {
        std::fprintf(argc < 2 ? stderr : stdout,
                     "usage: korvex-check-tape FILE...\n"
                     "Loads each korvex tape file and prints what it holds, or the first problem "
                     "found in it.\n");
        return argc < 2 ? 2 : 0;
    }
    // Shared by load_tape and tapestats, so the counts are asked for under the tag just loaded.
    constexpr short tag = 1;
    int status = 0;
    for (int i = 1; i < argc; ++i) {
        try {
            korvex::load_tape(tag, argv[i]);
        } catch (const korvex::error& e) {
            std::fprintf(stderr, "%s\n", e.what());
            // Never set back to 0, so a bad first file still gives exit status 1 when later ones
            // load.
            status = 1;
            continue;
        }
        std::size_t stats[korvex::stat_count];
        korvex::tapestats(tag, stats);
        // Only exactly 1 takes the singular: 1 gives "1 constant", 0 gives "0 constants".
        const auto count = [&stats](korvex::tape_stat entry, const char* one, const char* many) {
            return std::to_string(stats[entry]) + " " + (stats[entry] == 1 ? one : many);
        };
        const std::string holds =
            count(korvex::stat_independents, "independent", "independents") + " and " +
            count(korvex::stat_dependents, "dependent", "dependents") + ": " +
            count(korvex::stat_operations, "operation", "operations") + " (" +
            std::to_string(stats[korvex::stat_recorded_operations]) + " recorded), " +
            count(korvex::stat_locations, "location", "locations") + ", " +
            count(korvex::stat_constants, "constant", "constants") + ", " +
            count(korvex::stat_comparisons, "recorded comparison", "recorded comparisons") + ", " +
            std::to_string(stats[korvex::stat_operation_bytes]) + " bytes of operation records";
        std::printf("%s: a korvex tape of %s\n", argv[i], holds.c_str());
    }
    return status;
}
