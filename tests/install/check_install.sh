#!/usr/bin/env bash
# The project installed as a user installs it: a staged install (DESTDIR),
# the installed tool run from there, a program of someone else's built
# once through pkg-config and once through find_package(wdf), the manual
# pages rendered, the magic fragment naming a sample, and the Debian
# package's contents.
#   check_install.sh BUILD_DIR SOURCE_DIR WORK_DIR
set -euo pipefail
build=$(realpath "$1") src=$(realpath "$2") work=$(realpath -m "$3")
rm -rf "$work"
mkdir -p "$work"
stage=$work/stage
prefix=/opt/wdf-staged
root=$stage$prefix
fail() { echo "check_install: $*" >&2; exit 1; }

DESTDIR=$stage cmake --install "$build" --prefix "$prefix" >"$work/install.log"
pcdir=$(cd "$root" && find lib -name wdf.pc -printf '%h\n' | head -1)
libdir=${pcdir%/pkgconfig}
[[ -n $libdir ]] || fail "no pkgconfig folder under $root/lib"
for f in bin/wdf include/wdf.h include/wdf/mmio.h include/wdf/wdf_ioproc.h \
         "$libdir/libwdf.so.1" "$libdir/libmmio.so.1" "$libdir/libwdfioproc.so" \
         "$libdir/pkgconfig/wdf.pc" "$libdir/pkgconfig/mmio.pc" "$libdir/cmake/wdf/wdfConfig.cmake" \
         share/man/man1/wdf.1 share/man/man3/wdf.3 share/bash-completion/completions/wdf \
         share/zsh/vendor-completions/_wdf share/mime/packages/wdf.xml share/wdf/wdf.magic; do
  [[ -e $root/$f ]] || fail "not installed: $f"
done
[[ ! -e $root/include/wdf/oskernel_test.h ]] || fail "the test hooks' header was installed"

# Installed programs find their libraries relative to themselves.
readelf -d "$root/bin/wdf" | grep -q 'RUNPATH.*\$ORIGIN/\.\./' || fail "bin/wdf has no RUNPATH relative to itself"
if readelf -d "$root/bin/wdf" "$root/$libdir"/*.so* | grep RUNPATH | grep -q "$build"; then fail "a RUNPATH names the build tree"; fi
env -u LD_LIBRARY_PATH "$root/bin/wdf" info "$src/samples/tones.wdf" >"$work/info.txt"
grep -q "16-bit stereo, 44100 Hz" "$work/info.txt" || fail "the installed tool did not read the sample"
for lib in libwdf.so.1 libmmio.so.1; do
  readelf -d "$root/$libdir/$lib" | grep -q "SONAME.*\[$lib\]" || fail "$lib has no versioned soname"
done

# A consumer through pkg-config.
export PKG_CONFIG_PATH=$root/$libdir/pkgconfig
flags=$(pkg-config --cflags --libs wdf)
cc -std=c11 -Wall -Werror -o "$work/consumer-pc" "$src/tests/install/consumer/consumer.c" $flags
LD_LIBRARY_PATH=$root/$libdir "$work/consumer-pc" "$src/samples/tones.wdf" "$work/tone-pc.wdf" >"$work/pc.txt"
mmio_include=$(pkg-config --cflags-only-I mmio | sed 's/^ *-I//; s/ *$//')
[[ $(realpath "$mmio_include") == "$root/include/wdf" ]] || fail "mmio.pc names $mmio_include, not the MMIO headers"

# A consumer through find_package(wdf).
cmake -S "$src/tests/install/consumer" -B "$work/consumer-build" -DCMAKE_PREFIX_PATH="$root" >"$work/consumer.log"
cmake --build "$work/consumer-build" >>"$work/consumer.log"
"$work/consumer-build/consumer" "$src/samples/tones.wdf" "$work/tone-cmake.wdf" >"$work/cmake.txt"
sed -i "s#$work/tone-[a-z]*\.wdf#OUT#" "$work/pc.txt" "$work/cmake.txt"
cmp -s "$work/pc.txt" "$work/cmake.txt" || fail "the two consumers disagree: $(cat "$work/pc.txt") / $(cat "$work/cmake.txt")"
frames=$(env -u LD_LIBRARY_PATH "$root/bin/wdf" info --json "$src/samples/tones.wdf" | sed -n 's/.*"frames": *\([0-9]*\).*/\1/p')
grep -q "tones.wdf: $frames frames, 44100 Hz, 2 channels, read $frames," "$work/pc.txt" || fail "consumer: $(cat "$work/pc.txt")"
grep -q "OUT: 8000 frames, padding 0" "$work/pc.txt" || fail "consumer's recording: $(cat "$work/pc.txt")"
cmp -s "$work/tone-pc.wdf" "$work/tone-cmake.wdf" || fail "the two consumers recorded different files"

# The manual pages render without warnings; the magic names the format.
for page in share/man/man1/wdf.1 share/man/man3/wdf.3; do
  out=$(MANWIDTH=80 man --warnings -l "$root/$page" 2>&1 >/dev/null) || fail "man -l $page failed"
  [[ -z $out ]] || fail "man -l $page: $out"
done
file -m "$root/share/wdf/wdf.magic" "$src/samples/tones.wdf" | grep -q "WDF compressed audio, 16 bit, stereo, 44100 Hz" \
  || fail "file -m: $(file -m "$root/share/wdf/wdf.magic" "$src/samples/tones.wdf")"

# The Debian package: its files, and no RUNPATH in them.
(cd "$build" && cpack -G DEB -B "$work/deb" >"$work/cpack.log")
deb=$(ls "$work"/deb/*.deb)
dpkg-deb -c "$deb" >"$work/deb.txt"
for f in ./usr/bin/wdf "./usr/$libdir/libwdf.so.1" "./usr/$libdir/libmmio.so.1" "./usr/$libdir/libwdfioproc.so" \
         ./usr/include/wdf.h "./usr/$libdir/pkgconfig/wdf.pc" ./usr/share/man/man1/wdf.1; do
  grep -q " $f\( \|$\)" "$work/deb.txt" || fail "not in the package: $f"
done
dpkg-deb -x "$deb" "$work/deb-root"
if readelf -d "$work/deb-root/usr/bin/wdf" "$work/deb-root/usr/$libdir"/lib*.so* | grep -q RUNPATH; then
  fail "the package carries a RUNPATH"
fi
echo "check_install: staged install, consumers, pages, magic and package all fine"
