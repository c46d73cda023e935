#!/bin/sh
# Makes the Debian package with CPack and checks it as Debian would: lintian
# reports no error, the dependencies come from dpkg-shlibdeps, the files lie
# under /usr, kv6420.pc and the server's unit name /usr, and the maintainer
# scripts create the kv6420 group and the server's user, reload udev
# (guarded, so that installing in a chroot or container still works) and
# stop the server on removal.
# usage: deb_package.sh BUILD_DIR OUT_DIR VERSION
set -eu
build=$1 out=$2 version=$3
fail() { echo "deb_package: $*" >&2; exit 1; }

rm -rf "$out"
(cd "$build" && cpack -G DEB -B "$out" >/dev/null)
deb="$out/kv6420_${version}_$(dpkg --print-architecture).deb"
[ -f "$deb" ] || fail "no $deb"

depends=$(dpkg-deb -f "$deb" Depends)
for want in adduser libc6 libqt6widgets6 libstdc++6 python3-numpy; do
  echo "$depends" | grep -q "\b$want\b" || fail "Depends lacks $want: $depends"
done
echo "$depends" | grep -q 'libc6 (>= ' || fail "libc6 has no version from dpkg-shlibdeps: $depends"

files=$(dpkg-deb -c "$deb" | awk '{print $6}')
for f in ./usr/lib/libkv6420.so.1 ./usr/bin/kv6420 ./usr/bin/kv6420ctl ./usr/bin/kv6420-scpi \
         ./usr/lib/systemd/system/kv6420-scpi.service ./usr/include/kv6420/kv6420.h \
         ./usr/lib/udev/rules.d/60-kv6420.rules ./usr/share/man/man3/kv6420.3.gz \
         ./usr/lib/cmake/KV6420/KV6420Config.cmake ./usr/share/doc/kv6420/copyright; do
  echo "$files" | grep -qx "$f" || fail "package lacks $f"
done
outside=$(echo "$files" | grep -v -e '^\./usr/' -e '^\./$' || true)
# The Python module, when built, where Debian's python3 looks, and importable
# from the unpacked tree (it finds libkv6420.so.1 by its run path).
if echo "$files" | grep -q 'python3'; then
  wrong=$(echo "$files" | grep -e '/usr/lib/python3\.[0-9]' -e '/dist-packages/.' |
    grep -v '^\./usr/lib/python3/dist-packages/' || true)
  [ -z "$wrong" ] || fail "Python files outside /usr/lib/python3/dist-packages: $wrong"
  echo "$depends" | grep -q 'python3 (>= ' || fail "Depends lacks python3: $depends"
  unpacked="$out/unpacked"
  dpkg-deb -x "$deb" "$unpacked"
  PYTHONPATH="$unpacked/usr/lib/python3/dist-packages" KV6420_PCI=sim KV6420_SIM=cards=1 \
    /usr/bin/python3 -c 'import kv6420; assert len(kv6420.cards()) == 1' || fail "the packaged module does not import"
fi
[ -z "$outside" ] || fail "files outside /usr: $outside"
dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/lib/pkgconfig/kv6420.pc | grep -qx 'prefix=/usr' || fail "kv6420.pc does not name /usr"
dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/lib/systemd/system/kv6420-scpi.service |
  grep -q '^ExecStart=/usr/bin/kv6420-scpi ' || fail "the unit does not start /usr/bin/kv6420-scpi"

control="$out/control"
dpkg-deb -e "$deb" "$control"
grep -q 'addgroup --system kv6420' "$control/postinst" || fail "postinst creates no kv6420 group"
grep -q 'udevadm control --reload-rules' "$control/postinst" || fail "postinst does not reload udev"
grep -q 'adduser --system .*--ingroup kv6420' "$control/postinst" || fail "postinst creates no server user"
grep -q 'deb-systemd-invoke stop kv6420-scpi' "$control/prerm" || fail "prerm does not stop the server"
grep -q 'deb-systemd-invoke try-restart kv6420-scpi' "$control/postinst" || fail "an upgrade does not restart a running server"
grep -q 'deb-systemd-helper purge kv6420-scpi' "$control/postrm" || fail "purge leaves the server's enabling behind"
grep -qx 'activate-noawait ldconfig' "$control/triggers" || fail "no ldconfig trigger"
sh -n "$control/postinst" && sh -n "$control/prerm" && sh -n "$control/postrm" || fail "maintainer script syntax"

status=0
report=$(lintian --fail-on error --tag-display-limit 0 "$deb" 2>&1) || status=$?
echo "$report" | grep -v 'running with root privileges' || true
[ "$status" -eq 0 ] || fail "lintian reports errors"
echo "deb_package: $deb passes lintian (no errors)"
