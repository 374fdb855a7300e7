// The note that tells pack this executable is a runner (sw/runner_note.h). Kept by the linker
// even though nothing refers to it: `retain` survives --gc-sections.
#include "sw/runner_note.h"

[[gnu::section(".note.virdplugin"), gnu::used,
  gnu::retain]] alignas(4) const sw::runner_note runner_identity_note = sw::RUNNER_NOTE;
