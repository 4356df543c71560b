#!/usr/bin/env bash
# Builds and installs the engine into a scratch prefix, then builds the example host
# program and a pkg-config program against that prefix alone, and runs both.
set -euo pipefail
ROOT=${ROOT:-$(cd "$(dirname "$0")/../.." && pwd)}
JOBS=${JOBS:-$(nproc 2>/dev/null || echo 2)}

WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
PREFIX=$WORK/prefix

fail() {
  echo "install_example: $*" >&2
  exit 1
}

# Runs a configure or build step quietly, showing its output only when it fails.
quiet() {
  local log
  log=$("$@" 2>&1) || {
    echo "$log" >&2
    fail "failed: $*"
  }
}

echo "-- engine: release build and install into $PREFIX"
quiet cmake -S "$ROOT" -B "$WORK/engine" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_INSTALL_LIBDIR=lib -DZORVA_TESTS=OFF -DZORVA_DEMO=OFF -DZORVA_BENCH=OFF -DZORVA_FUZZ=OFF
quiet cmake --build "$WORK/engine" -j "$JOBS"
quiet cmake --install "$WORK/engine" --prefix "$PREFIX"

# The engine: the layer archives, headers, the CMake package, zorva.pc, the zorva tool (with
# zorva-dump, a link to it) and its man page.
for file in include/zorva/zorva.h include/zorva/support/errors.h include/zorva/dbf4/table.h \
  include/zorva/dbflow/use.h lib/libzorva_support.a lib/libzorva_dbf4.a lib/libzorva_dbflow.a \
  lib/cmake/zorva/zorvaConfig.cmake lib/cmake/zorva/zorvaConfigVersion.cmake \
  lib/pkgconfig/zorva.pc share/man/man1/zorva.1; do
  [ -f "$PREFIX/$file" ] || fail "missing from the install: $file"
done
# The tool comes with the library, and runs from the prefix under both names.
[ -x "$PREFIX/bin/zorva" ] || fail "zorva not installed"
"$PREFIX/bin/zorva" --version >/dev/null || fail "installed zorva does not run"
[ -x "$PREFIX/bin/zorva-dump" ] || fail "zorva-dump not installed"
"$PREFIX/bin/zorva-dump" --version | grep -q '^zorva-dump ' || fail "installed zorva-dump does not run"
unexpected=$(find "$PREFIX" -type f ! -path "$PREFIX/include/zorva/*.h" \
  ! -name 'libzorva_*.a' ! -path "$PREFIX/lib/cmake/zorva/*.cmake" ! -name zorva.pc \
  ! -path "$PREFIX/bin/zorva" ! -path "$PREFIX/share/man/man1/zorva.1")
[ -z "$unexpected" ] || fail "unexpected files installed: $unexpected"

# SameMajorVersion: the installed 0.x satisfies a request for 0.1, not one for 1.0.
cat >"$WORK/version_check.cmake" <<'CMAKE'
string(REPLACE "." ";" parts ${PACKAGE_FIND_VERSION})
list(GET parts 0 PACKAGE_FIND_VERSION_MAJOR)
list(GET parts 1 PACKAGE_FIND_VERSION_MINOR)
include(${VERSION_FILE})
message("${PACKAGE_VERSION_COMPATIBLE}")
CMAKE
version_check() {
  cmake -DPACKAGE_FIND_VERSION="$1" \
    -DVERSION_FILE="$PREFIX/lib/cmake/zorva/zorvaConfigVersion.cmake" \
    -P "$WORK/version_check.cmake"
}
[ "$(version_check 0.1 2>&1)" = TRUE ] || fail "version 0.1 not accepted"
[ "$(version_check 1.0 2>&1)" = FALSE ] || fail "version 1.0 accepted"

echo "-- example: find_package(zorva) from the prefix"
# A copy outside the source tree, so nothing can reach back into it.
cp -r "$ROOT/examples/hello_table" "$WORK/hello_table"
quiet cmake -S "$WORK/hello_table" -B "$WORK/hello_build" -G Ninja -DCMAKE_PREFIX_PATH="$PREFIX"
quiet cmake --build "$WORK/hello_build" -j "$JOBS"
mkdir "$WORK/run"
(cd "$WORK/run" && "$WORK/hello_build/hello_table") || fail "hello_table failed"
[ -f "$WORK/run/items.dbf" ] || fail "hello_table left no items.dbf"

echo "-- pkg-config: one-file program"
cat >"$WORK/pc_check.cc" <<'CC'
#include <zorva/zorva.h>

#include <cstdio>

// Links every layer: the message table (support), the header tests (dbf4), the work areas
// (dbflow).
int main() {
  zorva::StartEngine();
  zorva::AutoReport = false;  // RecNo on the empty area only records its 215
  const bool ok = zorva::ErrorMessage(215) == "Error # 215 (No database in use)" &&
                  zorva::IsKnownDbfVersion(3) && zorva::RecNo() == 0 && zorva::DbStatus == 215;
  std::printf("pkg-config program: %s\n", ok ? "ok" : "wrong results");
  return ok ? 0 : 1;
}
CC
export PKG_CONFIG_PATH=$PREFIX/lib/pkgconfig
# shellcheck disable=SC2046
g++ -std=c++20 -Wall -Wextra -o "$WORK/pc_check" "$WORK/pc_check.cc" $(pkg-config --cflags --libs zorva)
(cd "$WORK/run" && "$WORK/pc_check") || fail "the pkg-config program failed"

echo "-- per-record cost: the installed package against a whole-program (LTO) link"
# A host that links the installed archives as they are must pay what the demo pays for an
# Append (the demo is linked with link-time optimisation across the engine). Counted in
# instructions (callgrind), which do not drift as time does; the cost of one record is the
# difference between two runs, so start-up and the table's creation drop out.
if ! command -v valgrind >/dev/null; then
  [ "${CI:-}" != true ] || fail "valgrind is missing (./dev installs it)"
  echo "valgrind not installed: per-record check skipped"
else
  cat >"$WORK/append_cost.cc" <<'CC'
// Appends N records of the demo table through the installed engine: the per-record path of
// a host program, for an instruction count.
#include <zorva/zorva.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#pragma pack(push, 1)
struct DemoBuffer {
  uint8_t deleted;
  int32_t id;
  double minute;
  double q;
};
#pragma pack(pop)

int main(int argc, char** argv) {
  const int32_t records = argc > 1 ? std::atoi(argv[1]) : 1000;
  zorva::StartEngine();
  zorva::TFieldDef fields[255] = {};
  fields[0] = {"C_ID", 'N', 10, 0, 0};
  fields[1] = {"MINUTE", 'N', 8, 2, 0};
  fields[2] = {"Q", 'N', 9, 4, 0};
  zorva::TDbfTable scratch;
  zorva::CreateDbf(scratch, "cost.dbf", 3, fields);
  static DemoBuffer buffer;
  zorva::Use("cost.dbf EXCLUSIVE", &buffer, sizeof buffer);
  for (int32_t i = 1; i <= records; ++i) {
    buffer.id = i;
    buffer.minute = double(i % 65536);
    buffer.q = double(i % 4096);
    zorva::Append();
  }
  zorva::Use("", nullptr, 0);
  return zorva::DbStatus == 0 ? 0 : 1;
}
CC
  # shellcheck disable=SC2046
  g++ -std=c++20 -O2 -Wall -Wextra -o "$WORK/cost_installed" "$WORK/append_cost.cc" \
    $(pkg-config --cflags --libs zorva)
  # shellcheck disable=SC2046
  g++ -std=c++20 -O2 -flto=auto -o "$WORK/cost_lto" "$WORK/append_cost.cc" \
    $(pkg-config --cflags --libs zorva)
  instructions() {
    (cd "$WORK/run" && valgrind --tool=callgrind --callgrind-out-file=/dev/null "$@" 2>&1) |
      sed -n 's/.*Collected : *\([0-9]*\).*/\1/p'
  }
  per_record() {
    local small large
    small=$(instructions "$1" 100000)
    large=$(instructions "$1" 200000)
    [ -n "$small" ] && [ -n "$large" ] || fail "no instruction count for $1"
    echo $(((large - small) / 100000))
  }
  installed=$(per_record "$WORK/cost_installed")
  lto=$(per_record "$WORK/cost_lto")
  echo "instructions per Append: installed package $installed, whole-program link $lto"
  [ $((installed * 100)) -le $((lto * 105)) ] ||
    fail "the installed package costs more than 5% over a whole-program link per record"
fi
echo "-- install, example and pkg-config program passed"
