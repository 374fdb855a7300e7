// Fuzz target: the input is the content of the ".blobres" section of a well-formed ELF64 file,
// so every input reaches the archive walk. Only the index is built; nothing is extracted.
//
// A valid tar archive stands right after the section: a walk that ran past the section's end
// would index its member, and the index checks would catch that.

#include <elf.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "tests/support/elf_image.h"

namespace {

// File header, section header table, the section-name table, then the section's bytes and right
// after them the test ELF builder's trap archive.
std::string elf_around(std::string_view section) {
    return test_support::make_elf64({{".blobres", SHT_PROGBITS, 0, std::string(section)}}).bytes;
}

// Walks the archive `section` inside the host ELF file and checks the index.
void check_walk(std::string_view section) {
    static fuzz::memory_file image;
    const std::string bytes = elf_around(section);
    image.assign(bytes);

    // The host is sound: the locator finds the section whenever it is not empty.
    if (!section.empty()) {
        unsigned long found_size = 0;
        fuzz::require(
            fuzz::reader::resource_section(image.path(), nullptr, &found_size, nullptr) == 0 &&
                found_size == section.size(),
            "the locator finds the fuzzer's bytes as the section");
    }
    const fuzz::reader payload(image.path());
    fuzz::check_index(payload, bytes.size());
}

}  // namespace

// The bytes as they are, then with every header's checksum made right.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view section(reinterpret_cast<const char*>(data), size);
    check_walk(section);
    const std::string repaired = fuzz::with_repaired_checksums(std::string(section), 0, size);
    if (repaired != section) check_walk(repaired);
    return 0;
}
