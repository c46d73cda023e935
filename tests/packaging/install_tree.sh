#!/bin/sh
# Installs the build into a scratch prefix and checks what a user gets there:
# every file in its place, the pkg-config file, CMake package and systemd
# unit naming only the prefix, the programs starting from the prefix and
# telling the version, a valid desktop entry and man pages that render
# without warnings.
# usage: install_tree.sh BUILD_DIR SOURCE_DIR PREFIX VERSION
set -eu
build=$1 source=$2 prefix=$3 version=$4
fail() { echo "install_tree: $*" >&2; exit 1; }

rm -rf "$prefix"
cmake --install "$build" --prefix "$prefix" >/dev/null

for f in \
  lib/libkv6420.so.1.0.0 lib/libkv6420.so.1 lib/libkv6420.so \
  include/kv6420/kv6420.h include/kv6420/kv6420_sim.h include/kv6420/kv6420_pci.h include/kv6420/kv6420_group.h \
  lib/pkgconfig/kv6420.pc \
  lib/cmake/KV6420/KV6420Config.cmake lib/cmake/KV6420/KV6420ConfigVersion.cmake \
  lib/cmake/KV6420/KV6420Targets.cmake \
  bin/kv6420 bin/kv6420ctl bin/kv6420-scpi lib/systemd/system/kv6420-scpi.service \
  lib/udev/rules.d/60-kv6420.rules \
  share/applications/kv6420.desktop share/icons/hicolor/scalable/apps/kv6420.svg \
  share/man/man1/kv6420.1.gz share/man/man1/kv6420ctl.1.gz share/man/man1/kv6420-scpi.1.gz \
  share/man/man3/kv6420.3.gz \
  share/doc/kv6420/copyright share/doc/kv6420/changelog.gz share/doc/kv6420/README.md \
  share/doc/libkv6420-1/copyright share/doc/libkv6420-dev/changelog.gz
do
  [ -e "$prefix/$f" ] || fail "missing $f"
done
[ "$(readlink "$prefix/lib/libkv6420.so")" = libkv6420.so.1 ] || fail "libkv6420.so does not link to the soname"
[ "$(readlink "$prefix/lib/libkv6420.so.1")" = libkv6420.so.1.0.0 ] || fail "the soname does not link to the library"
readelf -d "$prefix/lib/libkv6420.so.1.0.0" | grep -q 'Library soname: \[libkv6420.so.1\]' || fail "soname is not libkv6420.so.1"

# Nothing installed may point back into the build or the sources (the
# prefix itself may lie inside the build folder; its own name is allowed).
for f in "$prefix"/lib/pkgconfig/kv6420.pc "$prefix"/lib/cmake/KV6420/*.cmake "$prefix"/lib/systemd/system/*.service; do
  for tree in "$build" "$source"; do
    ! sed "s|$prefix||g" "$f" | grep -qF "$tree" || fail "$f names $tree"
  done
done
grep -qx "prefix=$prefix" "$prefix/lib/pkgconfig/kv6420.pc" || fail "kv6420.pc does not name the prefix"
PKG_CONFIG_PATH="$prefix/lib/pkgconfig" pkg-config --exact-version="$version" kv6420 || fail "pkg-config does not see version $version"
cflags=$(PKG_CONFIG_PATH="$prefix/lib/pkgconfig" pkg-config --cflags kv6420 | sed "s/ *$//")
[ "$cflags" = "-I$prefix/include/kv6420" ] || fail "pkg-config --cflags gives '$cflags'"

# The programs run from the prefix (they find the library beside them) and
# tell the version; nothing here needs a display or a card.
out=$(env -u LD_LIBRARY_PATH "$prefix/bin/kv6420ctl" --version) || fail "kv6420ctl --version failed"
[ "$out" = "kv6420ctl $version" ] || fail "kv6420ctl --version says '$out'"
out=$(env -u LD_LIBRARY_PATH -u DISPLAY -u WAYLAND_DISPLAY "$prefix/bin/kv6420" --version) || fail "kv6420 --version failed"
[ "$out" = "kv6420 $version" ] || fail "kv6420 --version says '$out'"
out=$(env -u LD_LIBRARY_PATH "$prefix/bin/kv6420-scpi" --version) || fail "kv6420-scpi --version failed"
[ "$out" = "kv6420-scpi $version" ] || fail "kv6420-scpi --version says '$out'"
grep -q "^ExecStart=$prefix/bin/kv6420-scpi " "$prefix/lib/systemd/system/kv6420-scpi.service" ||
  fail "the unit does not start the installed kv6420-scpi"
ldd "$prefix/bin/kv6420ctl" | grep -q "libkv6420.so.1 => $prefix/bin/../lib/libkv6420.so.1" || fail "kv6420ctl does not load the installed library"

# The Python module, where built, lies where the interpreter's own scheme puts
# modules under this prefix (not under the prefix the build was configured
# for), and imports from there with the prefix's library.
if ls "$build"/python/kv6420*.so >/dev/null 2>&1; then
  python=/usr/bin/python3
  dir=$("$python" -c 'import sys, sysconfig; print(sysconfig.get_path("platlib", "posix_prefix", {"base": sys.argv[1], "platbase": sys.argv[1]}))' "$prefix")
  ls "$dir"/kv6420*.so "$dir"/kv6420.pyi >/dev/null 2>&1 || fail "the Python module is not in $dir"
  loaded=$(cd / && env -u LD_LIBRARY_PATH PYTHONPATH="$dir" KV6420_PCI=sim KV6420_SIM=cards=1 "$python" -c '
import kv6420
assert len(kv6420.cards()) == 1
print(kv6420.__file__)') || fail "the installed Python module does not import"
  case $loaded in "$dir"/*) ;; *) fail "python3 imported $loaded, not the installed module" ;; esac
  ldd "$dir"/kv6420*.so | grep -q "libkv6420.so.1 => $prefix/" || fail "the Python module does not load the installed library"
fi

desktop-file-validate "$prefix/share/applications/kv6420.desktop" || fail "desktop entry not valid"
for page in man1/kv6420.1 man1/kv6420ctl.1 man1/kv6420-scpi.1 man3/kv6420.3; do
  warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l "$prefix/share/man/$page.gz" 2>&1 >/dev/null)
  [ -z "$warnings" ] || fail "$page: $warnings"
done
# The library page lists every export of kv6420.h.
exports=$(grep -o '^KV6420_API [^(]*(' "$source/driver/include/kv6420.h" | sed 's/.* \**\([A-Za-z0-9_]*\)($/\1/' | sort -u)
[ "$(echo "$exports" | wc -l)" -eq 36 ] || fail "kv6420.h does not declare 36 exports"
page=$(zcat "$prefix/share/man/man3/kv6420.3.gz")
for name in $exports; do
  echo "$page" | grep -q "\b$name\b" || fail "kv6420(3) does not list $name"
done
# The Tango device server, where it was built: the program, its unit
# template naming the prefix, and its man page.
if [ -e "$build/tango/kv6420-tango" ]; then
  for f in bin/kv6420-tango lib/systemd/system/kv6420-tango@.service share/man/man1/kv6420-tango.1.gz \
           share/doc/kv6420-tango/README.md share/doc/kv6420-tango/copyright; do
    [ -e "$prefix/$f" ] || fail "missing $f"
  done
  out=$(env -u LD_LIBRARY_PATH "$prefix/bin/kv6420-tango" --version) || fail "kv6420-tango --version failed"
  [ "$out" = "kv6420-tango $version" ] || fail "kv6420-tango --version says '$out'"
  grep -q "^ExecStart=$prefix/bin/kv6420-tango %i$" "$prefix/lib/systemd/system/kv6420-tango@.service" ||
    fail "the unit template does not start the installed kv6420-tango"
  warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l "$prefix/share/man/man1/kv6420-tango.1.gz" 2>&1 >/dev/null)
  [ -z "$warnings" ] || fail "kv6420-tango.1: $warnings"
fi
echo "install_tree: $prefix complete"
