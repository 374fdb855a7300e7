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
#include "runner/process/process.h"
#include "runner/report.h"
#include "sw/payload_layout.h"
#include "sw/printable_name.h"
#include "sw/resource_section.h"
#include "sw/temporary_files.h"

using vird::plugin::web::runner::Trace;
namespace Helper = vird::plugin::web::runner::Helper;
using sw::detail::unique_fd;

namespace {

const std::string kWorkDirKeyPrefix = "VirdPlugin.Installer/";
// Patch level of libstdc++.so.6.0.N from which the system's own runtime serves the installer.
constexpr int kNewEnoughRuntimeLevel = 30;
// Root mode's modes are fixed: the umask that the user hands through pkexec changes none of them.
// The process keeps that umask, so the installer gets it as any program that pkexec starts does.
constexpr mode_t kInstallerMode = 0555;
constexpr mode_t kRuntimeLibraryMode = 0644;
// The signals by which a user or the system ends a run (Ctrl-C, kill, a closed terminal, a cut
// pipe on the trace): the run removes its temporary files first.
constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};
// What the person is told of a payload that is not as packed.
constexpr char kDamagedDownload[] =
    "the runner file is damaged (a download cut short or changed?): download it again";
// Set in root's environment, the runner waits for the installer and ends with its status.
constexpr char kWaitVariable[] = "VIRDPLUGIN_WAIT";

bool IsRuntimeLibraryKey(const std::string& key) {
    return key.find("libstdc") != std::string::npos;
}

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

// The installer as unpacked: its file, held open, and its name; and every file that the run
// unpacked.
struct UnpackedInstaller {
    unique_fd file;
    std::string name;
    std::vector<std::string> files;
};

// What decides which members root mode writes, and where.
struct MemberPlan {
    // The folder that holds the work directory: a member's destination is this + "/" + its key.
    std::string folder_above;
    bool system_runtime_new_enough = false;
};

using MemberAction = sw::member_target::action;

// Where root mode puts the member `key`: the runtime library only when the system's own is not new
// enough, and only members inside the work directory, at the folder above it + "/" + key. Each
// file has its final mode from the moment it has its name.
sw::member_target ChooseMemberTarget(const std::string& key, const MemberPlan& plan) {
    if (IsRuntimeLibraryKey(key) && plan.system_runtime_new_enough)
        return {MemberAction::skip, "", 0};
    const std::string destination = plan.folder_above + "/" + key;
    if (!IsKeyInsideWorkDir(key)) return {MemberAction::refuse, destination, 0};
    return {MemberAction::write, destination,
            IsRuntimeLibraryKey(key) ? kRuntimeLibraryMode : kInstallerMode};
}

// Keeps the member `key`, unpacked and open at `file`, as the installer unless it is a runtime
// library; visited in key order, the last such member is the one started.
void KeepIfInstaller(UnpackedInstaller& installer, const std::string& key, unique_fd file,
                     const std::string& destination) {
    installer.files.push_back(destination);
    if (IsRuntimeLibraryKey(key)) return;
    installer.file = std::move(file);
    installer.name = Helper::Split(key, '/').back();
}

// Unpacks every wanted member of a stored or plain payload (see ChooseMemberTarget) and returns
// the last installer unpacked (none when the archive holds only runtime libraries). Nothing,
// after its trace line, when a member cannot be unpacked.
std::optional<UnpackedInstaller> ExtractMembers(const Reader& reader, const MemberPlan& plan) {
    // A file-size limit that the user handed through pkexec would kill the runner in the middle
    // of a copy; ignored, the copy fails with EFBIG and is cleaned up like any other failure.
    const ScopedIgnoredSignal file_size_limit(SIGXFSZ);
    UnpackedInstaller installer;
    for (const auto& entry : reader.blobs()) {
        const std::string& key = entry.first;
        const sw::member_target target = ChooseMemberTarget(key, plan);
        if (target.what == MemberAction::skip) continue;
        if (reader[key].path() != key) {
            Trace("Weired bug in resource lib");
            return std::nullopt;
        }
        unique_fd written = target.what == MemberAction::write
                                ? reader.extract_and_open(key, target.destination, target.mode)
                                : unique_fd();
        if (!written) {
            Trace("Error extracting resource: ", target.destination);
            ReportProblem("could not unpack " + sw::quote_name(target.destination));
            return std::nullopt;
        }
        KeepIfInstaller(installer, key, std::move(written), target.destination);
    }
    return installer;
}

// Unpacks a compressed payload in one pass, as ExtractMembers does a stored one: the same members,
// destinations and modes, and the same installer. Nothing takes its name unless the whole payload
// was sound. Nothing, after its trace line, when the payload is damaged or a member cannot be
// unpacked.
std::optional<UnpackedInstaller> UnpackMembers(const Reader& reader, const MemberPlan& plan) {
    const ScopedIgnoredSignal file_size_limit(SIGXFSZ);
    sw::unpack_result unpacked =
        reader.unpack([&](const std::string& key) { return ChooseMemberTarget(key, plan); });
    switch (unpacked.result) {
        case sw::unpack_result::outcome::done:
            break;
        case sw::unpack_result::outcome::damaged:
            Trace("Resources failed to initialise!");
            ReportProblem(kDamagedDownload);
            return std::nullopt;
        case sw::unpack_result::outcome::refused:
        case sw::unpack_result::outcome::write_failed:
            Trace("Error extracting resource: ", unpacked.failed_destination);
            ReportProblem("could not unpack " + sw::quote_name(unpacked.failed_destination));
            return std::nullopt;
    }
    UnpackedInstaller installer;
    for (auto& [key, file] : unpacked.files)
        KeepIfInstaller(installer, key, std::move(file.file), file.destination);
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
    for (const int signal_number : kEndingSignals) {
        struct sigaction previous {};
        if (sigaction(signal_number, nullptr, &previous) != 0 || previous.sa_handler == SIG_IGN)
            continue;
        struct sigaction cleanup {};
        cleanup.sa_handler = RemoveTemporaryFilesAndEnd;
        sigaction(signal_number, &cleanup, nullptr);
    }
}

}  // namespace

bool IsKeyInsideWorkDir(const std::string& key) {
    if (key.compare(0, kWorkDirKeyPrefix.size(), kWorkDirKeyPrefix) != 0) return false;
    std::size_t start = kWorkDirKeyPrefix.size();
    while (true) {
        const std::size_t end = std::min(key.find('/', start), key.size());
        const std::string_view part(key.data() + start, end - start);
        if (part.empty() || part == "." || part == "..") return false;
        if (end == key.size()) return true;
        start = end + 1;
    }
}

int RunRootMode(const CmdParser& parser, const std::string& image_path) {
    OpenReportChannel();
    Trace("App Version: ", vird::plugin::web::runner::APP_VERSION);
    if (parser.CmdOptionExists("-user")) Trace("Set user: ", parser.GetCmdOption("-user"));

    RemoveTemporaryFilesOnEndingSignals();
    // Held until the installer has ended (StartInstaller hands it on): it may load the runtime
    // library beside it at any moment, and a run of another product would write its own there.
    const unique_fd run_lock = LockRuns();
    if (!run_lock) return 1;
    const WorkDirChoice work_dir = ChooseWorkDir(sw::unpacked_payload_size(image_path).value_or(0));
    if (work_dir.path.empty()) {
        ReportProblem(work_dir.problem);
        return 1;
    }

    int level = 0;
    try {
        level = Helper::GetVersionLibSTD();
    } catch (const std::exception& error) {
        Trace("Probe failed: ", error.what());
        ReportProblem(std::string("could not ask the system for its libstdc++ version: ") +
                      error.what());
        return 1;
    }
    Trace("Version libstdc++: ", level);
    const MemberPlan plan = {work_dir.path.substr(0, work_dir.path.rfind('/')),
                             level >= kNewEnoughRuntimeLevel};
    if (plan.system_runtime_new_enough &&
        !RemoveStaleRuntimeLibrary(work_dir.path + "/" + sw::RUNTIME_NAME)) {
        ReportProblem("could not remove the runtime library that an earlier run left in " +
                      work_dir.path);
        return 1;
    }

    Reader reader(image_path);
    if (!reader.valid()) {
        Trace("Resources failed to initialise!");
        ReportProblem(kDamagedDownload);
        return 1;
    }
    std::optional<UnpackedInstaller> installer =
        reader.streamed() ? UnpackMembers(reader, plan) : ExtractMembers(reader, plan);
    if (!installer) return 1;

    if (!installer->file || installer->name.empty()) {
        Trace("Can't find startup resource");
        ReportProblem("the payload holds no installer: ask the vendor for a sound runner");
        return 1;
    }
    AfterInstaller after;
    if (!reader.keeps_files()) after.files_to_remove = std::move(installer->files);
    const char* wait = std::getenv(kWaitVariable);
    after.wait = wait != nullptr && std::string_view(wait) == "1";
    return StartInstaller(installer->file.get(), installer->name, parser.Options(), after);
}
