#include "sw/output_plan.h"

#include <algorithm>
#include <optional>

#include "sw/payload_archive.h"
#include "sw/resource_section.h"

namespace sw {
namespace {

// Where the installer's data starts in the file. The kernel copies it into the file and out of it
// (the runner unpacking it) fastest when it starts on a page boundary, and faster still on a
// 64 KiB boundary, where the page cache's large folios line up: measured on ext4 with 1 GiB, a
// tenth faster than on a mere page boundary, which is itself faster than an offset inside a page.
constexpr std::uint64_t DATA_ALIGNMENT = 64 * 1024;

std::uint64_t round_up(std::uint64_t value, std::uint64_t unit) {
    return (value + unit - 1) / unit * unit;
}

// The offset of `name` in the string table `names`, where it may also end a longer name.
std::optional<Elf64_Word> find_name(const std::string& names, const std::string& name) {
    const auto found = names.find(name + std::string(1, '\0'));
    if (found == std::string::npos) return std::nullopt;
    return static_cast<Elf64_Word>(found);
}

}  // namespace

output_plan::output_plan(const runner_elf& runner, payload_form form)
    : form(form), kept(runner.size()), header(runner.header()), sections(runner.sections()) {
    const auto payload = runner.payload_sections();
    const std::size_t names_index = runner.header().e_shstrndx;
    // The payload sections must be the last ones: removing others would renumber the sections
    // after them, which links between sections, symbols and the header refer to by index.
    const std::size_t first_payload = sections.size() - payload.size();
    for (std::size_t i = 0; i < payload.size(); ++i) {
        if (payload[i] != first_payload + i) {
            throw write_error(std::string("has a ") + runner.section_name(payload[i]) +
                              " section (number " + std::to_string(payload[i]) +
                              ") that is not its last section, nor followed only by the other "
                              "payload section; pack attaches a payload only at the end");
        }
        if (payload[i] == names_index) {
            throw write_error(std::string("is damaged: its section-name string table is named ") +
                              runner.section_name(payload[i]));
        }
    }
    if (!payload.empty()) {
        // The earlier payload gives way to the new one; its bytes, and the padding before them,
        // are dropped when nothing after them is in use, so the new payload lies where it would
        // in the bare runner.
        const std::uint64_t contents_end = runner.end_of_contents(first_payload);
        std::uint64_t start = kept;
        for (const std::size_t index : payload) {
            if (sections[index].sh_type != SHT_NOBITS) {
                start = std::min(start, sections[index].sh_offset);
            }
        }
        if (start >= contents_end) kept = contents_end;
        sections.resize(first_payload);
    }
    kept_sections_ = sections.size();
    const bool digested = form != payload_form::plain;
    if (kept_sections_ + (digested ? 2 : 1) >= SHN_LORESERVE) {
        throw write_error("has too many sections to add one");
    }
    // The names the runner's table lacks are appended to it, and the table moves to the end. Both
    // names are there whatever the form, so that repacking a packed runner in any form gives the
    // same bytes as packing the bare runner.
    std::string extended = runner.names();
    const auto name_in = [&extended](const std::string& name) {
        if (const auto found = find_name(extended, name)) return *found;
        const auto offset = static_cast<Elf64_Word>(extended.size());
        extended += name + std::string(1, '\0');
        return offset;
    };
    payload_name_ = name_in(RESOURCE_SECTION_NAME);
    digest_name_ = name_in(DIGEST_SECTION_NAME);
    if (extended.size() != runner.names().size()) {
        names = std::move(extended);
        sections[names_index].sh_offset = kept;
        sections[names_index].sh_size = names.size();
    }
    if (form == payload_form::compressed) {
        archive_offset = round_up(kept + names.size(), 8);
    } else {
        archive_offset = round_up(kept + names.size() + INSTALLER_DATA_OFFSET, DATA_ALIGNMENT) -
                         INSTALLER_DATA_OFFSET;
    }
}

void output_plan::place(std::uint64_t payload_size, std::uint64_t record_size) {
    sections.resize(kept_sections_);
    // Not allocated, not loaded, alignment 1: the sections add nothing to the running image.
    Elf64_Shdr payload_header{};
    payload_header.sh_name = payload_name_;
    payload_header.sh_type = SHT_PROGBITS;
    payload_header.sh_offset = archive_offset;
    payload_header.sh_size = payload_size;
    payload_header.sh_addralign = 1;
    sections.push_back(payload_header);
    std::uint64_t end = archive_offset + payload_size;
    if (form != payload_form::plain) {
        digest_offset = round_up(end, 8);
        Elf64_Shdr digest_header = payload_header;
        digest_header.sh_name = digest_name_;
        digest_header.sh_offset = digest_offset;
        digest_header.sh_size = record_size;
        sections.push_back(digest_header);
        end = digest_offset + record_size;
    }
    table_offset = round_up(end, 8);
    header.e_shoff = table_offset;
    header.e_shnum = static_cast<Elf64_Half>(sections.size());
}

std::string output_plan::header_bytes() const {
    return std::string(reinterpret_cast<const char*>(&header), sizeof header);
}

std::string output_plan::section_table_bytes() const {
    return std::string(reinterpret_cast<const char*>(sections.data()),
                       sections.size() * sizeof(Elf64_Shdr));
}
}  // namespace sw
