#!/usr/bin/env bash
# Builds the program and starts it in a scratch working folder made fresh from examples/.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

ensure_packages cmake ninja-build g++ pkgconf libwxgtk3.2-dev libgtk-3-dev
build_into "$repo_root/build" -DBUILD_TESTING=OFF

work=$(mktemp -d "${TMPDIR:-/tmp}/varnel-try-XXXXXX")
cp -r "$repo_root/examples/." "$work/"
echo "Working folder: $work (pick $work/project in Convert Files)" >&2
cd "$work"
exec "$repo_root/build/app/varnel_converter"
