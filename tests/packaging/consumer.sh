#!/bin/sh
# Builds one of the outside consumer projects against the installed tree and
# runs it on simulated cards; the program must load the installed library.
# usage: consumer.sh pkgconfig|cmake SOURCE_DIR PREFIX WORK_DIR
set -eu
kind=$1 source=$2 prefix=$3 work=$4
fail() { echo "consumer ($kind): $*" >&2; exit 1; }

rm -rf "$work"
mkdir -p "$work"
case $kind in
  pkgconfig)
    PKG_CONFIG_PATH="$prefix/lib/pkgconfig" make -s -C "$work" -f "$source/Makefile" VPATH="$source"
    program="$work/pkgconfig_consumer" ;;
  cmake)
    cmake -S "$source" -B "$work" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
    cmake --build "$work" >/dev/null
    program="$work/cmake_consumer" ;;
  *) fail "unknown kind" ;;
esac
ldd "$program" | grep -q "libkv6420.so.1 => $prefix/lib/libkv6420.so.1" || fail "does not load $prefix/lib/libkv6420.so.1"
env -u LD_LIBRARY_PATH KV6420_PCI=sim KV6420_SIM=cards=1 "$program"
