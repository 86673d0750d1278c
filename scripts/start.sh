#!/usr/bin/env bash
# Builds the program and starts it in a scratch working folder made fresh from examples/.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

ensure_packages "${BUILD_PACKAGES[@]}"
configure_main_build
build_preset default --target varnel_converter

work=$(mktemp -d "${TMPDIR:-/tmp}/varnel-try-XXXXXX")
cp -r "$repo_root/examples/." "$work/"
echo "Working folder: $work (pick $work/project in Convert Files)" >&2
cd "$work"
exec "$main_build/app/varnel_converter"
