// Root mode: the runner started as root unpacks its payload into the work directory and starts
// the installer.
#include "runner/runner.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <algorithm>
#include <exception>
#include <optional>
#include <string_view>

#include "runner/options/cmd_parser.h"
#include "runner/options/program_options.h"
#include "runner/process/process.h"
#include "sw/resource_section.h"
#include "sw/temporary_files.h"

using vird::plugin::web::runner::Trace;
namespace Helper = vird::plugin::web::runner::Helper;
using sw::detail::unique_fd;

namespace {

const std::string kWorkDirKeyPrefix = "VirdPlugin.Installer/";
// The runtime library as the installer's loader finds it beside the installer.
const std::string kRuntimeLibraryPath = WORK_DIR + "/libstdc++.so.6";
// Patch level of libstdc++.so.6.0.N from which the system's own runtime serves the installer.
constexpr int kNewEnoughRuntimeLevel = 30;
// Root mode's modes are fixed: the umask that the user hands through pkexec changes none of them.
// The process keeps that umask, so the installer gets it as any program that pkexec starts does.
constexpr mode_t kInstallerMode = 0555;
constexpr mode_t kRuntimeLibraryMode = 0644;
// The signals by which a user or the system ends a run (Ctrl-C, kill, a closed terminal, a cut
// pipe on the trace): the run removes its temporary files first.
constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};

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

// The installer as unpacked: its file, held open, and its name.
struct UnpackedInstaller {
    unique_fd file;
    std::string name;
};

using MemberAction = sw::member_target::action;

// Where root mode puts the member `key`: the runtime library only when the system's own is not new
// enough, and only members inside the work directory, at "/tmp/" + key. Each file has its final
// mode from the moment it has its name: a run going on at the same time may start an installer
// that it did not write itself.
sw::member_target ChooseMemberTarget(const std::string& key, bool system_runtime_new_enough) {
    if (IsRuntimeLibraryKey(key) && system_runtime_new_enough) return {MemberAction::skip, "", 0};
    const std::string destination = "/tmp/" + key;
    if (!IsKeyInsideWorkDir(key)) return {MemberAction::refuse, destination, 0};
    return {MemberAction::write, destination,
            IsRuntimeLibraryKey(key) ? kRuntimeLibraryMode : kInstallerMode};
}

// Keeps the member `key`, unpacked and open at `file`, as the installer unless it is a runtime
// library; visited in key order, the last such member is the one started.
void KeepIfInstaller(UnpackedInstaller& installer, const std::string& key, unique_fd file) {
    if (IsRuntimeLibraryKey(key)) return;
    installer.file = std::move(file);
    installer.name = Helper::Split(key, '/').back();
}

// Unpacks every wanted member of a stored or plain payload (see ChooseMemberTarget) and returns
// the last installer unpacked (none when the archive holds only runtime libraries). Nothing,
// after its trace line, when a member cannot be unpacked.
std::optional<UnpackedInstaller> ExtractMembers(const Reader& reader,
                                                bool system_runtime_new_enough) {
    // A file-size limit that the user handed through pkexec would kill the runner in the middle
    // of a copy; ignored, the copy fails with EFBIG and is cleaned up like any other failure.
    const ScopedIgnoredSignal file_size_limit(SIGXFSZ);
    UnpackedInstaller installer;
    for (const auto& entry : reader.blobs()) {
        const std::string& key = entry.first;
        const sw::member_target target = ChooseMemberTarget(key, system_runtime_new_enough);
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
            return std::nullopt;
        }
        KeepIfInstaller(installer, key, std::move(written));
    }
    return installer;
}

// Unpacks a compressed payload in one pass, as ExtractMembers does a stored one: the same members,
// destinations and modes, and the same installer. Nothing takes its name unless the whole payload
// was sound. Nothing, after its trace line, when the payload is damaged or a member cannot be
// unpacked.
std::optional<UnpackedInstaller> UnpackMembers(const Reader& reader,
                                               bool system_runtime_new_enough) {
    const ScopedIgnoredSignal file_size_limit(SIGXFSZ);
    sw::unpack_result unpacked = reader.unpack(
        [&](const std::string& key) { return ChooseMemberTarget(key, system_runtime_new_enough); });
    switch (unpacked.result) {
        case sw::unpack_result::outcome::done:
            break;
        case sw::unpack_result::outcome::damaged:
            Trace("Resources failed to initialise!");
            return std::nullopt;
        case sw::unpack_result::outcome::refused:
        case sw::unpack_result::outcome::write_failed:
            Trace("Error extracting resource: ", unpacked.failed_destination);
            return std::nullopt;
    }
    UnpackedInstaller installer;
    for (auto& [key, file] : unpacked.files) KeepIfInstaller(installer, key, std::move(file.file));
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
    Trace("App Version: ", vird::plugin::web::runner::APP_VERSION);
    if (parser.CmdOptionExists("-user")) Trace("Set user: ", parser.GetCmdOption("-user"));

    RemoveTemporaryFilesOnEndingSignals();
    // Held until the installer has ended (StartInstaller hands it on): it may load the runtime
    // library beside it at any moment, and a run of another product would write its own there.
    const unique_fd run_lock = LockRuns();
    if (!run_lock) return 1;
    if (const std::string problem = PrepareWorkDir(WORK_DIR); !problem.empty()) {
        Trace(problem);
        return 1;
    }

    int level = 0;
    try {
        level = Helper::GetVersionLibSTD();
    } catch (const std::exception& error) {
        Trace("Probe failed: ", error.what());
        return 1;
    }
    Trace("Version libstdc++: ", level);
    const bool system_runtime_new_enough = level >= kNewEnoughRuntimeLevel;
    if (system_runtime_new_enough && !RemoveStaleRuntimeLibrary(kRuntimeLibraryPath)) return 1;

    Reader reader(image_path);
    if (!reader.valid()) {
        Trace("Resources failed to initialise!");
        return 1;
    }
    const std::optional<UnpackedInstaller> installer =
        reader.streamed() ? UnpackMembers(reader, system_runtime_new_enough)
                          : ExtractMembers(reader, system_runtime_new_enough);
    if (!installer) return 1;

    if (!installer->file || installer->name.empty()) {
        Trace("Can't find startup resource");
        return 1;
    }
    return StartInstaller(installer->file.get(), installer->name, parser.Options());
}
