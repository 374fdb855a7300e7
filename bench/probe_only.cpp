// Runs the runner's runtime library probe and nothing else: a process that starts like the runner
// and asks the system for its libstdc++ patch level with the same two shell commands. bench/compare
// times it to show how much of root mode the probe's processes take; no runner that runs them can
// be faster than this.
//
// Exit status: 0 when the probe gave a level, 1 when it did not.

#include "runner/process/process.h"

int main() {
    return vird::plugin::web::runner::Helper::GetVersionLibSTD() > 0 ? 0 : 1;
}
