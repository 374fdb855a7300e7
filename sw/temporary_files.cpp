#include "sw/temporary_files.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

namespace sw::detail {
namespace {

// Changed only while every signal is blocked, so a handler never sees it half changed.
std::vector<std::string>& listed_files() {
    static std::vector<std::string> files;
    return files;
}

// Blocks every signal that can be blocked for the scope.
class blocked_signals {
  public:
    blocked_signals() {
        sigset_t all;
        sigfillset(&all);
        sigprocmask(SIG_BLOCK, &all, &previous_);
    }
    ~blocked_signals() { sigprocmask(SIG_SETMASK, &previous_, nullptr); }
    blocked_signals(const blocked_signals&) = delete;
    blocked_signals& operator=(const blocked_signals&) = delete;

  private:
    sigset_t previous_;
};

}  // namespace

void register_temporary_file(const std::string& path) {
    const blocked_signals blocked;
    listed_files().push_back(path);
}

void forget_temporary_file(const std::string& path) {
    const blocked_signals blocked;
    auto& files = listed_files();
    files.erase(std::remove(files.begin(), files.end(), path), files.end());
}

void remove_temporary_file(const std::string& path) {
    ::unlink(path.c_str());
    forget_temporary_file(path);
}

void remove_temporary_files() noexcept {
    for (const std::string& path : listed_files()) ::unlink(path.c_str());
}

}  // namespace sw::detail
