// Binds the C library functions whose current symbol version is newer than glibc 2.17, though the
// functions themselves are older, to their first version, GLIBC_2.2.5, which every x86-64 glibc
// has. The linker sends the program's calls of each (the startup file's, the static C++
// runtime's) here (--wrap=NAME, see CMakeLists.txt), and each forwards to the old version.
//
// Before glibc 2.34 pthread_once and __pthread_key_create live in libpthread.so.0, not in
// libc.so.6, which is why the runner also needs libpthread.so.0: there the old systems' loader
// finds them, while a newer glibc answers the same versions from libc.so.6.

#include <pthread.h>

extern "C" {

using MainFunction = int (*)(int, char**, char**);
using InitFunction = void (*)(int, char**, char**);

int old_libc_start_main(MainFunction main, int argc, char** argv, InitFunction init, void (*fini)(),
                        void (*loader_fini)(), void* stack_end);
int old_pthread_once(pthread_once_t* once, void (*routine)());
int old_pthread_key_create(pthread_key_t* key, void (*destructor)(void*));

__asm__(".symver old_libc_start_main, __libc_start_main@GLIBC_2.2.5");
__asm__(".symver old_pthread_once, pthread_once@GLIBC_2.2.5");
__asm__(".symver old_pthread_key_create, __pthread_key_create@GLIBC_2.2.5");

void _init();
extern const InitFunction __init_array_start[] __attribute__((visibility("hidden")));
extern const InitFunction __init_array_end[] __attribute__((visibility("hidden")));

}  // extern "C"

namespace {

// The program's constructors, run as the old startup file's initialiser ran them.
void RunProgramInitializers(int argc, char** argv, char** environment) {
    _init();
    for (const InitFunction* function = __init_array_start; function != __init_array_end;
         ++function) {
        (*function)(argc, argv, environment);
    }
}

}  // namespace

extern "C" {

// The startup file of glibc 2.34 and later passes no initialiser, since its C library runs the
// program's constructors itself; an older C library runs only the initialiser it is given. So
// the program hands over its own, which every glibc runs instead of its own walk.
int __wrap___libc_start_main(MainFunction main, int argc, char** argv, InitFunction init,
                             void (*fini)(), void (*loader_fini)(), void* stack_end) {
    return old_libc_start_main(main, argc, argv, init != nullptr ? init : RunProgramInitializers,
                               fini, loader_fini, stack_end);
}

int __wrap_pthread_once(pthread_once_t* once, void (*routine)()) {
    return old_pthread_once(once, routine);
}

int __wrap___pthread_key_create(pthread_key_t* key, void (*destructor)(void*)) {
    return old_pthread_key_create(key, destructor);
}

}  // extern "C"
