#!/usr/bin/env bash
# Builds everything and runs every test; the window tests run under Xvfb.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

ensure_packages cmake ninja-build g++ pkgconf libwxgtk3.2-dev libgtk-3-dev libgtest-dev libx11-dev xvfb xauth
build_into "$repo_root/build" -DBUILD_TESTING=ON -DVARNEL_WERROR=ON
xvfb-run -a -s "-screen 0 1280x1024x24" \
    ctest --test-dir "$repo_root/build" --output-on-failure -j"$(nproc)"
