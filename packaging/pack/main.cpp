// virdplugin-pack: makes a packaged runner, and looks into one without running it. A packaged
// runner is a copy of the linked runner executable that carries the payload archive in the
// non-loaded ELF section ".blobres"; the payload library in sw/ reads and writes it, by the same
// rules as the runner.

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "packaging/pack/elf_program.h"
#include "packaging/pack/pack.h"
#include "sw/payload_encoder.h"
#include "sw/payload_layout.h"

#ifndef PACK_INSTALLED_RUNNER
#error "PACK_INSTALLED_RUNNER must give the installed runner's path relative to pack's folder"
#endif

namespace pack {
namespace {

// The name pack was started as, with any folder part removed. main sets it before anything else
// runs, and usage, warn and program_name read it, so messages name pack as the user called it.
std::string program;

// The temporary file that a signal removes: a folder descriptor and a name in it, kept where a
// signal handler can read them.
volatile sig_atomic_t temporary_registered = 0;
// AT_FDCWD means a registered name is taken relative to the current folder, or as it stands when
// absolute.
int temporary_directory = AT_FDCWD;
// This is a fixed array rather than a std::string, so the signal handler reads it without
// allocating. register_temporary copies names into it and cuts them to PATH_MAX - 1 bytes.
char temporary_name[PATH_MAX];

// Uses only async-signal-safe calls. _exit skips destructors and stream flushing, and status 1
// matches the status of a failure. If no temporary is registered, it only exits.
void remove_temporary_and_exit(int) {
    if (temporary_registered != 0) ::unlinkat(temporary_directory, temporary_name, 0);
    ::_exit(1);
}

// Built on each call because the program name is known only once main has set it. Continuation
// lines are indented by as many spaces as the name has, so their options line up under the first
// line's.
std::string usage() {
    const std::string work_dir = sw::WORK_DIR_NAME;
    const std::string runtime = sw::RUNTIME_NAME;
    return "Usage: " + program +
           " [--runner RUNNER] --installer FILE [--installer-name NAME] [--runtime FILE]\n"
           "       " +
           std::string(program.size(), ' ') +
           " [--level N | --store | --plain] [--keep-files] [--glibc-floor VERSION]\n"
           "       " +
           std::string(program.size(), ' ') +
           " --output OUT\n"
           "       " +
           program +
           " [--runner RUNNER] --archive TAR [--level N | --store | --plain] [--keep-files]\n" +
           "       " + std::string(program.size(), ' ') + " --output OUT\n" + "       " + program +
           " --list RUNNER | --check RUNNER | --info RUNNER | --extract RUNNER DIR\n" + "       " +
           program +
           " --help\n"
           "\n"
           "Makes OUT, a copy of the runner executable RUNNER with the payload archive attached as "
           "the\n"
           "non-loaded ELF section \".blobres\" (a section of that name already in RUNNER is "
           "replaced).\n"
           "pack refuses inputs with which the packaged runner could not work, and checks what it "
           "wrote\n"
           "as --check does before OUT takes its name.\n"
           "\n"
           "  --runner RUNNER        the linked runner, which carries the runner note (section\n"
           "                         .note.virdplugin); default: the runner installed with pack\n"
           "                         (" PACK_INSTALLED_RUNNER
           " from pack's folder)\n"
           "  --installer FILE       the installer program to package (an x86-64 ELF program or a "
           "script\n"
           "                         that starts with \"#!\" and an interpreter in a system "
           "folder that\n"
           "                         only root can change); stored as ./" +
           work_dir +
           "/NAME with mode 0775\n"
           "  --installer-name NAME  the installer's name in the payload (default: FILE's own "
           "name)\n"
           "  --runtime FILE         the runtime library to package as ./" +
           work_dir + "/" + runtime +
           "\n"
           "                         with mode 0755 (an x86-64 shared library whose SONAME is " +
           runtime +
           ");\n"
           "                         the runner unpacks it only on systems whose own " +
           runtime +
           "\n"
           "                         is older than level 30; the installer finds it only through "
           "a\n"
           "                         RUNPATH of $ORIGIN, and a warning says when it has none\n"
           "  --archive TAR          attach this tar file byte for byte instead of building the "
           "archive;\n"
           "                         it must hold what --check accepts\n"
           "  --level N              compress at zstd level N (1 to " +
           std::to_string(sw::MAX_LEVEL) + "); default: " + std::to_string(sw::DEFAULT_LEVEL) +
           ", or " + std::to_string(sw::LARGE_ARCHIVE_LEVEL) + " for an archive of " +
           std::to_string(sw::LARGE_ARCHIVE_SIZE >> 20) +
           " MiB or more\n"
           "  --store                store the archive uncompressed, still with its digest\n"
           "  --plain                store the bare archive without a digest section, as objcopy\n"
           "                         --add-section would: the unverified form of earlier "
           "runners\n"
           "  --keep-files           the runner keeps the unpacked files once the installer has "
           "ended\n"
           "                         (by default it removes them; a --plain payload keeps them)\n"
           "  --output OUT           the packaged runner to write (mode 0755); replaced "
           "atomically\n"
           "  --glibc-floor VERSION  the oldest glibc that the installer and runtime must start "
           "on;\n"
           "                         default: " +
           std::string(DEFAULT_GLIBC_FLOOR) +
           ", the runner's own\n"
           "  --help                 show this text\n"
           "\n"
           "Warnings (the runner is packed all the same): the installer would not load the "
           "packaged\n"
           "runtime; it needs a GLIBCXX or CXXABI version that a system at level 30 lacks, or "
           "that the\n"
           "packaged runtime lacks; it or the runtime needs a GLIBC version above the floor; it "
           "is a\n"
           "sparse file, whose holes the payload stores as written bytes.\n"
           "\n"
           "By default the payload is verified and compressed: the tar archive is one zstd frame "
           "(with its\n"
           "content size and checksum) in \".blobres\", and the small section \".blobres.digest\" "
           "holds the\n"
           "XXH3-128 digest of every stored byte, which the runner checks before it writes or "
           "starts\n"
           "anything. The digest finds damage, not deliberate changes.\n"
           "\n"
           "Looking into a packaged runner without running it (names are printed as tar prints "
           "them,\n"
           "with every byte that is not printable ASCII escaped):\n"
           "\n"
           "  --list RUNNER          print the payload's members, one a line, as `tar tv` does\n"
           "  --check RUNNER         end with status 0 when RUNNER has a payload that the runner "
           "reads\n"
           "                         (checksums, sizes and bounds, no sparse members) in the "
           "runner's layout\n"
           "                         (one installer in " +
           work_dir + "/, at most one " + runtime +
           "),\n"
           "                         else with status 1 and the reason (a digest mismatch "
           "among them)\n"
           "  --info RUNNER          print the payload's form, codec and level, stored and "
           "unpacked sizes\n"
           "                         and digest\n"
           "  --extract RUNNER DIR   write the payload's directories and files under DIR (made "
           "when\n"
           "                         missing), as tar does for an ordinary user: the stored modes "
           "less\n"
           "                         the umask, and never writable by others; other files in DIR "
           "stay\n"
           "\n"
           "The archive is a GNU-format tar with fixed owner (root, 0), group (root, 0) and "
           "times, so the\n"
           "same inputs always give the same bytes.\n";
}

// The runner installed beside pack, when there is one.
std::string installed_runner() {
    // readlink does not add a NUL, so only the returned length of the buffer is used. It returns
    // -1 on error, and then no installed runner is assumed.
    char own[PATH_MAX];
    const ssize_t length = ::readlink("/proc/self/exe", own, sizeof own - 1);
    if (length <= 0) return {};
    std::string folder(own, static_cast<std::size_t>(length));
    // /proc/self/exe is an absolute path, so a slash is found and the folder keeps it. For
    // example, /opt/kit/bin/virdplugin-pack gives /opt/kit/bin/, to which the relative path of the
    // installed runner is appended.
    folder.resize(folder.rfind('/') + 1);
    const std::string runner = folder + PACK_INSTALLED_RUNNER;
    // Only existence is checked here. open_input later refuses a path that is not a readable
    // regular file.
    return ::access(runner.c_str(), F_OK) == 0 ? runner : std::string();
}

// Reading commands are recognised only as the first argument and take a fixed number of operands.
// Anywhere else, such a word reaches the option loop and is refused there as an unknown argument.
int run(std::vector<std::string> arguments) {
    const std::map<std::string, std::size_t> reading_commands = {
        {"--list", 1}, {"--check", 1}, {"--info", 1}, {"--extract", 2}};
    if (!arguments.empty() && reading_commands.contains(arguments[0])) {
        const std::string command = arguments[0];
        // For example, "--extract R D" gives 3 arguments, and 3 - 1 = 2 matches, while "--check R
        // extra" gives 3 - 1 = 2 against 1 and is refused.
        if (arguments.size() - 1 != reading_commands.at(command)) {
            throw usage_error(command + " takes " +
                              (command == "--extract" ? "RUNNER DIR" : "RUNNER"));
        }
        if (command == "--list") {
            list_payload(arguments[1]);
        } else if (command == "--check") {
            check_payload(arguments[1]);
        } else if (command == "--info") {
            show_payload_info(arguments[1]);
        } else {
            extract_payload(arguments[1], arguments[2]);
        }
        // Status 0 only when the command returns normally. Statuses 1 and 2 come from the
        // exceptions that main catches.
        return 0;
    }

    pack_options options;
    // A pointer-to-member map lets one branch fill any of the six path options. Repeating an
    // option overwrites the earlier value, so the last one counts.
    const std::map<std::string, std::string pack_options::*> values = {
        {"--runner", &pack_options::runner},           {"--installer", &pack_options::installer},
        {"--runtime", &pack_options::runtime},         {"--archive", &pack_options::archive},
        {"--glibc-floor", &pack_options::glibc_floor}, {"--output", &pack_options::output}};
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        // --help stops at once, but only once it is reached. "--level 0 --help" fails on the level
        // first, with status 2.
        if (argument == "--help") {
            std::cout << usage();
            return 0;
        }
        if (argument == "--store" || argument == "--plain") {
            // form holds "compressed" until --store or --plain sets it. Any second one, even the
            // same option twice, is therefore refused.
            if (options.form != "compressed") {
                throw usage_error("--store and --plain cannot be combined");
            }
            // Drops the leading "--", leaving "store" or "plain", the strings that form_of and the
            // later checks compare against.
            options.form = argument.substr(2);
            continue;
        }
        if (argument == "--keep-files") {
            options.keep_files = true;
            continue;
        }
        if (argument == "--level") {
            // i + 1 == size means the option was the last argument and has no value after it.
            if (i + 1 == arguments.size()) throw usage_error("option '--level' needs a value");
            const std::string& value = arguments[++i];
            // Only one or two digits pass, so stoi can neither fail nor overflow. "07" is taken as
            // 7, while "0" and "100" are refused. Level 0 stays reserved for "use the default for
            // the archive's size".
            if (value.empty() || value.size() > 2 ||
                value.find_first_not_of("0123456789") != std::string::npos ||
                std::stoi(value) < 1 || std::stoi(value) > sw::MAX_LEVEL) {
                throw usage_error("--level takes a number from 1 to " +
                                  std::to_string(sw::MAX_LEVEL) + ", not '" + quote_name(value) +
                                  "'");
            }
            options.level = std::stoi(value);
            continue;
        }
        if (argument == "--installer-name") {
            // The name is stored even when it is empty, so check_installer_name refuses "" instead
            // of falling back to FILE's own name.
            if (i + 1 == arguments.size())
                throw usage_error("option '" + argument + "' needs a value");
            options.installer_name = arguments[++i];
            continue;
        }
        const auto value = values.find(argument);
        // Any word not matched above ends here, including a stray operand without an option.
        if (value == values.end())
            throw usage_error("unknown argument '" + quote_name(argument) + "'");
        if (i + 1 == arguments.size()) throw usage_error("option '" + argument + "' needs a value");
        options.*(value->second) = arguments[++i];
    }
    // The installed runner is looked up only when no --runner was given.
    if (options.runner.empty()) options.runner = installed_runner();
    if (options.runner.empty()) {
        throw usage_error("--runner is required: no runner is installed at " +
                          std::string(PACK_INSTALLED_RUNNER) + " from pack's folder");
    }
    if (options.output.empty()) throw usage_error("--output is required");
    // The floor is validated here, so warn_about_installer may call value() on the parsed numbers
    // later without checking them again.
    if (!version_numbers(options.glibc_floor, "")) {
        throw usage_error("--glibc-floor takes a glibc version such as " +
                          std::string(DEFAULT_GLIBC_FLOOR) + ", not '" +
                          quote_name(options.glibc_floor) + "'");
    }
    // level 0 means "not given". form then holds "store" or "plain", which makes the message read
    // "--store" or "--plain".
    if (options.level != 0 && options.form != "compressed") {
        throw usage_error("--level applies only to a compressed payload, not with --" +
                          options.form);
    }
    if (options.keep_files && options.form == "plain") {
        throw usage_error(
            "--keep-files is recorded in the digest section, which --plain leaves "
            "out: a plain payload's files are kept anyway");
    }
    // A given archive replaces the built members entirely, so the options that describe those
    // members cannot be used with it.
    if (!options.archive.empty()) {
        if (!options.installer.empty() || options.installer_name || !options.runtime.empty()) {
            throw usage_error(
                "--archive cannot be combined with --installer, --installer-name or --runtime");
        }
    } else if (options.installer.empty()) {
        throw usage_error("either --installer or --archive is required");
    }
    // All file work happens here. Its problems arrive in main as exceptions.
    pack_runner(options);
    return 0;
}

}  // namespace

const std::string& program_name() {
    // Empty until main has set the name.
    return program;
}

void warn(const std::string& text) {
    std::cerr << program << ": warning: " << text << '\n';
}

// Adds the separator only once something has been joined. {"a", "b", "c"} with ", " gives "a, b,
// c", but an empty first part also drops the separator before the second, so {"", "b"} gives "b".
std::string join(const std::vector<std::string>& parts, const std::string& separator) {
    std::string joined;
    for (const auto& part : parts) joined += (joined.empty() ? "" : separator) + part;
    return joined;
}

std::string directory_of(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    // Traces: "a/b/" becomes "a/b", giving "a". "x" has no slash and gives ".". "/x" leaves ""
    // after the cut, which is returned as "/". "a//b" becomes "a/" and then "a".
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    path.resize(slash);
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path.empty() ? "/" : path;
}

std::string error_text(int error_number) {
    // Copied into a std::string at once, because the text strerror returns may be overwritten by
    // its next call.
    return std::strerror(error_number);
}

void register_temporary(int directory_fd, const std::string& name) {
    // The flag is cleared first and set again only after the NUL is written. A signal in between
    // therefore never reads a half-copied name.
    temporary_registered = 0;
    temporary_directory = directory_fd;
    const std::size_t length = std::min(name.size(), sizeof temporary_name - 1);
    std::memcpy(temporary_name, name.data(), length);
    temporary_name[length] = '\0';
    temporary_registered = 1;
}

void unregister_temporary() {
    // From now on a signal only ends pack with status 1.
    temporary_registered = 0;
}

// Installed once for the whole run. sa_flags stays 0, so interrupted calls are not restarted, but
// the handler never returns anyway.
void handle_interruptions() {
    struct sigaction action {};
    action.sa_handler = remove_temporary_and_exit;
    sigemptyset(&action.sa_mask);
    for (const int signal_number : {SIGHUP, SIGINT, SIGTERM}) {
        ::sigaction(signal_number, &action, nullptr);
    }
}

}  // namespace pack

int main(int argc, char** argv) {
    // argc may be 0 when a program is started with an empty argument list. The fixed name is used
    // then.
    const std::string started_as = argc > 0 ? argv[0] : "virdplugin-pack";
    // When there is no slash, rfind gives npos, and npos + 1 wraps to 0, which keeps the whole
    // string.
    pack::program = started_as.substr(started_as.rfind('/') + 1);
    pack::handle_interruptions();
    try {
        return pack::run(std::vector<std::string>(argv + 1, argv + argc));
    } catch (const pack::usage_error& error) {
        std::cerr << pack::program << ": " << error.what() << '\n'
                  << "Try '" << pack::program << " --help' for more information.\n";
        return 2;
    } catch (const pack::failure& error) {
        std::cerr << pack::program << ": " << error.what() << '\n';
        return 1;
    } catch (const std::exception& error) {
        std::cerr << pack::program << ": " << error.what() << '\n';
        return 1;
    }
}
