// Root mode: the runner started as root unpacks its payload into the work directory and starts
// the installer.
#include "runner/runner.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string_view>

#include "runner/options/cmd_parser.h"
#include "runner/options/program_options.h"
#include "runner/report.h"
#include "sw/payload_layout.h"
#include "sw/printable_name.h"
#include "sw/resource_section.h"
#include "sw/temporary_files.h"
#include "sw/trace.h"

using sw::detail::unique_fd;
using vird::plugin::web::runner::Trace;

namespace {

// Patch level of libstdc++.so.6.0.N from which the system's own runtime serves the installer.
constexpr int kNewEnoughRuntimeLevel = 30;
// Root mode's modes are fixed: the umask that the user hands through pkexec changes none of them.
// The process keeps that umask, so the installer gets it as any program that pkexec starts does.
constexpr mode_t kInstallerMode = 0555;
constexpr mode_t kRuntimeLibraryMode = 0644;
// What the person is told of a payload that is not as packed.
constexpr char kDamagedDownload[] =
    "the runner file is damaged (a download cut short or changed?): download it again";
// Set in root's environment, the runner waits for the installer and ends with its status.
constexpr char kWaitVariable[] = "VIRDPLUGIN_WAIT";

// Ignores a signal for the scope, then restores what the process had.
class ScopedIgnoredSignal {
  public:
    explicit ScopedIgnoredSignal(int signal_number) : signal_number_(signal_number) {
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        sigaction(signal_number_, &ignore, &previous_);
    }
    ~ScopedIgnoredSignal() { sigaction(signal_number_, &previous_, nullptr); }
    ScopedIgnoredSignal(const ScopedIgnoredSignal&) = delete;
    ScopedIgnoredSignal& operator=(const ScopedIgnoredSignal&) = delete;

  private:
    int signal_number_;
    struct sigaction previous_ {};
};

using Reader = sw::payload_reader;

// The installer as unpacked: its file, held open, and its name; and the names of every file that
// the run unpacked.
struct UnpackedInstaller {
    unique_fd file;
    std::string name;
    std::vector<std::string> files;
};

using MemberAction = sw::member_target::action;

// What root mode does with the member `key` (see sw::classify_member): it writes only members
// that lie directly in the work directory, each with its final mode from the moment it has its
// name. A runtime library is written too, and takes its name only where the system's own is not
// new enough (see FinishMembers).
sw::member_target ChooseMemberTarget(const std::string& key) {
    const sw::member_class taken = sw::classify_member(key);
    if (taken.role == sw::member_role::refused) return {MemberAction::refuse, key, 0};
    return {MemberAction::write, taken.name,
            taken.role == sw::member_role::runtime ? kRuntimeLibraryMode : kInstallerMode};
}

// Holds the payload reader's trace lines back while the probe runs beside it, so that they follow
// the probe's, in the order of root mode's steps.
class HeldReaderTrace final : public sw::trace_sink {
  public:
    HeldReaderTrace() : next_(sw::set_trace_sink(this)) {}
    ~HeldReaderTrace() override { sw::set_trace_sink(next_); }
    HeldReaderTrace(const HeldReaderTrace&) = delete;
    HeldReaderTrace& operator=(const HeldReaderTrace&) = delete;

    bool enabled() const override { return next_ != nullptr && next_->enabled(); }
    void write_line(const std::string& line) override { lines_.push_back(line); }

    // Writes the lines held so far on, and lets the later ones through.
    void Release() {
        sw::set_trace_sink(next_);
        if (next_ != nullptr)
            for (const auto& line : lines_) next_->write_line(line);
        lines_.clear();
    }

  private:
    sw::trace_sink* next_;
    std::vector<std::string> lines_;
};

// Writes every member that root mode writes into the work directory, unnamed until FinishMembers.
sw::staged_payload StageMembers(const Reader& reader, const WorkDir& work_dir) {
    // A file-size limit that the user handed through pkexec would kill the runner in the middle
    // of a copy; ignored, the copy fails with EFBIG and is cleaned up like any other failure.
    const ScopedIgnoredSignal file_size_limit(SIGXFSZ);
    return reader.stage(work_dir.fd(), ChooseMemberTarget);
}

// Lets the staged members take their names, all or none (a runtime library only where the
// system's own is not new enough), and returns the installer: of the members that are no runtime
// library, the last in key order (none when the archive holds only runtime libraries). Nothing,
// after its trace line, when the payload is damaged or a member cannot be unpacked.
std::optional<UnpackedInstaller> FinishMembers(sw::staged_payload& staged, const WorkDir& work_dir,
                                               bool system_runtime_new_enough) {
    sw::unpack_result unpacked = staged.commit([&](const std::string& key) {
        return !system_runtime_new_enough ||
               sw::classify_member(key).role != sw::member_role::runtime;
    });
    switch (unpacked.result) {
        case sw::unpack_result::outcome::done:
            break;
        case sw::unpack_result::outcome::damaged:
            Trace("Resources failed to initialise!");
            ReportProblem(kDamagedDownload);
            return std::nullopt;
        case sw::unpack_result::outcome::refused:
        case sw::unpack_result::outcome::write_failed: {
            // A refused member is named by its key, which lies below the work directory's folder.
            const std::string destination =
                unpacked.result == sw::unpack_result::outcome::refused
                    ? work_dir.path().substr(0, work_dir.path().rfind('/') + 1) +
                          unpacked.failed_name
                    : work_dir.path() + "/" + unpacked.failed_name;
            Trace("Error extracting resource: ", destination);
            ReportProblem("could not unpack " + sw::quote_name(destination));
            return std::nullopt;
        }
    }
    UnpackedInstaller installer;
    for (auto& [key, file] : unpacked.files) {
        installer.files.push_back(file.name);
        if (sw::classify_member(key).role != sw::member_role::installer) continue;
        installer.file = std::move(file.file);
        installer.name = file.name;
    }
    return installer;
}

void RemoveTemporaryFilesAndEnd(int signal_number) {
    sw::detail::remove_temporary_files();
    // Ended by the signal itself, once the handler returns, so the caller sees how the run ended.
    signal(signal_number, SIG_DFL);
    raise(signal_number);
}

// Lets the ending signals remove this run's temporary files before they end it; a signal that the
// caller ignores stays ignored.
void RemoveTemporaryFilesOnEndingSignals() {
    for (const int signal_number : ENDING_SIGNALS) {
        struct sigaction previous {};
        if (sigaction(signal_number, nullptr, &previous) != 0 || previous.sa_handler == SIG_IGN)
            continue;
        struct sigaction cleanup {};
        cleanup.sa_handler = RemoveTemporaryFilesAndEnd;
        sigaction(signal_number, &cleanup, nullptr);
    }
}

}  // namespace

int RunRootMode(const CmdParser& parser, const std::string& image_path) {
    OpenReportChannel();
    Trace("App Version: ", vird::plugin::web::runner::APP_VERSION);
    if (parser.CmdOptionExists("-user")) Trace("Set user: ", parser.GetCmdOption("-user"));

    RemoveTemporaryFilesOnEndingSignals();
    // The probe's shell commands run from the start, beside the lock, the work directory and the
    // payload; its trace lines come in their place all the same.
    BackgroundProbe probe;
    // Held until the installer has ended (StartInstaller hands it on): it may load the runtime
    // library beside it at any moment, and a run of another product would write its own there.
    const unique_fd run_lock = LockRuns();
    if (!run_lock) return 1;
    const WorkDirChoice choice = ChooseWorkDir(sw::unpacked_payload_size(image_path).value_or(0));
    if (!choice.dir) {
        ReportProblem(choice.problem);
        return 1;
    }
    const WorkDir& work_dir = choice.dir;

    // The payload is checked and written while the probe runs: its files take their names only
    // once the probe has said whether the runtime library is needed.
    HeldReaderTrace held_trace;
    Reader reader(image_path);
    std::optional<sw::staged_payload> staged;
    if (reader.valid()) staged.emplace(StageMembers(reader, work_dir));

    int level = 0;
    try {
        level = probe.Level();
    } catch (const std::exception& error) {
        Trace("Probe failed: ", error.what());
        ReportProblem(std::string("could not ask the system for its libstdc++ version: ") +
                      error.what());
        return 1;
    }
    Trace("Version libstdc++: ", level);
    const bool system_runtime_new_enough = level >= kNewEnoughRuntimeLevel;
    if (system_runtime_new_enough && !RemoveStaleRuntimeLibrary(work_dir)) {
        ReportProblem("could not remove the runtime library that an earlier run left in " +
                      work_dir.path());
        return 1;
    }
    held_trace.Release();

    if (!staged) {
        Trace("Resources failed to initialise!");
        ReportProblem(kDamagedDownload);
        return 1;
    }
    std::optional<UnpackedInstaller> installer =
        FinishMembers(*staged, work_dir, system_runtime_new_enough);
    if (!installer) return 1;

    if (!installer->file || installer->name.empty()) {
        Trace("Can't find startup resource");
        ReportProblem("the payload holds no installer: ask the vendor for a sound runner");
        return 1;
    }
    AfterInstaller after;
    after.directory = work_dir.fd();
    if (!reader.keeps_files()) after.files_to_remove = std::move(installer->files);
    const char* wait = std::getenv(kWaitVariable);
    after.wait = wait != nullptr && std::string_view(wait) == "1";
    return StartInstaller(installer->file.get(), installer->name, parser.Options(), after);
}
