#!/bin/sh
# SPDX-License-Identifier: MIT
# Builds the Debian packages the Debian way, from what a clean clone holds (the tracked
# files, uncommitted changes to them included; build/ and untracked files never):
#   source   the orig tarball (git archive of the tree without debian/) and the 3.0
#            (quilt) source package around it;
#   binaries unpacked from that source package: amd64 natively (its tests run at build
#            time), and i386 and arm64 across with dpkg-buildpackage -a and the cross
#            and nocheck profiles, as Debian's cross builders do;
#   rebuild  amd64 and i386 once more, later, from another unpack at a deeper path, with
#            another time zone, locale, umask and number of jobs, to compare.
# Then tests/packages/check.sh lints, compares, installs and tests them (autopkgtest).
#
# Why 3.0 (quilt) and not 3.0 (native): the packaging lives in the same tree as the code,
# but the package version keeps a Debian revision (0.2.0-1) so that a packaging-only
# change is a new revision of the same upstream release; quilt is the format that has
# one, with the upstream release as the orig tarball.
#
# The Maintainer field and the changelog signature come from DEBFULLNAME and DEBEMAIL
# when they are set; otherwise "The vexatls developers <vexatls@example.invalid>", an
# address that reaches no one.
#
# It works from a copy of a clone too (cp -r, a restored cache, a container's COPY), whose
# index no longer matches the files' stat data until it is refreshed. Any failure ends
# the script with a line saying which step failed.
# Usage: scripts/package.sh [source]   (everything lands in build/packages/; source: stop
#                                      after the source package)
set -eu
cd "$(dirname "$0")/.."
step="starting"
trap 'status=$?; [ $status = 0 ] || echo "FAILED: scripts/package.sh: $step (exit $status)" >&2' EXIT
step="installing what packaging needs (scripts/deps.sh package)"
scripts/deps.sh package
source=$(pwd)
out=$source/build/packages
rm -rf "$out"
mkdir -p "$out/source"

step="reading the version from debian/changelog"
default_name="The vexatls developers"
default_email="vexatls@example.invalid"
maintainer="${DEBFULLNAME:-$default_name} <${DEBEMAIL:-$default_email}>"
version=$(dpkg-parsechangelog -S Version)
upstream=${version%-*}
jobs=$(( $(nproc) > 8 ? 8 : $(nproc) ))

# The source package, from the tree as git holds it.
step="refreshing git's index (is this a git clone?)"
git update-index -q --refresh >/dev/null || true  # exits 1 while files differ: still refreshed
git rev-parse --verify -q HEAD >/dev/null
step="taking the tracked files with their uncommitted changes (git stash create)"
commit=$(git stash create)
commit=${commit:-HEAD}
tree=$out/source/vexatls-$upstream
step="writing the orig tarball (git archive)"
git archive --format=tar --prefix="vexatls-$upstream/" -o "$out/source/orig.tar" "$commit" -- . ':(exclude)debian'
gzip -n9 <"$out/source/orig.tar" >"$out/source/vexatls_$upstream.orig.tar.gz"
rm "$out/source/orig.tar"
step="unpacking the orig tarball and adding debian/"
tar -xzf "$out/source/vexatls_$upstream.orig.tar.gz" -C "$out/source"
git archive --format=tar -o "$out/source/debian.tar" "$commit" -- debian
tar -xf "$out/source/debian.tar" -C "$tree"
rm "$out/source/debian.tar"
step="the source package"
sed -i "s|^Maintainer: .*|Maintainer: $maintainer|" "$tree/debian/control"
sed -i "0,/^ -- .*  /s|^ -- .*  | -- $maintainer  |" "$tree/debian/changelog"
if (cd "$tree" && dpkg-buildpackage -S -us -uc -d) >"$out/source.log" 2>&1; then
  echo "built the source package: $(cd "$out/source" && ls ./*.dsc | sed 's|^\./||')"
else
  tail -40 "$out/source.log"
  step="the source package (dpkg-buildpackage -S); see $out/source.log"
  exit 1
fi
dsc=$out/source/vexatls_$version.dsc
[ "${1:-}" != source ] || exit 0

# build DIR ARCH [dpkg-buildpackage options...]: the binaries, from an unpack of the .dsc in DIR
build() {
  dir=$1 arch=$2; shift 2
  mkdir -p "$dir"
  dpkg-source -x "$dsc" "$dir/vexatls-$upstream" >"$dir.log" 2>&1 ||
    { cat "$dir.log"; echo "FAILED: unpacking $dsc for the $arch build" >&2; return 1; }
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
# together DIR JOBS ARCH...: the builds of each ARCH side by side, in DIR/ARCH: amd64
# natively, any other across
together() {
  dir=$1 jobs=$2; shift 2
  pids=""
  for arch in "$@"; do
    if [ "$arch" = amd64 ]; then
      build "$dir/$arch" "$arch" -b -J"$jobs" &
    else
      build "$dir/$arch" "$arch" -B -a"$arch" -Pcross,nocheck -J"$jobs" &
    fi
    pids="$pids $!"
  done
  status=0
  for pid in $pids; do wait "$pid" || status=1; done
  return $status
}
step="the binary packages (amd64, i386 and arm64)"
together "$out" "$jobs" amd64 i386 arm64
# Later, elsewhere, otherwise.
step="the rebuild of amd64 and i386"
deeper=$out/rebuild/in/a/deeper/folder
(umask 002; export TZ=Pacific/Kiritimati LC_ALL=C.UTF-8 LANG=C.UTF-8
 together "$deeper" $(( jobs > 1 ? jobs / 2 : 1 )) amd64 i386)

step="the checks of the packages (tests/packages/check.sh)"
sh tests/packages/check.sh "$out" "$source" "$maintainer"
