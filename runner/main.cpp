/*
 * Chooses the mode by effective user id; -debug is looked up before either mode runs, so both
 * modes write their trace.
 */
#include <unistd.h>

#include "runner/options/cmd_parser.h"
#include "runner/options/program_options.h"
#include "runner/runner.h"

int main(int argc, char** argv) {
    CmdParser parser(argc, argv);
    if (parser.CmdOptionExists("-debug"))
        vird::plugin::web::runner::GetProgramOptions().SetIsDebug(true);
    if (geteuid() != 0) return RunUserMode(parser);
    return RunRootMode(parser);
}
