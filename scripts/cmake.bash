# Sourced by the build scripts. "configure DIR ARGS..." configures the CMake build folder DIR for Ninja
# (both cores busy across targets, an unchanged build checked at once) with the compiler cache when one is
# installed; ARGS go to the configuration. A folder that another generator made is configured anew.
# One compiler cache serves every build folder of the work tree.
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=true

configure() {
  local dir="$1" launcher=()
  shift
  if command -v ccache >/dev/null 2>&1; then
    launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
  fi
  if [ -f "$dir/CMakeCache.txt" ] && ! grep -qx 'CMAKE_GENERATOR:INTERNAL=Ninja' "$dir/CMakeCache.txt"; then
    rm -rf "$dir/CMakeCache.txt" "$dir/CMakeFiles"
  fi
  cmake -S . -B "$dir" -G Ninja "${launcher[@]}" "$@" >/dev/null
}
