#!/usr/bin/env bash
# The camera is an ARM device: builds the analysis module's bit-exactness and
# model tests for aarch64 with Debian's cross compiler and runs them under
# qemu-user, so the fast paths are checked on the camera's instruction set too.
# Only the analysis sources those tests need are built (and the camera-root
# helper below them); googletest is built once from Debian's sources.
#
#   aarch64_analysis.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
src=$1
out=$2/aarch64
cxx=aarch64-linux-gnu-g++
gtest=/usr/src/googletest/googletest
for tool in "$cxx" qemu-aarch64; do
  command -v "$tool" >/dev/null || { echo "aarch64_analysis: $tool missing (./vistrel setup installs it)" >&2; exit 1; }
done
[ -d "$gtest/src" ] || { echo "aarch64_analysis: no googletest sources in $gtest" >&2; exit 1; }
launcher=()
command -v ccache >/dev/null && launcher=(ccache)
mkdir -p "$out/obj"

flags=(-std=c++20 -O2 -Wall -Wextra -Werror -Wno-missing-field-initializers -pthread
       -I"$src" -I"$src/tests" -I"$gtest/include" -I"$gtest"
       -DVIRU_SOURCE_DIR="\"$src\"" -DVIRU_BUILD_DIR="\"$2\"")

if [ ! -f "$out/libgtest.a" ]; then
  "${launcher[@]}" "$cxx" -std=c++17 -O1 -pthread -I"$gtest/include" -I"$gtest" -c "$gtest/src/gtest-all.cc" -o "$out/obj/gtest-all.o"
  "${launcher[@]}" "$cxx" -std=c++17 -O1 -pthread -I"$gtest/include" -I"$gtest" -c "$gtest/src/gtest_main.cc" -o "$out/obj/gtest_main.o"
  aarch64-linux-gnu-ar rcs "$out/libgtest.a" "$out/obj/gtest-all.o" "$out/obj/gtest_main.o"
fi

sources=(
  analysis/bgpatch.cpp analysis/bgpatch_row.cpp analysis/bgpatch_store.cpp analysis/chain.cpp analysis/jumpguard.cpp
  analysis/heatmap.cpp analysis/vx_image.cpp common/vx_status.cpp platform/lib/camroot.cpp
  tests/support/testroot.cpp tests/analysis/bgpatch_reference.cpp
  tests/analysis/bgpatch_exact_test.cpp tests/analysis/bgpatch_test.cpp tests/analysis/bgpatch_store_test.cpp
  tests/analysis/heatmap_test.cpp tests/analysis/morph_test.cpp tests/analysis/jumpguard_test.cpp
)
objects=()
for s in "${sources[@]}"; do
  o="$out/obj/$(echo "$s" | tr / _).o"
  extra=()
  # as in the main build (CMakeLists.txt)
  [ "$s" = analysis/bgpatch_row.cpp ] && extra=(-fno-math-errno)
  "${launcher[@]}" "$cxx" "${flags[@]}" "${extra[@]}" -c "$src/$s" -o "$o"
  objects+=("$o")
done
"$cxx" -pthread "${objects[@]}" "$out/libgtest.a" -o "$out/test_analysis_aarch64"
exec qemu-aarch64 -L /usr/aarch64-linux-gnu "$out/test_analysis_aarch64"
