// korvex-check-tape FILE...: loads each tape file as a program would, and prints what it holds or
// the first problem found in it. Exits with 0 when every file loads, 1 otherwise, 2 on a usage
// error.
#include <korvex/korvex.h>

#include <cstddef>
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
    if (argc < 2 || std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0) {
        std::fprintf(argc < 2 ? stderr : stdout,
                     "usage: korvex-check-tape FILE...\n"
                     "Loads each korvex tape file and prints what it holds, or the first problem "
                     "found in it.\n");
        return argc < 2 ? 2 : 0;
    }
    constexpr short tag = 1;
    int status = 0;
    for (int i = 1; i < argc; ++i) {
        try {
            korvex::load_tape(tag, argv[i]);
        } catch (const korvex::error& e) {
            std::fprintf(stderr, "%s\n", e.what());
            status = 1;
            continue;
        }
        std::size_t stats[korvex::stat_count];
        korvex::tapestats(tag, stats);
        std::printf(
            "%s: a korvex tape of %zu independents and %zu dependents: %zu operations "
            "(%zu recorded), %zu locations, %zu constants, %zu recorded comparisons, "
            "%zu bytes of operation records\n",
            argv[i], stats[korvex::stat_independents], stats[korvex::stat_dependents],
            stats[korvex::stat_operations], stats[korvex::stat_recorded_operations],
            stats[korvex::stat_locations], stats[korvex::stat_constants],
            stats[korvex::stat_comparisons], stats[korvex::stat_operation_bytes]);
    }
    return status;
}
