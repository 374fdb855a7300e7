#!/usr/bin/env python3
"""Every test of the build has a label and a timeout of its own.

The labels are what `ctest -L` selects groups by, so a test without one is left out of every
group; a test without a timeout would hang a run for CTest's default of 25 minutes. The tests are
read from `ctest --show-only=json-v1`, which lists them with their properties.

Arguments: the ctest command and the build folder.
"""

import json
import subprocess
import sys


def main(ctest, build_dir):
    listing = subprocess.run([ctest, "--test-dir", build_dir, "--show-only=json-v1"],
                             check=True, capture_output=True, text=True).stdout
    tests = json.loads(listing)["tests"]
    if not tests:
        print(f"FAIL: ctest lists no tests in {build_dir}", file=sys.stderr)
        return 1
    faults = []
    for test in tests:
        properties = {p["name"]: p["value"] for p in test.get("properties", [])}
        if not properties.get("LABELS"):
            faults.append(f"{test['name']}: no LABELS")
        if not properties.get("TIMEOUT", 0) > 0:
            faults.append(f"{test['name']}: no TIMEOUT")
    for fault in faults:
        print(f"FAIL: {fault}", file=sys.stderr)
    print(f"# {len(tests)} tests, {len(faults)} faults")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:]))
