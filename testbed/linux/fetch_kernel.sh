#!/usr/bin/env bash
# Gets Debian's x86-64 kernel for the testbed's Linux scenarios, without installing it: the
# package is downloaded with `apt-get download` and unpacked with `dpkg-deb -x` under DIR.
#
#   fetch_kernel.sh DIR
#
# Leaves DIR/vmlinuz (the bzImage) and DIR/kernel-version, or, when the package cannot be had,
# DIR/unavailable with the reason (the Linux scenarios then skip with it). Does nothing when
# DIR/vmlinuz is already there. Always exits 0: a missing kernel must not fail the build.
set -u
dir="$1"
mkdir -p "$dir"
[[ -s "$dir/vmlinuz" ]] && exit 0
rm -f "$dir/unavailable"

unavailable() {
  echo "$*" > "$dir/unavailable"
  echo "fetch_kernel: $*" >&2
  exit 0
}

for tool in apt-get apt-cache dpkg-deb; do
  command -v "$tool" >/dev/null 2>&1 || unavailable "$tool is not installed"
done

# The meta packages depend on one versioned image package; download that one.
package=""
for meta in linux-image-cloud-amd64 linux-image-amd64; do
  package=$(apt-cache depends "$meta" 2>/dev/null | sed -n 's/^ *Depends: \(linux-image-[0-9][^ ]*\)$/\1/p' | head -1)
  [[ -n "$package" ]] && break
done
[[ -n "$package" ]] || unavailable "the package lists know neither linux-image-cloud-amd64 nor linux-image-amd64 (run apt-get update)"

work="$dir/download"
rm -rf "$work"
mkdir -p "$work"
if ! (cd "$work" && apt-get download -q "$package" >download.log 2>&1); then
  unavailable "apt-get download $package failed: $(tail -1 "$work/download.log")"
fi
deb=$(ls "$work"/*.deb 2>/dev/null | head -1)
[[ -n "$deb" ]] || unavailable "apt-get download $package left no .deb"
dpkg-deb -x "$deb" "$work/root" || unavailable "dpkg-deb -x $deb failed"
image=$(ls "$work"/root/boot/vmlinuz-* 2>/dev/null | head -1)
[[ -n "$image" ]] || unavailable "$package holds no boot/vmlinuz-*"
version="${image##*/vmlinuz-} ($(dpkg-deb -f "$deb" Package) $(dpkg-deb -f "$deb" Version))"
cp "$image" "$dir/vmlinuz.part" && mv "$dir/vmlinuz.part" "$dir/vmlinuz"
echo "$version" > "$dir/kernel-version"
rm -rf "$work"
echo "fetch_kernel: $version"
