#!/usr/bin/env bash
# Tests of the installed kit, as an installer vendor uses it: kit_test.sh CASE.
#   consumer  `cmake --install` into a temporary prefix; a vendor's project (tests/consumer) found
#             it with find_package and packages its C and C++ installers; the packaged runners
#             pass `pack --check` and run in root mode.
#   deb       `cpack -G DEB` makes a Debian package with the kit's files; installed with apt-get
#             in a private mount namespace (the machine's /usr, /etc and /var under a throwaway
#             overlay), it serves the same project without any prefix given.
# Both install or package under umask 000, and check the modes of the kit's folders and files.
# Environment: PORTABLE (1 when the build's runner is the portable one), BUILD_DIR (this
# project's build), SOURCE_DIR (its source), CONSUMER (the vendor's project). Needs root (the
# runs in root mode and the namespace); elsewhere it is skipped (77).
source "$(dirname -- "$0")/../support/lib.sh"

[ "$(id -u)" -eq 0 ] || skip "needs root"

# The kit's folders and files below its prefix, with their modes. No other user may write any of
# them: the runner and the CMake files that every vendor's build runs lie there.
readonly kit_listing="drwxr-xr-x ./
drwxr-xr-x ./bin/
-rwxr-xr-x ./bin/virdplugin-check-floor
-rwxr-xr-x ./bin/virdplugin-pack
drwxr-xr-x ./lib/
drwxr-xr-x ./lib/cmake/
drwxr-xr-x ./lib/cmake/VirdPluginRunner/
-rw-r--r-- ./lib/cmake/VirdPluginRunner/PackagedRunner.cmake
-rw-r--r-- ./lib/cmake/VirdPluginRunner/VirdPluginRunnerConfig.cmake
-rw-r--r-- ./lib/cmake/VirdPluginRunner/VirdPluginRunnerConfigVersion.cmake
-rw-r--r-- ./lib/cmake/VirdPluginRunner/VirdPluginRunnerTargets-CONFIG.cmake
-rw-r--r-- ./lib/cmake/VirdPluginRunner/VirdPluginRunnerTargets.cmake
drwxr-xr-x ./libexec/
drwxr-xr-x ./libexec/VirdPluginRunner/
-rwxr-xr-x ./libexec/VirdPluginRunner/runner
drwxr-xr-x ./share/
drwxr-xr-x ./share/doc/
drwxr-xr-x ./share/doc/virdplugin-runner/
-rw-r--r-- ./share/doc/virdplugin-runner/README.md
drwxr-xr-x ./share/doc/virdplugin-runner/docs/
-rw-r--r-- ./share/doc/virdplugin-runner/docs/hostile-inputs.md
-rw-r--r-- ./share/doc/virdplugin-runner/docs/password-dialog.png
-rw-r--r-- ./share/doc/virdplugin-runner/docs/payload-forms.md
-rw-r--r-- ./share/doc/virdplugin-runner/docs/running.md
-rw-r--r-- ./share/doc/virdplugin-runner/docs/vendor-guide.md"

# Compares a listing of "MODE ./PATH" lines (folders ending in "/") with the kit's. The targets
# of the build's configuration, whichever it is, have a file of their own.
expect_kit_listing() { # WHAT LISTING
    local actual
    actual=$(sed 's/Targets-[a-z]*\.cmake$/Targets-CONFIG.cmake/' <<<"$2" | sort -k2)
    [ "$actual" = "$kit_listing" ] ||
        fail "$1:"$'\n'"$actual"$'\n'"expected:"$'\n'"$kit_listing"
}
# Private mount and pid namespaces, also in a chroot whose root is no mount point.
sandbox=$(dirname -- "$(readlink -f -- "$0")")/../sandbox/run
work=$(mktemp -d "${TMPDIR:-/tmp}/kit-test.XXXXXX")
trap 'rm -rf -- "$work"' EXIT

# Configures and builds the vendor's project in $work/NAME with the given cmake options, and
# checks that its build files name nothing of this project's source or build tree.
build_consumer() { # NAME CMAKE-OPTION...
    local name=$1
    shift
    rm -rf -- "${work:?}/$name"
    cp -r -- "$CONSUMER" "$work/$name-source"
    cmake -S "$work/$name-source" -B "$work/$name" "$@" >"$work/$name.log" 2>&1 &&
        cmake --build "$work/$name" >>"$work/$name.log" 2>&1 ||
        fail "the vendor's project did not build: $(cat "$work/$name.log")"
    local used
    used=$(grep -rlF -e "$SOURCE_DIR" -e "$BUILD_DIR" --include=CMakeCache.txt --include='*.cmake' \
        --include=Makefile --include='*.make' --include=build.ninja -- "$work/$name" || true)
    [ -z "$used" ] || fail "the vendor's build refers to this project's tree: $used"
}

# Runs each packaged runner of the vendor's build $work/NAME as root, in a private mount and pid
# namespace with its own /tmp, and checks what its installer printed.
run_packaged() { # NAME PACK
    local name=$1 pack=$2 runner
    for runner in c-setup cpp_setup.packaged; do
        "$pack" --check "$work/$name/$runner" >/dev/null ||
            fail "$runner: pack --check refused it"
    done
    local output
    # shellcheck disable=SC2016 # expanded by the inner shell
    output=$("$sandbox" --bare -- bash -c '
        # The runners lie under /tmp, which the private /tmp hides.
        exec 3<"$1" 4<"$2"
        mount -n -t tmpfs tmpfs /tmp || exit 77
        cp /proc/self/fd/3 /tmp/c-setup && cp /proc/self/fd/4 /tmp/cpp-setup &&
            chmod 0755 /tmp/c-setup /tmp/cpp-setup && exec 3<&- 4<&-
        # An installer outlives its runner; reading its output to the end waits for it.
        echo "$(/tmp/c-setup one </dev/null)"
        echo "$(/tmp/cpp-setup "two words" </dev/null)"' starter \
        "$work/$name/c-setup" "$work/$name/cpp_setup.packaged") || fail "root mode ended with $?: $output"
    local expected="c installer, uid 0
argv[0]: [setup]
argv[1]: [one]
c++ installer, uid 0
argv[0]: [cpp_installer]
argv[1]: [two words]"
    [ "$(grep -v '^libstdc++: ' <<<"$output")" = "$expected" ] ||
        fail "the installers said:"$'\n'"$output"$'\n'"expected:"$'\n'"$expected"
    grep -qE '^libstdc\+\+: \[/.+\]$' <<<"$output" || fail "no libstdc++ line: $output"
}

case_consumer() {
    (umask 000 && cmake --install "$BUILD_DIR" --prefix "$work/prefix") >"$work/install.log" ||
        fail "install failed: $(cat "$work/install.log")"
    expect_kit_listing "installed under umask 000" \
        "$(cd "$work/prefix" && find . \( -type d -printf '%M %p/\n' \) -o -printf '%M %p\n')"
    build_consumer consumer -DCMAKE_PREFIX_PATH="$work/prefix"
    # pack warned while building of the C installer's glibc above the default floor, and of
    # nothing for the C++ runner, whose GLIBC_FLOOR is this machine's glibc.
    local floor_warnings
    floor_warnings=$(grep -F 'above the floor' "$work/consumer.log" || true)
    [[ $floor_warnings == *"/c_installer' needs GLIBC_2.34 of glibc, above the floor GLIBC_2.17 (--glibc-floor)"* &&
        $(wc -l <<<"$floor_warnings") == 1 ]] || fail "pack's floor warnings while building: $floor_warnings"
    # The vendor's runners carry the installed runner; the C++ installer has RUNPATH $ORIGIN.
    local runner=$work/prefix/libexec/VirdPluginRunner/runner runner_size
    runner_size=$(stat -c %s -- "$runner")
    cmp -i 64 -n $((runner_size - 64)) -- "$runner" "$work/consumer/c-setup" ||
        fail "c-setup is not the installed runner with a payload"
    local dynamic
    dynamic=$(readelf -d -- "$work/consumer/cpp_installer")
    grep -qE '\(RUNPATH\) +Library runpath: \[\$ORIGIN\]$' <<<"$dynamic" ||
        fail "the C++ installer has no RUNPATH \$ORIGIN: $(grep -i path <<<"$dynamic")"
    run_packaged consumer "$work/prefix/bin/virdplugin-pack"
    # The installed floor check passes the vendor's runner, as the build's own passes the demo's;
    # a build without the portable runner (the sanitizer build) installs one above the floor. The
    # C installer, linked dynamically here, needs this system's glibc, and is named.
    local floor_status=0 floor
    floor=$("$work/prefix/bin/virdplugin-check-floor" "$work/consumer/c-setup" 2>&1) ||
        floor_status=$?
    [ "$floor_status" = 1 ] || fail "the floor check ended with $floor_status: $floor"
    grep -qF "c-setup: installer VirdPlugin.Installer/setup: needs GLIBC_2.34 (__libc_start_main)" \
        <<<"$floor" || fail "the floor check did not name the installer: $floor"
    if [ "$PORTABLE" = 1 ]; then
        grep -q "c-setup: fits: " <<<"$floor" || fail "the vendor's runner does not fit the floor: $floor"
    elif grep -q "c-setup: fits: " <<<"$floor"; then
        fail "the floor check passed a runner built without RUNNER_PORTABLE"
    fi

    # A version the kit does not serve is refused at configure time.
    sed -i 's/find_package(VirdPluginRunner 23 /find_package(VirdPluginRunner 24 /' \
        "$work/consumer-source/CMakeLists.txt"
    ! cmake -S "$work/consumer-source" -B "$work/consumer-24" -DCMAKE_PREFIX_PATH="$work/prefix" \
        >"$work/consumer-24.log" 2>&1 || fail "version 24 was accepted"
    grep -q 'VirdPluginRunnerConfig.cmake, version: 23' "$work/consumer-24.log" ||
        fail "$(cat "$work/consumer-24.log")"
}

case_deb() {
    (umask 000 && cpack --config "$BUILD_DIR/CPackConfig.cmake" -G DEB -B "$work/deb") \
        >"$work/cpack.log" 2>&1 || fail "cpack failed: $(cat "$work/cpack.log")"
    local deb
    deb=$(find "$work/deb" -maxdepth 1 -name 'virdplugin-runner_*_amd64.deb')
    [ -n "$deb" ] || fail "no package: $(ls "$work/deb")"

    # The package holds the kit below /usr.
    expect_kit_listing "package contents, packaged under umask 000" \
        "$(dpkg-deb -c "$deb" | awk '{print $1, $6}' | sed 's| \./usr/| ./|')"
    # pack is a program of its own: the kit needs no Python. The floor check's tools come with it
    # (binutils, zstd for a compressed payload), and CMake is recommended with a C++ compiler, for
    # the guide's example.
    local depends recommends
    depends=$(dpkg-deb -f "$deb" Depends)
    recommends=$(dpkg-deb -f "$deb" Recommends)
    ! grep -q 'python' <<<"$depends" || fail "Depends: $depends"
    local package
    for package in binutils zstd; do
        sed 's/, /\n/g' <<<"$depends" | grep -qx -- "$package" || fail "Depends without $package: $depends"
    done
    [ "$recommends" = "cmake (>= 3.25), g++ | c++-compiler" ] || fail "Recommends: $recommends"

    # Installed with apt-get over a throwaway layer of the machine's own /usr, /etc and /var.
    export work deb sandbox
    export -f fail build_consumer run_packaged
    # shellcheck disable=SC2016 # expanded by the inner shell
    "$sandbox" --bare -- bash -c '
        set -euo pipefail
        mkdir "$work/layers"
        mount -n -t tmpfs tmpfs "$work/layers"
        for dir in usr etc var; do
            mkdir "$work/layers/$dir" "$work/layers/$dir-work"
            mount -n -t overlay overlay \
                -o "lowerdir=/$dir,upperdir=$work/layers/$dir,workdir=$work/layers/$dir-work" "/$dir"
        done
        DEBIAN_FRONTEND=noninteractive apt-get install -y -q "$deb" \
            >"$work/apt.log" 2>&1 || fail "apt-get install failed: $(cat "$work/apt.log")"
        [ -x /usr/libexec/VirdPluginRunner/runner ] || fail "the runner was not installed"
        build_consumer installed
        run_packaged installed /usr/bin/virdplugin-pack
    ' || fail "the installed package did not serve the vendor's project"
    [ ! -e /usr/lib/cmake/VirdPluginRunner ] || fail "the package reached the machine's own /usr"
}

if [ $# -ne 1 ] || ! declare -F "case_$1" >/dev/null; then fail "usage: $0 CASE"; fi
"case_$1"
