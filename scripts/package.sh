#!/bin/sh
# SPDX-License-Identifier: MIT
# Builds the Debian packages the Debian way, from what a clean clone holds (the tracked
# files, uncommitted changes to them included; build/ and untracked files never):
#   source   the orig tarball (git archive of the tree without debian/) and the 3.0
#            (quilt) source package around it;
#   binaries unpacked from that source package: amd64 natively (its tests run at build
#            time), and i386 across with dpkg-buildpackage -ai386 and the cross and
#            nocheck profiles, as Debian's cross builders do;
#   rebuild  both once more, later, from another unpack at a deeper path, with another
#            time zone, locale, umask and number of jobs, to compare.
# Then tests/packages/check.sh lints, compares, installs and tests them (autopkgtest).
#
# Why 3.0 (quilt) and not 3.0 (native): the packaging lives in the same tree as the code,
# but the package version keeps a Debian revision (0.1.0-1) so that a packaging-only
# change is a new revision of the same upstream release; quilt is the format that has
# one, with the upstream release as the orig tarball.
#
# The Maintainer field and the changelog signature come from DEBFULLNAME and DEBEMAIL
# when they are set; otherwise "The vexatls developers <vexatls@example.invalid>", an
# address that reaches no one.
# Usage: scripts/package.sh        (everything lands in build/packages/)
set -eu
cd "$(dirname "$0")/.."
scripts/deps.sh package
source=$(pwd)
out=$source/build/packages
rm -rf "$out"
mkdir -p "$out/source"

default_name="The vexatls developers"
default_email="vexatls@example.invalid"
maintainer="${DEBFULLNAME:-$default_name} <${DEBEMAIL:-$default_email}>"
version=$(dpkg-parsechangelog -S Version)
upstream=${version%-*}
jobs=$(( $(nproc) > 8 ? 8 : $(nproc) ))

# The source package, from the tree as git holds it.
commit=$(git stash create)
commit=${commit:-HEAD}
tree=$out/source/vexatls-$upstream
git archive --format=tar --prefix="vexatls-$upstream/" "$commit" -- . ':(exclude)debian' |
  gzip -n9 >"$out/source/vexatls_$upstream.orig.tar.gz"
tar -xzf "$out/source/vexatls_$upstream.orig.tar.gz" -C "$out/source"
git archive --format=tar "$commit" -- debian | tar -xf - -C "$tree"
sed -i "s|^Maintainer: .*|Maintainer: $maintainer|" "$tree/debian/control"
sed -i "0,/^ -- .*  /s|^ -- .*  | -- $maintainer  |" "$tree/debian/changelog"
if (cd "$tree" && dpkg-buildpackage -S -us -uc -d) >"$out/source.log" 2>&1; then
  echo "built the source package: $(cd "$out/source" && ls ./*.dsc | sed 's|^\./||')"
else
  tail -40 "$out/source.log"
  echo "FAILED: the source package; see $out/source.log" >&2
  exit 1
fi
dsc=$out/source/vexatls_$version.dsc

# build DIR ARCH [dpkg-buildpackage options...]: the binaries, from an unpack of the .dsc in DIR
build() {
  dir=$1 arch=$2; shift 2
  mkdir -p "$dir"
  dpkg-source -x "$dsc" "$dir/vexatls-$upstream" >/dev/null
  options=${DEB_BUILD_OPTIONS:-}
  [ "$arch" = amd64 ] || options="nocheck${options:+ $options}"
  # The build writes nothing outside its folder: not even scripts/test.sh's figures file.
  if (cd "$dir/vexatls-$upstream" && unset VEXATLS_FIGURES &&
      DEB_BUILD_OPTIONS=$options dpkg-buildpackage -us -uc "$@") >"$dir.log" 2>&1; then
    echo "built $arch in ${dir#"$source"/}: $(cd "$dir" && ls ./*.deb | sed 's|^\./||' | tr '\n' ' ')"
  else
    tail -40 "$dir.log"
    echo "FAILED: the $arch build in $dir; see $dir.log" >&2
    return 1
  fi
}
cross="-B -ai386 -Pcross,nocheck"
# shellcheck disable=SC2086
both() {  # both AMD64_DIR I386_DIR JOBS: the two builds side by side
  build "$1" amd64 -b -J"$3" &
  amd64=$!
  build "$2" i386 $cross -J"$3" &
  i386=$!
  status=0
  wait $amd64 || status=1
  wait $i386 || status=1
  return $status
}
both "$out/amd64" "$out/i386" "$jobs"
# Later, elsewhere, otherwise.
deeper=$out/rebuild/in/a/deeper/folder
(umask 002; export TZ=Pacific/Kiritimati LC_ALL=C.UTF-8 LANG=C.UTF-8
 both "$deeper/amd64" "$deeper/i386" $(( jobs > 1 ? jobs / 2 : 1 )))

sh tests/packages/check.sh "$out" "$source" "$maintainer"
