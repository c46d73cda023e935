#!/bin/sh
# Makes the Debian packages with CPack and checks them as Debian would:
# lintian reports neither errors nor warnings; the library, its development
# files, the programs and the Tango server lie in their own packages
# (libkv6420-1, libkv6420-dev, kv6420, kv6420-tango), no file in two, with
# dependencies from dpkg-shlibdeps and the library's exact version; the files
# lie under /usr; kv6420.pc and the units name /usr; the programs are built
# with the hardening flags; and the maintainer scripts create the kv6420
# group and the servers' users without warnings, reload udev (guarded, so
# that installing in a chroot or container still works) and stop the
# servers on removal.
# usage: deb_package.sh BUILD_DIR OUT_DIR VERSION
set -eu
build=$1 out=$2 version=$3
fail() { echo "deb_package: $*" >&2; exit 1; }

rm -rf "$out"
(cd "$build" && cpack -G DEB -B "$out" >/dev/null)
arch=$(dpkg --print-architecture) multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
lib="$out/libkv6420-1_${version}_$arch.deb" dev="$out/libkv6420-dev_${version}_$arch.deb"
main="$out/kv6420_${version}_$arch.deb" tango="$out/kv6420-tango_${version}_$arch.deb"
debs="$lib $dev $main"
[ -e "$build/tango/kv6420-tango" ] && debs="$debs $tango"
for deb in $debs; do
  [ -f "$deb" ] || fail "no $deb (made: $(ls "$out"/*.deb 2>/dev/null))"
done
files_of() { dpkg-deb -c "$1" | awk '{print $6}' | grep -v '/$'; }
has() {  # has DEB FILE...
  deb=$1; shift
  list=$(files_of "$deb")
  for f in "$@"; do
    echo "$list" | grep -qx "$f" || fail "$(basename "$deb") lacks $f"
  done
}
depends_on() {  # depends_on DEB WANT...
  deb=$1; shift
  d=$(dpkg-deb -f "$deb" Depends)
  for want in "$@"; do
    echo "$d" | grep -qF "$want" || fail "$(basename "$deb") Depends lacks $want: $d"
  done
}

# What goes where.
has "$lib" ./usr/lib/libkv6420.so.1 ./usr/lib/libkv6420.so.1.0.0 ./usr/share/doc/libkv6420-1/copyright \
  ./usr/share/doc/libkv6420-1/changelog.gz
[ "$(files_of "$lib" | grep -v -e '^\./usr/lib/libkv6420\.so\.1' -e '^\./usr/share/doc/libkv6420-1/')" = "" ] ||
  fail "libkv6420-1 holds more than the library: $(files_of "$lib")"
has "$dev" ./usr/include/kv6420/kv6420.h ./usr/include/kv6420/kv6420_sim.h ./usr/include/kv6420/kv6420_pci.h ./usr/include/kv6420/kv6420_group.h \
  ./usr/lib/libkv6420.so "./usr/lib/$multiarch/pkgconfig/kv6420.pc" ./usr/lib/cmake/KV6420/KV6420Config.cmake \
  ./usr/share/man/man3/kv6420.3.gz ./usr/share/doc/libkv6420-dev/copyright
has "$main" ./usr/bin/kv6420 ./usr/bin/kv6420ctl ./usr/bin/kv6420-scpi ./usr/lib/systemd/system/kv6420-scpi.service \
  ./usr/lib/udev/rules.d/60-kv6420.rules ./usr/share/doc/kv6420/copyright ./usr/share/doc/kv6420/README.md
all=""
for deb in $debs; do all="$all$(files_of "$deb")
"; done
twice=$(echo "$all" | grep -v '^$' | sort | uniq -d)
[ -z "$twice" ] || fail "files in two packages: $twice"
outside=$(echo "$all" | grep -v -e '^\./usr/' -e '^$' || true)
[ -z "$outside" ] || fail "files outside /usr: $outside"

# Dependencies: computed, and the library's own version.
depends_on "$lib" "libc6 (>= "
depends_on "$dev" "libkv6420-1 (= $version)"
depends_on "$main" "libkv6420-1 (= $version)" adduser libqt6widgets6 libstdc++6 "libc6 (>= "
dpkg-deb -I "$lib" shlibs | grep -qx "libkv6420 1 libkv6420-1 (>= $version)" || fail "libkv6420-1 has no shlibs file"
dpkg-deb -I "$lib" triggers | grep -qx 'activate-noawait ldconfig' || fail "no ldconfig trigger"
! dpkg-deb -I "$lib" postinst >/dev/null 2>&1 || fail "libkv6420-1 calls ldconfig from a maintainer script"
for deb in "$lib" "$dev" "$main"; do
  ! dpkg-deb -f "$deb" Depends | grep -q tango || fail "$(basename "$deb") pulls in Tango"
done

# The Python module, when built, where Debian's python3 looks, and importable
# from the unpacked packages (it finds libkv6420.so.1 by its run path).
unpacked="$out/unpacked"
for deb in $debs; do dpkg-deb -x "$deb" "$unpacked"; done
if files_of "$main" | grep -q 'python3'; then
  wrong=$(files_of "$main" | grep -e '/usr/lib/python3\.[0-9]' -e '/dist-packages/.' |
    grep -v '^\./usr/lib/python3/dist-packages/' || true)
  [ -z "$wrong" ] || fail "Python files outside /usr/lib/python3/dist-packages: $wrong"
  depends_on "$main" "python3 (>= " python3-numpy
  PYTHONPATH="$unpacked/usr/lib/python3/dist-packages" KV6420_PCI=sim KV6420_SIM=cards=1 \
    /usr/bin/python3 -c 'import kv6420; assert len(kv6420.cards()) == 1' || fail "the packaged module does not import"
fi
grep -qx 'prefix=/usr' "$unpacked/usr/lib/$multiarch/pkgconfig/kv6420.pc" || fail "kv6420.pc does not name /usr"
grep -q '^ExecStart=/usr/bin/kv6420-scpi ' "$unpacked/usr/lib/systemd/system/kv6420-scpi.service" ||
  fail "the unit does not start /usr/bin/kv6420-scpi"
# The LAN services: their libraries, the daemons they use where they run,
# and the unit's right to the ports 80 and 111.
depends_on "$main" libtirpc3 libmicrohttpd12 libavahi-client3
dpkg-deb -f "$main" Recommends | grep -qF avahi-daemon || fail "kv6420 does not recommend avahi-daemon"
grep -qx 'AmbientCapabilities=CAP_NET_BIND_SERVICE' "$unpacked/usr/lib/systemd/system/kv6420-scpi.service" ||
  fail "the unit cannot bind ports 80 and 111"

# Hardening: relocations read-only before start (relro, bindnow) and
# fortified libc calls.
for f in usr/bin/kv6420ctl usr/bin/kv6420-scpi usr/lib/libkv6420.so.1.0.0; do
  readelf -d "$unpacked/$f" | grep -q 'BIND_NOW' || fail "$f is not linked with -z now"
  readelf -lW "$unpacked/$f" | grep -q 'GNU_RELRO' || fail "$f has no RELRO"
done
nm -D "$unpacked/usr/bin/kv6420ctl" | grep -q '__.*_chk@' || fail "kv6420ctl calls no fortified function"

control="$out/control"
dpkg-deb -e "$main" "$control"
grep -q 'addgroup --system kv6420' "$control/postinst" || fail "postinst creates no kv6420 group"
grep -q 'udevadm control --reload-rules' "$control/postinst" || fail "postinst does not reload udev"
grep -q 'adduser --system --quiet .*--ingroup kv6420' "$control/postinst" ||
  fail "postinst creates no server user, or warns about its home"
grep -q 'deb-systemd-invoke stop kv6420-scpi' "$control/prerm" || fail "prerm does not stop the server"
grep -q 'deb-systemd-invoke try-restart kv6420-scpi' "$control/postinst" || fail "an upgrade does not restart a running server"
grep -q 'deb-systemd-helper purge kv6420-scpi' "$control/postrm" || fail "purge leaves the server's enabling behind"
sh -n "$control/postinst" && sh -n "$control/prerm" && sh -n "$control/postrm" || fail "maintainer script syntax"

if [ -f "$tango" ]; then
  has "$tango" ./usr/bin/kv6420-tango ./usr/lib/systemd/system/kv6420-tango@.service \
    ./usr/share/man/man1/kv6420-tango.1.gz ./usr/share/doc/kv6420-tango/README.md ./usr/share/doc/kv6420-tango/copyright
  depends_on "$tango" "libkv6420-1 (= $version)" libtango adduser
  grep -q '^ExecStart=/usr/bin/kv6420-tango %i$' "$unpacked/usr/lib/systemd/system/kv6420-tango@.service" ||
    fail "the unit template does not start /usr/bin/kv6420-tango"
  readelf -d "$unpacked/usr/bin/kv6420-tango" | grep -q 'BIND_NOW' || fail "kv6420-tango is not linked with -z now"
  tcontrol="$out/tango-control"
  dpkg-deb -e "$tango" "$tcontrol"
  grep -q 'adduser --system --quiet .*--ingroup kv6420' "$tcontrol/postinst" || fail "kv6420-tango's postinst creates no user"
  grep -q "deb-systemd-invoke stop 'kv6420-tango@\*.service'" "$tcontrol/prerm" || fail "kv6420-tango's prerm stops no server"
  sh -n "$tcontrol/postinst" && sh -n "$tcontrol/prerm" && sh -n "$tcontrol/postrm" || fail "maintainer script syntax"
fi

status=0
report=$(lintian --fail-on error,warning --tag-display-limit 0 $debs 2>&1) || status=$?
echo "$report" | grep -v 'running with root privileges' || true
[ "$status" -eq 0 ] || fail "lintian reports errors or warnings"
echo "deb_package: $(echo $debs | wc -w) packages pass lintian (no errors, no warnings)"
