#!/bin/sh
# SPDX-License-Identifier: MIT
# Builds the Debian packages the Debian way (debian/, dh with CMake): amd64 natively and
# i386 with dpkg-buildpackage -ai386 (crossbuild-essential-i386), each from a copy of
# the tree so that the checkout stays clean. Then lintian --info --pedantic on both must
# report nothing beyond the overrides in debian/, and tests/packages/check.sh installs
# both arches' packages side by side into a scratch root and runs a host of each arch.
#
# The Maintainer field and the changelog signature come from DEBFULLNAME and DEBEMAIL
# when they are set; otherwise "The vexatls developers <vexatls@example.invalid>", an
# address that reaches no one.
# Usage: scripts/package.sh        (the packages land in build/packages/)
set -eu
cd "$(dirname "$0")/.."
scripts/deps.sh package
source=$(pwd)
out=$source/build/packages
rm -rf "$out"
mkdir -p "$out"

default_name="The vexatls developers"
default_email="vexatls@example.invalid"
maintainer="${DEBFULLNAME:-$default_name} <${DEBEMAIL:-$default_email}>"

# build ARCH [dpkg-buildpackage options...]: one build in a copy of its own
build() {
  arch=$1; shift
  copy=$out/$arch/vexatls
  mkdir -p "$copy"
  tar --exclude=./build --exclude=./.git -cf - . | tar -xf - -C "$copy"
  sed -i "s|^Maintainer: .*|Maintainer: $maintainer|" "$copy/debian/control"
  sed -i "0,/^ -- .*  /s|^ -- .*  | -- $maintainer  |" "$copy/debian/changelog"
  if (cd "$copy" && dpkg-buildpackage -us -uc -Jauto "$@") >"$out/$arch.log" 2>&1; then
    echo "built $arch: $(cd "$out/$arch" && ls ./*.deb | sed 's|^\./||' | tr '\n' ' ')"
  else
    tail -40 "$out/$arch.log"
    echo "FAILED: the $arch build; see $out/$arch.log" >&2
    return 1
  fi
}
build amd64 -b &
amd64=$!
build i386 -B -ai386 &
i386=$!
status=0
wait $amd64 || status=1
wait $i386 || status=1
[ $status = 0 ] || exit 1

for arch in amd64 i386; do
  # Silent, overrides aside: any tag at all fails. (lintian warns about running as root.)
  report=$(lintian --info --pedantic --fail-on error,warning,info,pedantic "$out/$arch"/*.changes 2>&1) || status=1
  report=$(printf '%s\n' "$report" | grep -v 'running with root privileges' || true)
  if [ -n "$report" ] || [ $status != 0 ]; then
    printf '%s\n' "$report"
    echo "FAILED: lintian on the $arch packages" >&2
    exit 1
  fi
  echo "lintian --info --pedantic: nothing to report on $arch"
done

mkdir -p "$out/debs"
cp "$out"/amd64/*.deb "$out"/i386/*.deb "$out/debs/"
sh tests/packages/check.sh "$out/debs" "$source" "$maintainer"
