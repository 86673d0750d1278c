# Shared by the set-up scripts: installs the Debian packages that are missing, then configures and
# builds with the presets of CMakePresets.json.
set -euo pipefail

repo_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

# What every build needs, and what the window tests need besides.
BUILD_PACKAGES=(cmake ninja-build g++ pkgconf libwxgtk3.2-dev libgtk-3-dev libgtest-dev libx11-dev)
WINDOW_TEST_PACKAGES=(xvfb xauth)

# Installs exactly the named packages that are not installed yet (one query, one update, one
# install).
ensure_packages() {
    local installed missing=() pkg
    installed=" $(dpkg-query -W -f='${db:Status-Status} ${Package}\n' "$@" 2>/dev/null |
        sed -n 's/^installed //p' | tr '\n' ' ' || true) "
    for pkg in "$@"; do
        [[ $installed == *" $pkg "* ]] || missing+=("$pkg")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    local sudo=()
    [ "$(id -u)" -eq 0 ] || sudo=(sudo)
    echo "Installing: ${missing[*]}" >&2
    "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update
    "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y "${missing[@]}"
}

# Configures the build folder of the named preset.
configure_preset() {
    (cd "$repo_root" && cmake --preset "$1")
}

# Builds the named preset's targets (all of them unless the preset names some); extra arguments go
# to the build tool's command line, e.g. --target NAME.
build_preset() {
    local preset=$1
    shift
    (cd "$repo_root" && cmake --build --preset "$preset" "$@")
}

# build/, the folder of the preset "default", shared by start.sh and test.sh: with the same
# options, either command after the other recompiles nothing the first one built.
main_build="$repo_root/build"

# Whether build/ holds the preset's value for each variable the preset sets.
main_build_has_preset_values() {
    local variables line name cached
    variables=$(cd "$repo_root" && cmake --preset default -N) || return 1
    while IFS= read -r line; do
        # "  NAME="VALUE"" or "  NAME:TYPE="VALUE"", as cmake prints a preset's variables.
        [[ $line =~ ^\ +([A-Za-z0-9_]+)(:[A-Z]+)?=\"(.*)\"$ ]] || continue
        name=${BASH_REMATCH[1]}
        cached=$(sed -n "s/^$name:[A-Z]*=//p" "$main_build/CMakeCache.txt")
        [ "$cached" = "${BASH_REMATCH[3]}" ] || return 1
    done <<<"$variables"
}

# Configures build/ only when it is new, has lost its build files or was configured with other
# values; otherwise the build tool runs CMake again by itself when a CMakeLists.txt has changed.
configure_main_build() {
    if [ -f "$main_build/build.ninja" ] && [ -f "$main_build/CMakeCache.txt" ] &&
        main_build_has_preset_values; then
        return 0
    fi
    configure_preset default
}
