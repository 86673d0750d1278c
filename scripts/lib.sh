# Shared by the set-up scripts: installs the Debian packages that are missing, then builds.
set -euo pipefail

repo_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

# Installs exactly the named packages that are not installed yet (one update, one install).
ensure_packages() {
    local missing=()
    local pkg
    for pkg in "$@"; do
        if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed'; then
            missing+=("$pkg")
        fi
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    local sudo=()
    [ "$(id -u)" -eq 0 ] || sudo=(sudo)
    echo "Installing: ${missing[*]}" >&2
    "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update
    "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y "${missing[@]}"
}

# Configures and builds into the given folder with any extra CMake arguments.
build_into() {
    local dir=$1
    shift
    cmake -S "$repo_root" -B "$dir" -G Ninja "$@"
    cmake --build "$dir"
}

# The packages and the options of build/, shared by start.sh and test.sh: with the same options,
# either command after the other recompiles nothing the first one built.
main_build="$repo_root/build"
MAIN_BUILD_PACKAGES=(cmake ninja-build g++ pkgconf libwxgtk3.2-dev libgtk-3-dev libgtest-dev libx11-dev)
configure_main_build() {
    cmake -S "$repo_root" -B "$main_build" -G Ninja -DBUILD_TESTING=ON -DVARNEL_WERROR=ON
}
