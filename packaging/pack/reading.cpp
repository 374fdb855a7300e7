// Looking into a packaged runner without running it: --list, --check, --info and --extract.

#include <algorithm>
#include <iostream>
#include <iterator>

#include "packaging/pack/extraction.h"
#include "packaging/pack/pack.h"
#include "packaging/pack/payload_file.h"
#include "packaging/pack/tar_listing.h"
#include "sw/payload_layout.h"

namespace pack {
namespace {

// How messages name the runner at `path`: escaped as member names are, since a path may hold
// anything.
std::string runner_label(const std::string& path) {
    return "runner '" + quote_name(path) + "'";
}

}  // namespace

void list_payload(const std::string& runner) {
    // Building payload_file walks and checks the whole payload first, so a damaged runner prints
    // no lines at all.
    const payload_file payload(runner, runner_label(runner));
    for (const auto& line : list_lines(payload.entries())) std::cout << line << '\n';
}

void check_payload(const std::string& runner) {
    const std::string label = runner_label(runner);
    const payload_file payload(runner, label);
    const auto check = sw::check_layout(payload.members());
    if (const std::string problem = layout_problem(check); !problem.empty()) {
        throw failure(label + ": " + problem);
    }
    // check.installers.front() and *check.installer are read only after layout_problem found
    // nothing wrong. The name printed comes from the first of installers, and the bytes from
    // installer.
    const std::string installer_name = quote_name(check.installers.front());
    const auto installer = payload.member_bytes(*check.installer);
    // Without a packaged runtime, installer_warnings gets a null pointer and the summary line
    // leaves out the runtime part.
    const auto runtime = check.runtime ? payload.member_bytes(*check.runtime) : nullptr;
    for (const auto& warning : installer_warnings(*installer, runtime.get())) {
        warn("installer '" + installer_name + "' in " + label + " " + warning);
    }
    std::cout << quote_name(runner) << ": payload sound: installer " << installer_name
              << (runtime ? std::string(", runtime ") + sw::RUNTIME_NAME : "") << '\n';
}

void show_payload_info(const std::string& runner) {
    const payload_file payload(runner, runner_label(runner));
    const auto& check = payload.digest();
    // Every form other than plain, compressed included, carries a digest record.
    const bool digested = check.form != sw::payload_form::plain;
    std::cout << "form: " << sw::form_name(check.form) << '\n';
    if (check.form == sw::payload_form::compressed) {
        std::cout << "codec: zstd, level " << check.record.level << '\n';
    } else {
        std::cout << "codec: none\n";
    }
    std::cout << "stored size: " << payload.stored_size() << " bytes\n";
    std::cout << "unpacked size: " << payload.unpacked_size() << " bytes\n";
    if (digested) {
        sw::payload_digest digest;
        std::copy(std::begin(check.record.digest), std::end(check.record.digest), digest.begin());
        // The text "(matches)" is printed unconditionally, because payload_file's constructor
        // already throws on any digest fault.
        std::cout << "digest: XXH3-128 " << sw::to_hex(digest) << " (matches)\n";
    } else {
        std::cout << "digest: none\n";
    }
    // A plain payload has no record to say so, and its runner keeps the files as runners did.
    const bool keeps = !digested || (check.record.flags & sw::DIGEST_FLAG_KEEP_FILES) != 0;
    // For example, a plain payload prints "kept", while a compressed one whose record lacks
    // DIGEST_FLAG_KEEP_FILES prints "removed".
    std::cout << "unpacked files: " << (keeps ? "kept" : "removed") << " once the installer ends\n";
}

void extract_payload(const std::string& runner, const std::string& directory) {
    // The temporary payload_file lives until extract_entries returns, so member sources taken from
    // it stay valid throughout the extraction.
    extract_entries(payload_file(runner, runner_label(runner)), directory);
}

}  // namespace pack
