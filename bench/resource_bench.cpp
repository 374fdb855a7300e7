// Micro-benchmarks of the payload reader: the archive walk that constructing a reader makes, and
// `extract`. The packaged runners they read are made at start, under $TMPDIR, by the real tar and
// objcopy (pack would refuse the benchmarks' many members), and removed at exit.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "runner/process/process.h"
#include "sw/resource_section.h"
#include "tests/support/files.h"

namespace {

using reader_type = sw::payload_reader;
using vird::plugin::web::runner::Helper::QuoteForShell;

// The work directory's name in the payload: members lie under it as in a packaged runner.
const std::string kTopDir = "VirdPlugin.Installer";
constexpr long kSmallMemberSize = 100;
constexpr long kMaxWalkMembers = 10000;
constexpr long kLargeMemberSize = 64L << 20;

void Run(const std::string& command) {
    if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
}

// Bytes that a file system cannot store any cheaper than they are.
void WriteRandomFile(const std::string& path, long size) {
    std::mt19937_64 generator(42);
    std::vector<std::uint64_t> block(1 << 13);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    for (long left = size; left > 0;) {
        for (auto& word : block) word = generator();
        const auto chunk = std::min<long>(left, static_cast<long>(block.size() * sizeof block[0]));
        out.write(reinterpret_cast<const char*>(block.data()), chunk);
        left -= chunk;
    }
    if (!out.flush()) throw std::runtime_error("cannot write " + path);
}

// The scratch directory of the whole run; its members below are made on first use.
const test_support::TempDir& Scratch() {
    static const test_support::TempDir scratch;
    return scratch;
}

// Archives the listed members of `tree` in the packaged layout's format (GNU tar, in the given
// order) and attaches the archive to the runner with objcopy. Returns the runner's path.
std::string Package(const std::string& tree, const std::vector<std::string>& members,
                    const std::string& name) {
    const std::string list = Scratch() / (name + ".list");
    {
        std::ofstream out(list, std::ios::trunc);
        for (const auto& member : members) out << "./" << member << '\n';
        if (!out.flush()) throw std::runtime_error("cannot write " + list);
    }
    const std::string archive = Scratch() / (name + ".tar");
    const std::string image = Scratch() / name;
    Run("env -u TAR_OPTIONS tar --create --format=gnu --no-recursion --file=" +
        QuoteForShell(archive) + " --directory=" + QuoteForShell(tree) +
        " --files-from=" + QuoteForShell(list));
    Run("objcopy --add-section " + QuoteForShell(".blobres=" + archive) + " " +
        QuoteForShell(RUNNER_FILE) + " " + QuoteForShell(image));
    std::filesystem::remove(archive);
    return image;
}

// A packaged runner whose payload has `count` small members (and their directory).
const std::string& WalkImage(long count) {
    static std::map<long, std::string> images;
    if (const auto found = images.find(count); found != images.end()) return found->second;

    const std::string tree = Scratch() / "walk-tree";
    const std::string directory = tree + "/" + kTopDir;
    std::filesystem::create_directories(directory);
    std::vector<std::string> members = {kTopDir};
    for (long i = 0; i < count; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "member-%05ld", i);
        const std::string member = kTopDir + "/" + name;
        if (!std::filesystem::exists(tree + "/" + member)) {
            test_support::WriteFile(tree + "/" + member, std::string(kSmallMemberSize, 'x'));
        }
        members.push_back(member);
    }
    return images[count] = Package(tree, members, "walk-" + std::to_string(count));
}

// A packaged runner with one member of each size that the extract benchmark uses, keyed by size.
const std::string& ExtractImage() {
    static const std::string image = [] {
        const std::string tree = Scratch() / "extract-tree";
        std::filesystem::create_directories(tree + "/" + kTopDir);
        std::vector<std::string> members = {kTopDir};
        for (const long size : {1024L, kLargeMemberSize}) {
            const std::string member = kTopDir + "/" + std::to_string(size);
            WriteRandomFile(tree + "/" + member, size);
            members.push_back(member);
        }
        return Package(tree, members, "extract");
    }();
    return image;
}

// Constructing the reader walks the whole archive: the cost grows with the member count, since
// every member has its own header block.
void BM_Walk(benchmark::State& state) {
    const long count = state.range(0);
    std::string image;
    try {
        image = WalkImage(count);
    } catch (const std::exception& error) {
        state.SkipWithError(error.what());
        return;
    }
    for (auto _ : state) {
        reader_type reader(image);
        benchmark::DoNotOptimize(reader.blobs().size());
        if (!reader.valid() || reader.blobs().size() != static_cast<std::size_t>(count)) {
            state.SkipWithError("the reader did not index every member");
            return;
        }
    }
    state.SetComplexityN(count);
    state.SetItemsProcessed(state.iterations() * count);
    // Time per member: equal across counts when the walk is linear.
    state.counters["per_member"] = benchmark::Counter(
        static_cast<double>(count),
        benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_Walk)
    ->Arg(1000)
    ->Arg(kMaxWalkMembers)
    ->Complexity(benchmark::oN)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// One member copied out of the runner's file into a fresh destination, as on a first run. The
// 1 KiB member shows the fixed cost (open, create, rename); the large one the copy. Replacing an
// existing file is left out on purpose: ext4 then starts writing the new file back at the rename,
// which measures the disk rather than the reader.
void BM_Extract(benchmark::State& state) {
    const long size = state.range(0);
    std::string image;
    try {
        image = ExtractImage();
    } catch (const std::exception& error) {
        state.SkipWithError(error.what());
        return;
    }
    const reader_type reader(image);
    const std::string key = kTopDir + "/" + std::to_string(size);
    if (!reader.valid() || reader.blobs().count(key) == 0) {
        state.SkipWithError("the reader did not index the member");
        return;
    }
    const std::string destination = Scratch() / ("extracted-" + std::to_string(size));
    for (auto _ : state) {
        state.PauseTiming();
        std::filesystem::remove(destination);
        state.ResumeTiming();
        if (!reader.extract(key, destination)) {
            state.SkipWithError("extract failed");
            return;
        }
    }
    state.SetBytesProcessed(state.iterations() * size);
    std::filesystem::remove(destination);
}
BENCHMARK(BM_Extract)->Arg(1024)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_Extract)->Arg(kLargeMemberSize)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
