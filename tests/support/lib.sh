# shellcheck shell=bash
# The helpers every test script starts from: strict mode, the C locale, and the three ways a test
# speaks. A test fails by ending with a non-zero status after a line starting with "FAIL:"; 77
# means skipped.
#
# The local variables of the shared helpers (here and in each suite's lib.sh) begin with "_", the
# tests' own variables never do: a helper's `local x` would fail in a test that declared
# `readonly x`, and would hide the test's x from a command that the helper runs
# (meta.helper_locals checks the prefix).
set -euo pipefail
export LC_ALL=C

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

note() { echo "# $*" >&2; }

# Ends the test as skipped, with the reason.
skip() {
    echo "SKIP: $*" >&2
    exit 77
}
