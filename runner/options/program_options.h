#pragma once

#include <iostream>
#include <string>

namespace vird::plugin::web::runner {

// The project's version, which the build defines (project() in CMakeLists.txt).
static const std::string APP_VERSION = RUNNER_VERSION;

// The runner's one run-time setting: whether the diagnostic trace is written.
class ProgramOptions {
  public:
    virtual ~ProgramOptions() = default;

    void SetIsDebug(bool value) { isDebug = value; }
    bool GetIsDebug() const { return isDebug; }

  private:
    bool isDebug = false;
};

ProgramOptions& GetProgramOptions();

// Writes one trace line to standard output, only while the debug switch is on. The switch is read
// at every call, never cached, and each line is flushed so that a child's last lines survive
// execv or _exit.
template <typename... Pieces>
void Trace(const Pieces&... pieces) {
    if (!GetProgramOptions().GetIsDebug()) return;
    (std::cout << ... << pieces) << std::endl;
}

}  // namespace vird::plugin::web::runner
