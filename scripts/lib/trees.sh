# Sourced by scripts/test and scripts/fuzz: configures the build trees the same way for both:
# the normal GCC tree (build/gcc), the clang 16 sanitizer tree with the libFuzzer targets
# (build/asan) and, on request, the clang 16 ThreadSanitizer tree (build/tsan), all through one
# ccache for every checkout on the machine.
#
# Needs $root (the checkout). After sourcing: zf_configure_gcc, zf_configure_asan and
# zf_configure_tsan.

# Paths are taken relative to the checkout, and the cache is large enough for both trees.
export CCACHE_BASEDIR=$root
export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-20G}
zf_common=(-G Ninja -DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache
  -DZF_WERROR=ON)

zf_configure() {  # dir, extra args...
  local dir=$1
  shift
  mkdir -p "$root/build"
  # Configuring again is cheap and picks up folders added since the last run.
  cmake -S "$root" -B "$dir" "${zf_common[@]}" "$@" >"$dir.configure.log" 2>&1 \
    || { cat "$dir.configure.log"; return 1; }
}
zf_configure_gcc() { zf_configure "$root/build/gcc" -DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++; }
zf_configure_asan() {
  zf_configure "$root/build/asan" -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 \
    -DZF_SANITIZE=ON -DZF_FUZZ=ON
}
zf_configure_tsan() {
  zf_configure "$root/build/tsan" -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 \
    -DZF_TSAN=ON
}
