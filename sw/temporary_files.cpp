/*
 * Keeps a process-wide list of temporary files, each named by a directory descriptor and a name in
 * that directory. The register and forget calls change the list only while every signal is
 * blocked, so remove_temporary_files, when a handler runs it, never finds the vector halfway
 * through a change. remove_temporary_file unlinks first and then drops the entry.
 */
#include "sw/temporary_files.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

namespace sw::detail {
namespace {

struct listed_file {
    int directory;
    std::string name;
    bool operator==(const listed_file&) const = default;
};

// Changed only while every signal is blocked, so a handler never sees it half changed.
std::vector<listed_file>& listed_files() {
    // A function-local static, built on the first call.
    static std::vector<listed_file> files;
    return files;
}

// Blocks every signal that can be blocked for the scope.
class blocked_signals {
  public:
    blocked_signals() {
        sigset_t all;
        sigfillset(&all);
        // The old mask is saved so that the destructor restores exactly it, which keeps nested
        // scopes correct.
        sigprocmask(SIG_BLOCK, &all, &previous_);
    }
    ~blocked_signals() { sigprocmask(SIG_SETMASK, &previous_, nullptr); }
    blocked_signals(const blocked_signals&) = delete;
    blocked_signals& operator=(const blocked_signals&) = delete;

  private:
    sigset_t previous_;
};

}  // namespace

void register_temporary_file(int directory, const std::string& name) {
    const blocked_signals blocked;
    listed_files().push_back({directory, name});
}

void forget_temporary_file(int directory, const std::string& name) {
    const blocked_signals blocked;
    auto& files = listed_files();
    // Erase-remove drops every equal entry, so a name registered twice is forgotten at once; an
    // unlisted name changes nothing.
    files.erase(std::remove(files.begin(), files.end(), listed_file{directory, name}), files.end());
}

void remove_temporary_file(int directory, const std::string& name) {
    ::unlinkat(directory, name.c_str(), 0);
    forget_temporary_file(directory, name);
}

void remove_temporary_files() noexcept {
    // The list is left as it is: nothing here allocates or frees.
    for (const listed_file& file : listed_files()) ::unlinkat(file.directory, file.name.c_str(), 0);
}

}  // namespace sw::detail
