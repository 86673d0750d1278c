#!/usr/bin/env bash
# Checks the format of every tracked C++ file, builds everything and runs every test; the window
# tests run under Xvfb.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

ensure_packages "${BUILD_PACKAGES[@]}" "${WINDOW_TEST_PACKAGES[@]}" clang-format

# Every tracked C++ file must match .clang-format, so CI fails on one that does not.
if git -C "$repo_root" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    if ! (cd "$repo_root" && git ls-files -z -- '*.cpp' '*.h' |
        xargs -0 -r clang-format --dry-run --Werror); then
        echo "test: the files above differ from .clang-format (clang-format -i FILE mends one)" >&2
        exit 1
    fi
else
    echo "test: not a git checkout, so the format check is skipped" >&2
fi

configure_main_build
build_preset default
xvfb-run -a -s "-screen 0 1280x1024x24" \
    ctest --test-dir "$main_build" --output-on-failure -j"$(nproc)"
