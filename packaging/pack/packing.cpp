// Packing: a copy of the runner with the payload archive attached, written under a temporary
// name, checked as --check checks it, and only then given the output's name.

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <optional>
#include <system_error>
#include <utility>

#include "packaging/pack/elf_program.h"
#include "packaging/pack/pack.h"
#include "packaging/pack/payload_file.h"
#include "sw/output_file.h"
#include "sw/output_plan.h"
#include "sw/payload_archive.h"
#include "sw/payload_encoder.h"
#include "sw/payload_layout.h"
#include "sw/runner_elf.h"
#include "sw/runner_note.h"
#include "sw/script_interpreter.h"
#include "sw/tar_archive.h"

namespace pack {
namespace {

// An input file, open from its first check to the end, so that what was checked is what is
// copied.
struct input_file {
    std::string label;  // how messages name the input: "runner", "installer", ...
    std::string path;
    // Owns the descriptor that every check and copy reads through. Using this one descriptor is
    // what keeps the checked file and the copied file the same.
    sw::detail::unique_fd fd;
    // Taken from the open descriptor, not the path. size_of, check_unchanged and
    // check_output_is_no_input all compare against it.
    struct stat status {};

    // Escaped: a path may hold anything.
    std::string named() const { return label + " '" + quote_name(path) + "'"; }
};

// stat on the path first, to tell a missing file (ENOENT or ENOTDIR) apart from other errors.
// After opening, fstat checks again, because the path may have been replaced between stat and
// open. Only the descriptor's status is kept.
input_file open_input(const std::string& label, const std::string& path) {
    input_file input{label, path, sw::detail::unique_fd(), {}};
    struct stat status;
    if (::stat(path.c_str(), &status) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) throw failure(input.named() + " does not exist");
        throw failure("cannot read " + input.named() + ": " + error_text(errno));
    }
    if (!S_ISREG(status.st_mode)) throw failure(input.named() + " is not a regular file");
    input.fd = sw::detail::open_for_reading(path);
    if (!input.fd) {
        if (errno == EACCES) throw failure(input.named() + " is not readable");
        throw failure("cannot read " + input.named() + ": " + error_text(errno));
    }
    if (::fstat(input.fd.get(), &input.status) != 0 || !S_ISREG(input.status.st_mode)) {
        throw failure(input.named() + " is not a regular file");
    }
    return input;
}

// The size at opening. Copies take this length, and check_unchanged refuses a file whose size
// moved away from it.
std::uint64_t size_of(const input_file& input) {
    return static_cast<std::uint64_t>(input.status.st_size);
}

// For example, "/tmp/setup.sh" gives "setup.sh". A path ending in "/" gives "", which
// check_installer_name then refuses as a name.
std::string base_name(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

void check_installer_name(const std::string& name) {
    const std::string named = "installer name '" + quote_name(name) + "'";
    const std::string fix = "; give --installer-name a plain file name";
    switch (sw::check_installer_name(name)) {
        case sw::installer_name_fault::none:
            break;
        case sw::installer_name_fault::not_plain:
            throw failure(named + " is not a plain file name" + fix);
        case sw::installer_name_fault::blank:
            throw failure(named + " is blank" + fix);
        case sw::installer_name_fault::control_character:
            throw failure(named + " holds a control character" + fix);
        case sw::installer_name_fault::runtime_name:
            throw failure(named + " is the runtime library's name, or is taken for it" + fix +
                          " without \"libstdc\"");
    }
    // A longer member name would need an extra long-name entry, which the layout has not.
    constexpr std::size_t name_field = sizeof(sw::detail::TARFileHeader::name);
    // The member is "./", the folder, "/" and the name, hence the 3 in the limit below. With a
    // 100-byte field and a 4-byte folder name, for example, the limit would be 93 bytes.
    const std::string member = std::string("./") + sw::WORK_DIR_NAME + "/" + name;
    if (member.size() > name_field) {
        throw failure(named + " is too long (at most " +
                      std::to_string(name_field - std::string(sw::WORK_DIR_NAME).size() - 3) +
                      " bytes)");
    }
}

// The folders whose programs a script may name as its interpreter: those that the system installs
// and only root may change, on the machine that runs the installer as much as on this one.
constexpr const char* SYSTEM_FOLDERS[] = {"/bin",     "/sbin", "/usr/bin",    "/usr/sbin",
                                          "/usr/lib", "/lib",  "/usr/libexec"};

// The folders joined with ", ", for the message that refuses an interpreter outside them.
std::string system_folder_list() {
    std::string list;
    for (const char* folder : SYSTEM_FOLDERS) {
        list += (list.empty() ? "" : ", ") + std::string(folder);
    }
    return list;
}

// Whether `path` lies below one of the system folders, with no "." or ".." that could lead out.
bool in_system_folder(const std::string& path) {
    // Dot segments are refused outright. "/usr/bin/../../tmp/x" starts with "/usr/bin/" but leads
    // out of it.
    if (path.find("/./") != std::string::npos || path.find("/../") != std::string::npos ||
        path.ends_with("/.") || path.ends_with("/..")) {
        return false;
    }
    return std::any_of(std::begin(SYSTEM_FOLDERS), std::end(SYSTEM_FOLDERS),
                       [&path](const std::string& folder) {
                           // Appending "/" keeps "/usr/binx/sh" from passing as inside "/usr/bin".
                           // The size test refuses the bare folder "/usr/bin/". A relative
                           // interpreter never passes, because every listed folder is absolute.
                           return path.starts_with(folder + "/") && path.size() > folder.size() + 1;
                       });
}

// A script's "#!" line, as the kernel reads it (the first 256 bytes at most), must name an
// interpreter that the system installs and that only root can change: the installer runs as root,
// so whoever can change its interpreter runs as root too.
void check_interpreter(const input_file& installer) {
    // An empty result is reported with errno, which the code takes to be set by the failed read.
    const auto line = sw::read_interpreter_line(installer.fd.get());
    if (!line) throw failure("cannot read " + installer.named() + ": " + error_text(errno));
    const std::string fix =
        "; name an interpreter that the system installs, e.g. #!/bin/sh or "
        "#!/usr/bin/env python3";
    // Tested before the interpreter itself: the name would carry the carriage return and could
    // never be found.
    if (line->ends_in_carriage_return) {
        throw failure(installer.named() +
                      " is a script whose \"#!\" line ends in a carriage return (it was saved "
                      "with CRLF line ends), so its interpreter is not found; save it with LF line "
                      "ends, e.g. with sed -i 's/\\r$//'");
    }
    const std::string& interpreter = line->interpreter;
    const std::string script =
        installer.named() + " is a script whose interpreter '" + quote_name(interpreter) + "'";
    if (interpreter.empty()) {
        throw failure(installer.named() + " is a script whose \"#!\" line names no interpreter" +
                      fix);
    }
    // This rule is applied whether or not this machine has the interpreter.
    if (!in_system_folder(interpreter)) {
        throw failure(script + " lies outside the system folders (" + system_folder_list() +
                      "), where others could put a program that then runs as root" + fix);
    }
    // Looked at only where this machine has the interpreter; the runner looks again where it runs.
    struct stat status;
    // lstat rather than stat, so an interpreter that is a symbolic link still counts as present
    // here and gets checked.
    if (::lstat(interpreter.c_str(), &status) != 0) return;
    // A non-empty string is the reason someone other than root could change the interpreter or a
    // folder on its path.
    if (const std::string why = sw::find_changeable_by_others(interpreter); !why.empty()) {
        throw failure(script + " could be replaced by another user, who would then run as root: " +
                      why + fix);
    }
}

void check_installer_kind(const input_file& installer) {
    // Reads the ELF identification through the same descriptor that will later be copied.
    const sw::detail::file_source source(installer.fd.get());
    const auto program = read_elf_program(source);
    const std::string fix =
        ": the runner could not start it; give the installer program, built "
        "for x86-64 Linux, or a script that starts with \"#!\"";
    switch (program.kind) {
        case file_kind::executable:
        case file_kind::script:
            break;
        case file_kind::empty:
            throw failure(installer.named() + " is empty" + fix);
        case file_kind::not_elf:
            throw failure(installer.named() +
                          " is neither an ELF program nor a script that starts with \"#!\"" + fix);
        case file_kind::elf32:
            throw failure(installer.named() + " is a 32-bit ELF file" + fix);
        case file_kind::not_little_endian:
            throw failure(installer.named() + " is a big-endian ELF file" + fix);
        case file_kind::other_machine:
            throw failure(installer.named() + " is an ELF file for " +
                          machine_name(program.machine) + ", not x86-64" + fix);
        case file_kind::shared_library:
            throw failure(installer.named() + " is a shared library, not a program" + fix);
        case file_kind::other_elf_type:
            throw failure(installer.named() + " is an ELF file but no program" + fix);
    }
    // Only scripts have an interpreter to check, and only ELF programs can be a runner swapped in
    // by mistake.
    if (program.kind == file_kind::script) check_interpreter(installer);
    if (program.kind == file_kind::executable) {
        // The runner given as the installer, as when the two are swapped.
        try {
            // Only sw::write_error is caught below. The failure thrown inside the try therefore
            // still reaches the caller.
            if (sw::runner_elf(installer.fd.get(), size_of(installer)).has_runner_note()) {
                throw failure(installer.named() +
                              " is a runner of this project, not an installer: were --runner "
                              "and --installer swapped?");
            }
        } catch (const sw::write_error&) {
            // Not readable as the runner is: then it is no runner either.
        }
    }
}

void check_runtime(const input_file& runtime) {
    const auto program = read_elf_program(sw::detail::file_source(runtime.fd.get()));
    // Passes only a shared library whose SONAME is exactly the runtime name. The message below
    // names the most specific cause: a wrong SONAME (even on a program), then a library without
    // one, then a program, else anything else.
    if (program.kind == file_kind::shared_library && program.soname == sw::RUNTIME_NAME) return;
    std::string what;
    if (program.soname) {
        what = "its SONAME is '" + quote_name(*program.soname) + "'";
    } else if (program.kind == file_kind::shared_library) {
        what = "it has no SONAME";
    } else if (program.kind == file_kind::executable) {
        what = "it is a program";
    } else {
        what = "it is no x86-64 ELF shared library";
    }
    throw failure(runtime.named() + " is not an x86-64 ELF shared library whose SONAME is " +
                  sw::RUNTIME_NAME + " (" + what + "): give the " + sw::RUNTIME_NAME +
                  " that the installer was built with, e.g. $(g++ -print-file-name=" +
                  sw::RUNTIME_NAME + ")");
}

// A given archive must hold what --check accepts.
void check_archive(const input_file& archive) {
    // Reads the whole file from offset 0. archive_members leaves a damage text on a parse problem,
    // which is reported before any layout check.
    const sw::detail::file_source source(archive.fd.get());
    std::string damage;
    const auto members = archive_members(source, 0, size_of(archive), damage);
    const std::string fix = "; give a tar archive with one installer in " +
                            std::string(sw::WORK_DIR_NAME) + "/ and at most one " +
                            sw::RUNTIME_NAME + " beside it, or use --installer and --runtime";
    if (!damage.empty()) throw failure(archive.named() + ": " + damage + fix);
    // The same layout check that runs on the written runner before the rename, so a given archive
    // is refused here rather than after it has been written.
    const auto check = sw::check_layout(members);
    if (const auto problem = layout_problem(check); !problem.empty()) {
        throw failure(archive.named() + " does not have the runner's layout: " + problem + fix);
    }
}

void warn_about_installer(const input_file& installer, const input_file* runtime,
                          const std::string& glibc_floor) {
    const sw::detail::file_source installer_source(installer.fd.get());
    std::optional<sw::detail::file_source> runtime_source;
    if (runtime != nullptr) runtime_source.emplace(runtime->fd.get());
    for (const auto& warning :
         installer_warnings(installer_source, runtime_source ? &*runtime_source : nullptr)) {
        warn(installer.named() + " " + warning);
    }
    // What the dynamic loader of an older system would refuse, as the floor check names it.
    const auto floor = version_numbers(glibc_floor, "").value();
    // For example, with floor 2.17 and an installer that needs GLIBC_2.34, the message says it
    // needs GLIBC_2.34 above the floor GLIBC_2.17.
    const std::string above_floor =
        " of glibc, above the floor GLIBC_" + glibc_floor + " (--glibc-floor): it fails to ";
    if (const auto above = glibc_versions_above(read_elf_program(installer_source), floor);
        !above.empty()) {
        warn(installer.named() + " needs " + join(above, ", ") + above_floor +
             "start on systems with an older glibc (build it on the oldest system you support, "
             "or link it statically)");
    }
    // The runtime gets only the glibc check. Loader and GLIBCXX warnings come from
    // installer_warnings.
    if (runtime_source) {
        if (const auto above = glibc_versions_above(read_elf_program(*runtime_source), floor);
            !above.empty()) {
            warn(runtime->named() + " needs " + join(above, ", ") + above_floor +
                 "load on systems with an older glibc, where the runner unpacks it (package "
                 "the " +
                 sw::RUNTIME_NAME + " of the oldest system you support)");
        }
    }
    // The payload stores every byte, holes included.
    const off_t hole = ::lseek(installer.fd.get(), 0, SEEK_HOLE);
    // SEEK_HOLE gives the end of the file when there are no holes, so a hole before st_size means
    // the file is sparse. On -1, an unsupported call or an error, no warning is given.
    if (hole >= 0 && hole < installer.status.st_size) {
        warn(installer.named() + " has holes (a sparse file): the payload stores them as " +
             std::to_string(size_of(installer)) + " written bytes, and the runner unpacks them so");
    }
}

// Refuses an output that is one of the inputs, by device and inode when it exists: the final
// rename would put the packaged runner in the input's place. The runner alone may be its own
// output, which then gets its new payload in place.
void check_output_is_no_input(const std::string& output_path,
                              const std::vector<const input_file*>& inputs) {
    // When the output exists, device and inode are compared, so a hard link or another spelling of
    // an input's path is also refused. Only the runner is left out of the inputs, so it alone may
    // be its own output.
    struct stat status;
    const bool exists = ::stat(output_path.c_str(), &status) == 0;
    for (const input_file* input : inputs) {
        if (exists ? status.st_dev == input->status.st_dev && status.st_ino == input->status.st_ino
                   : output_path == input->path) {
            throw failure("output '" + quote_name(output_path) + "' is the " + input->named() +
                          ", which the packaged runner would replace; give --output another path");
        }
    }
}

// Declared ahead because copy_input and the copy step in write_output both call it.
void check_unchanged(const input_file& input);

// Copies the input whole or from `offset` for `length` bytes, and makes sure that the file did
// not change since it was checked.
void copy_input(sw::output_file& output, const input_file& input, std::uint64_t offset,
                std::uint64_t length, const std::string& shown_output) {
    try {
        // copy returns false when the file ended before `length` bytes. Errors on reading or
        // writing arrive as std::system_error.
        if (!output.copy(input.fd.get(), offset, length)) {
            throw failure(input.named() + " became shorter while being read");
        }
    } catch (const std::system_error& error) {
        throw failure("cannot copy " + input.named() + " to '" + shown_output +
                      "': " + error_text(error.code().value()));
    }
    // Even a complete copy is refused if the file changed while it was read.
    check_unchanged(input);
}

void check_unchanged(const input_file& input) {
    struct stat after;
    // Size and modification time with nanoseconds are compared. A change that keeps both is not
    // seen.
    if (::fstat(input.fd.get(), &after) != 0 || after.st_size != input.status.st_size ||
        after.st_mtim.tv_sec != input.status.st_mtim.tv_sec ||
        after.st_mtim.tv_nsec != input.status.st_mtim.tv_nsec) {
        throw failure(input.named() + " changed while being read");
    }
}

// Holds either a given tar, in `archive`, or the files to archive, in `members`. The pointers
// point into the optionals of pack_runner, which must outlive this value.
struct archive_input {
    std::optional<input_file> archive;
    std::vector<std::pair<const input_file*, sw::payload_member>> members;
};

// run stores "store" or "plain". Anything else, "compressed" by default, gives the compressed
// form.
sw::payload_form form_of(const pack_options& options) {
    if (options.form == "store") return sw::payload_form::stored;
    if (options.form == "plain") return sw::payload_form::plain;
    return sw::payload_form::compressed;
}

// Writes the output from start to end; the file header, whose section table offset depends on
// the size of a compressed payload, last.
void write_output(sw::output_file& output, const input_file& runner, sw::output_plan& plan,
                  const archive_input& payload, std::uint64_t archive_size, int level,
                  bool keep_files, const std::string& shown_output) {
    // Zeros reserve the ELF header's bytes so that the runner's following bytes keep their
    // offsets. The real header is written last.
    output.write(std::string(sizeof(Elf64_Ehdr), '\0'));
    // Copies the runner from just after its header up to the point the plan keeps, then writes the
    // plan's name bytes.
    copy_input(output, runner, sizeof(Elf64_Ehdr), plan.kept - sizeof(Elf64_Ehdr), shown_output);
    output.write(plan.names);
    output.pad_to(plan.archive_offset);
    // The archive size is given up front. The encoder checks every stored byte, and for a
    // compressed payload its frame records the content size.
    sw::payload_encoder encoder(output, plan.form, level, archive_size);
    const auto copy = [&](const input_file& input, std::uint64_t length) {
        try {
            if (!encoder.copy(input.fd.get(), 0, length)) {
                throw failure(input.named() + " became shorter while being read");
            }
        } catch (const std::system_error& error) {
            throw failure("cannot copy " + input.named() + " to '" + shown_output +
                          "': " + error_text(error.code().value()));
        }
        check_unchanged(input);
    };
    if (payload.archive) {
        copy(*payload.archive, archive_size);
    } else {
        // The work folder entry comes first: mode 0775, size 0, type '5' (a directory). Each
        // member then follows as type '0' with its data and zero padding up to the next tar block,
        // and pad_to_end closes the archive.
        encoder.write(
            sw::detail::gnu_tar_header(std::string("./") + sw::WORK_DIR_NAME + "/", 0775, 0, '5'));
        for (const auto& [input, member] : payload.members) {
            encoder.write(sw::detail::gnu_tar_header(member.name, member.mode, member.size, '0'));
            copy(*input, member.size);
            encoder.write(std::string(sw::detail::tar_padding(member.size), '\0'));
        }
        encoder.pad_to_end();
    }
    sw::digest_record record = encoder.finish();
    // The keep flag is added after finish and travels only in the digest record.
    if (keep_files) record.flags |= sw::DIGEST_FLAG_KEEP_FILES;
    const std::string record_bytes = sw::stored_record(record);
    // The plan places the digest and the section table from the stored size, here the output
    // offset minus the archive's start. For a plain payload the record is placed but not written.
    plan.place(output.offset() - plan.archive_offset, record_bytes.size());
    if (plan.form != sw::payload_form::plain) {
        output.pad_to(plan.digest_offset);
        output.write(record_bytes);
    }
    output.pad_to(plan.table_offset);
    output.write(plan.section_table_bytes());
    // Written through a second output_file on the same descriptor, after everything the header's
    // offsets depend on.
    sw::output_file(output.fd()).write(plan.header_bytes());
}

}  // namespace

void pack_runner(const pack_options& options) {
    // The runner is opened and parsed first, so a wrong runner is reported before any input is
    // read.
    const input_file runner = open_input("runner", options.runner);
    const auto image = [&] {
        try {
            return sw::runner_elf(runner.fd.get(), size_of(runner));
        } catch (const sw::write_error& error) {
            throw failure(runner.named() + " " + error.what());
        }
    }();
    if (!image.has_runner_note()) {
        throw failure(runner.named() + " is not a runner of this project: it carries no " +
                      sw::RUNNER_NOTE_OWNER + " runner note (section " + sw::RUNNER_NOTE_SECTION +
                      "); give the runner that the kit installs " +
                      "(libexec/VirdPluginRunner/runner) or the build's runner target");
    }

    archive_input payload;
    std::optional<input_file> installer;
    std::optional<input_file> runtime;
    if (!options.archive.empty()) {
        payload.archive = open_input("archive", options.archive);
        // The output is compared with the inputs before they are checked further.
        check_output_is_no_input(options.output, {&*payload.archive});
    } else {
        installer = open_input("installer", options.installer);
        if (!options.runtime.empty()) runtime = open_input("runtime", options.runtime);
        check_output_is_no_input(options.output,
                                 runtime ? std::vector<const input_file*>{&*installer, &*runtime}
                                         : std::vector<const input_file*>{&*installer});
        // A given --installer-name, even an empty one, wins over FILE's own name.
        const std::string name = options.installer_name.value_or(base_name(options.installer));
        check_installer_name(name);
        check_installer_kind(*installer);
        if (runtime) check_runtime(*runtime);
        // packaged_members gives the installer at index 0 and the runtime at index 1 when there is
        // one.
        const auto members = sw::packaged_members(name, size_of(*installer), runtime.has_value(),
                                                  runtime ? size_of(*runtime) : 0);
        payload.members.emplace_back(&*installer, members[0]);
        if (runtime) payload.members.emplace_back(&*runtime, members[1]);
    }

    const std::string& output_path = options.output;
    const std::string shown_output = quote_name(output_path);
    struct stat status;
    // A directory output is refused here, before a temporary file is made.
    if (::stat(output_path.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) {
        throw failure("output '" + shown_output + "' is a directory");
    }
    const std::string output_dir = directory_of(output_path);
    // The temporary file is made in this folder, so the final rename stays on one file system.
    if (::stat(output_dir.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) {
        throw failure("output directory '" + quote_name(output_dir) + "' does not exist");
    }

    std::vector<sw::payload_member> members;
    for (const auto& entry : payload.members) members.push_back(entry.second);
    const std::uint64_t archive_size =
        payload.archive ? size_of(*payload.archive) : sw::packaged_archive_size(members);
    const sw::payload_form form = form_of(options);
    // Level 0 falls back to default_level, which by the usage text gives the default level, or the
    // large-archive level from the large-archive size on.
    const int level = options.level != 0 ? options.level : sw::default_level(archive_size);
    auto plan = [&] {
        try {
            return sw::output_plan(image, form);
        } catch (const sw::write_error& error) {
            throw failure(runner.named() + " " + error.what());
        }
    }();
    // The archive's layout is checked only now, after the output plan has been built.
    if (payload.archive) check_archive(*payload.archive);
    if (installer) {
        warn_about_installer(*installer, runtime ? &*runtime : nullptr, options.glibc_floor);
    }

    // The output appears only by the final rename, so a failed run never leaves a partial runner
    // under the output's name.
    std::string partial = output_dir + "/." + base_name(output_path) + ".XXXXXX";
    // mkostemp replaces the six X's with a unique suffix and creates the file with mode 0600. The
    // leading dot keeps it out of plain directory listings.
    sw::detail::unique_fd fd(::mkostemp(partial.data(), O_CLOEXEC));
    if (!fd) {
        throw failure("cannot create a temporary file in '" + quote_name(output_dir) +
                      "': " + error_text(errno));
    }
    // partial is relative to the current folder or absolute, so AT_FDCWD resolves it as ::unlink
    // does.
    register_temporary(AT_FDCWD, partial);
    try {
        sw::output_file output(fd.get());
        try {
            write_output(output, runner, plan, payload, archive_size, level, options.keep_files,
                         shown_output);
        } catch (const sw::write_error& error) {
            throw failure("cannot write '" + shown_output + "': " + error.what());
        } catch (const std::system_error& error) {
            throw failure("cannot write '" + shown_output +
                          "': " + error_text(error.code().value()));
        }
        // 0755 replaces mkostemp's 0600. The result of close is checked because a write error may
        // only be reported when the file is closed.
        if (::fchmod(fd.get(), 0755) != 0 || !fd.close()) {
            throw failure("cannot write '" + shown_output + "': " + error_text(errno));
        }
        // What the runner will read, read as --check reads it.
        const payload_file written(partial,
                                   "the packaged runner written for '" + shown_output + "'");
        // The file is reopened by its name after closing and parsed as --check parses it, so a
        // payload the runner could not read never gets the output's name.
        if (const auto problem = layout_problem(sw::check_layout(written.members()));
            !problem.empty()) {
            throw failure("the packaged runner written for '" + shown_output +
                          "' does not pass --check: " + problem);
        }
        // rename replaces an existing output in one step, the runner included when it is its own
        // output.
        if (::rename(partial.c_str(), output_path.c_str()) != 0) {
            throw failure("cannot write '" + shown_output + "': " + error_text(errno));
        }
    } catch (...) {
        ::unlink(partial.c_str());
        // The file is removed before unregistering. A signal in between only removes it again,
        // which finds no file.
        unregister_temporary();
        throw;
    }
    // After the rename the temporary name no longer exists, so there is nothing left for a signal
    // to remove.
    unregister_temporary();
}

}  // namespace pack
