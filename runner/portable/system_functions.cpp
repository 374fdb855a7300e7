// The C library functions that the runner and its static C++ runtime call but that glibc 2.17
// lacks or gained only a newer symbol version of later. Defined here, they are bound inside the
// executable at link time, so the dynamic loader never asks the system's glibc for them. Each is
// answered by the system call it stands for.
//
// Linked into the `runner` executable only (RUNNER_PORTABLE), never into a library.

#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <limits>

// Hidden: bound inside the executable only. Exported, each would also stand in for the C library's
// own function in every library the process loads.
#define RUNNER_OWN __attribute__((visibility("hidden")))

extern "C" {

// glibc 2.33 made these real functions; before, they were inline calls of __xstat and friends.
// On x86-64 the kernel's struct stat is the C library's.
RUNNER_OWN int stat(const char* path, struct stat* status) noexcept {
    return static_cast<int>(syscall(SYS_stat, path, status));
}

RUNNER_OWN int lstat(const char* path, struct stat* status) noexcept {
    return static_cast<int>(syscall(SYS_lstat, path, status));
}

RUNNER_OWN int fstat(int fd, struct stat* status) noexcept {
    return static_cast<int>(syscall(SYS_fstat, fd, status));
}

// glibc 2.27. A kernel without the call (before 4.5) fails it with ENOSYS, on which the caller
// copies with reads and writes.
RUNNER_OWN ssize_t copy_file_range(int from, off64_t* from_offset, int to, off64_t* to_offset,
                                   size_t length, unsigned int flags) {
    return syscall(SYS_copy_file_range, from, from_offset, to, to_offset, length, flags);
}

// glibc 2.25. Kernels before 3.17 lack the call; there the same bytes come from the random
// device, read once, so that a short count means what it means for the call.
RUNNER_OWN ssize_t getrandom(void* buffer, size_t length, unsigned int flags) {
    const ssize_t got = syscall(SYS_getrandom, buffer, length, flags);
    if (got >= 0 || errno != ENOSYS) return got;
    const char* device = (flags & GRND_RANDOM) != 0 ? "/dev/random" : "/dev/urandom";
    const int open_flags = O_RDONLY | O_CLOEXEC | ((flags & GRND_NONBLOCK) != 0 ? O_NONBLOCK : 0);
    const int fd = open(device, open_flags);
    if (fd < 0) return -1;
    ssize_t read_count;
    do {
        read_count = read(fd, buffer, length);
    } while (read_count < 0 && errno == EINTR);
    const int read_errno = errno;
    close(fd);
    errno = read_errno;
    return read_count;
}

// glibc 2.32 tells the C++ runtime through this flag that no second thread exists, so that it may
// skip atomic operations. Glibc 2.17 has no such flag; never set, it keeps the runtime on the
// atomic path, which is right in any process.
RUNNER_OWN char __libc_single_threaded = 0;

// glibc 2.35; the unwinder of the static C++ runtime asks it for the exception tables of the
// object that holds a return address. The program headers of every loaded object answer the
// same. The unwinder reads only the mapping and the tables, so no link map is looked up.
RUNNER_OWN int _dl_find_object(void* address, dl_find_object* result) noexcept {
    struct Search {
        std::uintptr_t address;
        dl_find_object* result;
    } search{reinterpret_cast<std::uintptr_t>(address), result};

    const auto visit = [](dl_phdr_info* info, size_t, void* data) -> int {
        auto& search = *static_cast<Search*>(data);
        std::uintptr_t start = std::numeric_limits<std::uintptr_t>::max();
        std::uintptr_t end = 0;
        bool holds_address = false;
        void* eh_frame = nullptr;
        for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
            const ElfW(Phdr)& header = info->dlpi_phdr[i];
            const std::uintptr_t begin = info->dlpi_addr + header.p_vaddr;
            if (header.p_type == PT_GNU_EH_FRAME) eh_frame = reinterpret_cast<void*>(begin);
            if (header.p_type != PT_LOAD) continue;
            const std::uintptr_t finish = begin + header.p_memsz;
            start = std::min(start, begin);
            end = std::max(end, finish);
            holds_address = holds_address || (search.address >= begin && search.address < finish);
        }
        if (!holds_address) return 0;
        *search.result = {};
        search.result->dlfo_map_start = reinterpret_cast<void*>(start);
        search.result->dlfo_map_end = reinterpret_cast<void*>(end);
        search.result->dlfo_eh_frame = eh_frame;
        return 1;
    };
    return dl_iterate_phdr(visit, &search) != 0 ? 0 : -1;
}

}  // extern "C"
