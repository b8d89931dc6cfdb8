#!/bin/sh
# SPDX-License-Identifier: GPL-3.0-or-later
# The Debian packages as a user gets them: nisaru-convert (the batch
# converter, no window system) and nisaru (the window program), built with
# cpack from the build directory, unpacked into scratch roots, their control
# fields, their file lists and the files' contents checked, and their
# programs run on the sample mail file, which must give the bytes that the
# build's own nisaru-convert gives.  Lintian (--pedantic) and
# desktop-file-validate judge them too where they are installed; a build
# made with NISARU_DEBIAN_FLAGS must have no hardening tag.
#   test_package.sh BUILD_DIR SOURCE_DIR VERSION
# Exit 77 (skipped) when cpack or dpkg-deb is missing.
set -u
build=$1
source=$2
version=$3

for tool in cpack dpkg-deb; do
  command -v "$tool" >/dev/null || { echo "skipped: $tool is missing"; exit 77; }
done

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
# No settings file of the user's or of the system's.
export XDG_CONFIG_HOME="$scratch/config"
export XDG_CONFIG_DIRS="$scratch/system-config"
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}
hardened=no
grep -q '^NISARU_DEBIAN_FLAGS:BOOL=ON$' "$build/CMakeCache.txt" 2>/dev/null && hardened=yes

# Built into the scratch directory, so that a package made by hand in the
# build directory is left alone; at a fixed time, which every file of the
# packages must then carry (a reproducible package).
epoch=1700000000
if ! (cd "$build" && SOURCE_DATE_EPOCH=$epoch cpack -G DEB -B "$scratch/out") >"$scratch/cpack.log" 2>&1; then
  cat "$scratch/cpack.log"
  echo "FAIL: cpack -G DEB"
  exit 1
fi
convert_deb=$(ls "$scratch"/out/nisaru-convert_"$version"_*.deb 2>/dev/null)
window_deb=$(ls "$scratch"/out/nisaru_"$version"_*.deb 2>/dev/null)
all=$(cd "$scratch/out" && ls ./*.deb)
[ "$(echo "$all" | wc -w)" -eq 2 ] && [ -n "$convert_deb" ] && [ -n "$window_deb" ] ||
  { echo "FAIL: expected nisaru-convert_${version}_*.deb and nisaru_${version}_*.deb, found: $all"; exit 1; }
# Each package alone, and both as an installation has them.
for name in convert window; do
  eval "deb=\$${name}_deb"
  dpkg-deb -x "$deb" "$scratch/$name" || { echo "FAIL: dpkg-deb -x $deb"; exit 1; }
  dpkg-deb -x "$deb" "$scratch/both" || { echo "FAIL: dpkg-deb -x $deb"; exit 1; }
done

# Control fields: package, field, what it must be (a shell pattern), why.
while IFS='|' read -r name field pattern reason; do
  eval "deb=\$${name}_deb"
  actual=$(dpkg-deb -f "$deb" "$field")
  # shellcheck disable=SC2254
  case "$actual" in
    $pattern) ;;
    *) fail "$name: control field $field ($reason): expected $pattern, got '$actual'" ;;
  esac
done <<EOF2
convert|Package|nisaru-convert|the name users install for the converter alone
window|Package|nisaru|the name users install for the window program
convert|Version|$version|project(VERSION), unchanged
window|Version|$version|project(VERSION), unchanged
convert|Section|?*|every package has a section
window|Section|?*|every package has a section
convert|Maintainer|*?<*@*>|an address to reach
window|Maintainer|*?<*@*>|an address to reach
convert|Description|*for scripts*|a synopsis of its own and a long description
window|Description|*window program*|a synopsis of its own and a long description
convert|Depends|*libgmime-3.0-0*|shlibdeps: the decode mode's GMime
convert|Depends|*zlib1g*|shlibdeps: gzip-compressed mail files
window|Depends|*nisaru-convert (= $version)*|the messages and the converter come with it, of the same version
window|Depends|*libqt6widgets6*|shlibdeps: the window's widgets
window|Depends|*libqt6gui6*|shlibdeps: Qt's gui library
window|Depends|*libqt6core6*|shlibdeps: Qt's core library
window|Depends|*libreadline8*|shlibdeps: the terminal's line editing
window|Depends|*qt6-qpa-plugins*|Qt finds no platform without its plugins
window|Depends|*fonts-noto-cjk ? fonts-japanese-gothic*|the Japanese texts need a font with their glyphs, any Japanese one (? is the alternative bar)
EOF2
# The converter brings no window system: no Qt, no X, no fonts, no
# readline; and each package names every library once.
for name in convert window; do
  eval "deb=\$${name}_deb"
  depends=$(dpkg-deb -f "$deb" Depends)
  if [ "$name" = convert ]; then
    for unwanted in qt x11 xcb font readline; do
      case "$depends" in
        *"$unwanted"*) fail "nisaru-convert depends on something of $unwanted: $depends" ;;
      esac
    done
  fi
  twice=$(echo "$depends" | tr ',|' '\n\n' | sed 's/^ *//; s/[ (].*//' | LC_ALL=C sort | uniq -d)
  [ -z "$twice" ] || fail "$name: Depends names $twice more than once: $depends"
done
[ "$(dpkg-deb -f "$convert_deb" Description | head -n 1)" != "$(dpkg-deb -f "$window_deb" Description | head -n 1)" ] ||
  fail "both packages have the same synopsis"

# The file lists, exactly: package, path, mode, why it is there.
cat >"$scratch/expected" <<EOF2
convert ./usr/bin/nisaru-convert -rwxr-xr-x the batch front end
convert ./usr/lib/x86_64-linux-gnu/nisaru/nisaru-decode.so -rw-r--r-- the decode mode, loaded for --decode alone
convert ./usr/share/bash-completion/completions/nisaru-convert -rw-r--r-- Tab completes nisaru-convert's options and files
convert ./usr/share/doc/nisaru-convert/changelog.gz -rw-r--r-- a native package's changelog
convert ./usr/share/doc/nisaru-convert/copyright -rw-r--r-- every package carries one
convert ./usr/share/locale/ja/LC_MESSAGES/nisaru.mo -rw-r--r-- both programs' own messages in Japanese
convert ./usr/share/man/ja/man1/nisaru-convert.1.gz -rw-r--r-- man nisaru-convert under a Japanese locale
convert ./usr/share/man/man1/nisaru-convert.1.gz -rw-r--r-- man nisaru-convert
window ./usr/bin/nisaru -rwxr-xr-x the window program
window ./usr/share/applications/nisaru.desktop -rw-r--r-- the menu entry and Open with
window ./usr/share/bash-completion/completions/nisaru -rw-r--r-- Tab completes nisaru's options and files
window ./usr/share/doc/nisaru/changelog.gz -rw-r--r-- a native package's changelog
window ./usr/share/doc/nisaru/copyright -rw-r--r-- every package carries one
window ./usr/share/icons/hicolor/32x32/apps/nisaru.png -rw-r--r-- the icon of the desktop entry
window ./usr/share/icons/hicolor/scalable/apps/nisaru.svg -rw-r--r-- the icon at any size
window ./usr/share/man/ja/man1/nisaru.1.gz -rw-r--r-- man nisaru under a Japanese locale
window ./usr/share/man/man1/nisaru.1.gz -rw-r--r-- man nisaru
window ./usr/share/metainfo/nisaru.metainfo.xml -rw-r--r-- what software centres show of it
EOF2
for name in convert window; do
  (cd "$scratch/$name" && find . ! -type d -printf "$name %p %M\n" | LC_ALL=C sort)
done >"$scratch/actual"
cut -d' ' -f1,2,3 "$scratch/expected" | diff -u - "$scratch/actual" >"$scratch/list.diff" ||
  fail "file lists (- expected, + in the packages):
$(cat "$scratch/list.diff")"
# The directories: those that hold the files above, and no other.
for name in convert window; do
  grep "^$name " "$scratch/expected" | cut -d' ' -f2 | while read -r path; do
    while [ "$path" != . ]; do
      path=$(dirname "$path")
      echo "$name $path"
    done
  done | LC_ALL=C sort -u
done >"$scratch/expected_dirs"
for name in convert window; do
  (cd "$scratch/$name" && find . -type d -printf "$name %p\n" | LC_ALL=C sort)
done | diff -u "$scratch/expected_dirs" - >"$scratch/dirs.diff" ||
  fail "directories (- expected, + in the packages):
$(cat "$scratch/dirs.diff")"
odd_dirs=$(cd "$scratch/both" && find . -type d ! -perm 755)
[ -z "$odd_dirs" ] || fail "directories not rwxr-xr-x: $odd_dirs"
# Every member of the packages carries SOURCE_DATE_EPOCH's time.
for name in convert window; do
  eval "deb=\$${name}_deb"
  odd_times=$(dpkg-deb --fsys-tarfile "$deb" | TZ=UTC tar -tv --full-time | grep -v ' 2023-11-14 22:13:20 ')
  [ -z "$odd_times" ] || fail "$name: files not dated SOURCE_DATE_EPOCH ($epoch): $odd_times"
done

# Contents: the packaged file, its source in the tree, whether compressed.
while read -r packaged original compressed; do
  [ -f "$scratch/both/$packaged" ] || continue  # already reported by the list
  if [ "$compressed" = gz ]; then
    gzip -dc "$scratch/both/$packaged" >"$scratch/unpacked" || { fail "$packaged is no gzip file"; continue; }
  else
    cp "$scratch/both/$packaged" "$scratch/unpacked"
  fi
  cmp "$original" "$scratch/unpacked" >"$scratch/cmp" 2>&1 || fail "$packaged differs from $original: $(cat "$scratch/cmp")"
done <<EOF2
usr/share/applications/nisaru.desktop $source/resources/nisaru.desktop plain
usr/share/metainfo/nisaru.metainfo.xml $source/resources/nisaru.metainfo.xml plain
usr/share/icons/hicolor/32x32/apps/nisaru.png $source/resources/nisaru.png plain
usr/share/icons/hicolor/scalable/apps/nisaru.svg $source/resources/nisaru.svg plain
usr/share/doc/nisaru/copyright $source/packaging/copyright plain
usr/share/doc/nisaru/changelog.gz $source/packaging/changelog gz
usr/share/doc/nisaru-convert/copyright $source/packaging/copyright plain
usr/share/doc/nisaru-convert/changelog.gz $source/packaging/changelog gz
usr/share/man/man1/nisaru.1.gz $source/man/nisaru.1 gz
usr/share/man/man1/nisaru-convert.1.gz $source/man/nisaru-convert.1 gz
usr/share/man/ja/man1/nisaru.1.gz $source/man/ja/nisaru.1 gz
usr/share/man/ja/man1/nisaru-convert.1.gz $source/man/ja/nisaru-convert.1 gz
usr/share/bash-completion/completions/nisaru $build/completions/nisaru plain
usr/share/bash-completion/completions/nisaru-convert $build/completions/nisaru-convert plain
EOF2

for name in nisaru nisaru-convert; do
  top=$(gzip -dc "$scratch/both/usr/share/doc/$name/changelog.gz" 2>/dev/null | head -n 1)
  case "$top" in
    "nisaru ($version) "*) ;;
    *) fail "$name: the changelog's newest entry must be version $version: '$top'" ;;
  esac
done

command -v readelf >/dev/null &&
  for file in usr/lib/x86_64-linux-gnu/nisaru/nisaru-decode.so; do
    readelf -S "$scratch/both/$file" | grep -q '\.symtab' && fail "$file is not stripped"
  done
for program in nisaru nisaru-convert; do
  binary=$scratch/both/usr/bin/$program
  command -v readelf >/dev/null || break
  readelf -S "$binary" | grep -q '\.symtab' && fail "usr/bin/$program is not stripped"
  # Debian's hardening, where the build has its flags: a position-
  # independent program, its relocations read-only and bound at start.
  if [ "$hardened" = yes ]; then
    readelf -h "$binary" | grep -q 'Type: *DYN' || fail "usr/bin/$program is no position-independent executable"
    readelf -l "$binary" | grep -q GNU_RELRO || fail "usr/bin/$program has no read-only relocations (relro)"
    readelf -d "$binary" | grep -q 'FLAGS.*BIND_NOW\|FLAGS_1.*NOW' || fail "usr/bin/$program is not bound at start (bindnow)"
    readelf -W --dyn-syms "$binary" | grep '_chk@' | grep -qv '__stack_chk' ||
      fail "usr/bin/$program calls no fortified function"
  fi
done

# The packaged programs convert as the build does.
mail=$source/samples/sample.mail
"$build/nisaru-convert" --quiet "$mail" "$scratch/expected.log" || fail "the build's nisaru-convert failed"
"$scratch/convert/usr/bin/nisaru-convert" --quiet "$mail" "$scratch/convert.log" ||
  fail "nisaru-convert of its package alone failed"
cmp "$scratch/expected.log" "$scratch/convert.log" || fail "packaged nisaru-convert: other bytes than the build's"
# The packaged programs find the decode mode's module where it is
# installed, nisaru-convert in its package alone.
"$build/nisaru-convert" --quiet --decode "$mail" "$scratch/expected-decoded.log" ||
  fail "the build's nisaru-convert --decode failed"
"$scratch/convert/usr/bin/nisaru-convert" --quiet --decode "$mail" "$scratch/decoded.log" ||
  fail "the packaged nisaru-convert --decode failed"
cmp "$scratch/expected-decoded.log" "$scratch/decoded.log" ||
  fail "packaged nisaru-convert --decode: other bytes than the build's"
# The window program in the terminal, the log file's name given on standard input.
printf '%s\n' "$scratch/window.log" |
  NISARU_UI=console "$scratch/both/usr/bin/nisaru" "$mail" >"$scratch/window.out" 2>&1 ||
  fail "the packaged nisaru failed: $(cat "$scratch/window.out")"
cmp "$scratch/expected.log" "$scratch/window.log" || fail "packaged nisaru: other bytes than the build's nisaru-convert"
# The packaged programs find their own catalogue, nisaru-convert in its
# package alone: Japanese help under a Japanese locale (installed or not).
for run in convert/usr/bin/nisaru-convert both/usr/bin/nisaru; do
  program=$(basename "$run")
  help=$(LANG=ja_JP.UTF-8 LC_ALL= LANGUAGE= "$scratch/$run" --help | head -n 1)
  case "$help" in
    "使い方: $program "*) ;;
    *) fail "$program --help under ja_JP.UTF-8: expected Japanese, got '$help'" ;;
  esac
done
# --version as GNU programs give it; its copyright line is the copyright
# file's.
holders=$(sed -n 's/^Copyright: //p' "$source/packaging/copyright" | head -n 1)
for program in nisaru nisaru-convert; do
  printed=$("$scratch/both/usr/bin/$program" --version | head -n 2)
  expected="$program (Nisaru) $version
Copyright (C) $holders"
  [ "$printed" = "$expected" ] || fail "$program --version: expected '$expected', got '$printed'"
done

# The Japanese pages are UTF-8, as Debian's Japanese manual pages are.
for page in nisaru nisaru-convert; do
  gzip -dc "$scratch/both/usr/share/man/ja/man1/$page.1.gz" 2>/dev/null | iconv -f UTF-8 -t UTF-8 >/dev/null 2>&1 ||
    fail "usr/share/man/ja/man1/$page.1.gz is not UTF-8"
done

# The judges that may be missing here.
if command -v man >/dev/null; then
  for page in nisaru nisaru-convert; do
    warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l "$scratch/both/usr/share/man/man1/$page.1.gz" 2>&1 >/dev/null)
    [ -z "$warnings" ] || fail "man $page: $warnings"
  done
  # The Japanese pages as a Japanese user reads them: under ja_JP.UTF-8
  # where localedef can make it, else under C.UTF-8 (man formats a page in
  # a ja directory as Japanese either way); no warning, the section names
  # in Japanese, and no line wider than 80 columns (wc -L counts a Japanese
  # character as two).
  japanese=C.UTF-8
  locales=""
  if localedef -i ja_JP -f UTF-8 "$scratch/ja_JP.UTF-8" >/dev/null 2>&1; then
    japanese=ja_JP.UTF-8
    locales=$scratch
  fi
  for page in nisaru nisaru-convert; do
    formatted=$scratch/$page.ja.txt
    warnings=$(LOCPATH=$locales LC_ALL=$japanese MANWIDTH=80 \
      man --warnings -E UTF-8 -l "$scratch/both/usr/share/man/ja/man1/$page.1.gz" 2>&1 >"$formatted")
    [ -z "$warnings" ] || fail "man (Japanese) $page: $warnings"
    width=$(LC_ALL=C.UTF-8 wc -L <"$formatted")
    [ "$width" -le 80 ] || fail "man (Japanese) $page: lines of $width columns, more than 80"
    for section in 名前 書式 説明 終了ステータス 関連項目; do
      grep -q "^$section\$" "$formatted" || fail "man (Japanese) $page: no section $section"
    done
  done
fi
# lexgrog reads the NAME section as mandb does for whatis and apropos;
# lintian asks it about the English pages only.
if command -v lexgrog >/dev/null; then
  for page in nisaru nisaru-convert; do
    whatis=$(LC_ALL=C.UTF-8 lexgrog "$scratch/both/usr/share/man/ja/man1/$page.1.gz" 2>&1)
    case "$whatis" in
      *": \"$page - "?*\") ;;
      *) fail "lexgrog (Japanese) $page: expected \"$page - ...\", got: $whatis" ;;
    esac
  done
fi
if command -v desktop-file-validate >/dev/null; then
  desktop-file-validate "$scratch/window/usr/share/applications/nisaru.desktop" >"$scratch/desktop" 2>&1 ||
    fail "desktop-file-validate: $(cat "$scratch/desktop")"
fi
# The metainfo: under the desktop entry's id (the project owns no domain
# for a reverse-DNS one), the binaries and the release it names are the
# packages', and it names no address of any kind.
metainfo=$scratch/both/usr/share/metainfo/nisaru.metainfo.xml
if [ -f "$metainfo" ]; then
  id=$(sed -n 's:.*<id>\(.*\)</id>.*:\1:p' "$metainfo")
  launchable=$(sed -n 's:.*<launchable type="desktop-id">\(.*\)</launchable>.*:\1:p' "$metainfo")
  [ "$launchable" = "$id.desktop" ] && [ -f "$scratch/window/usr/share/applications/$launchable" ] ||
    fail "metainfo: id '$id' and launchable '$launchable' are not the packaged desktop entry's"
  for binary in $(sed -n 's:.*<binary>\(.*\)</binary>.*:\1:p' "$metainfo"); do
    [ -x "$scratch/both/usr/bin/$binary" ] || fail "metainfo: provides $binary, which the packages do not hold"
  done
  grep -q "<release version=\"$version\"" "$metainfo" || fail "metainfo: no release entry for $version"
  grep -nE '://|@|www[.]' "$metainfo" && fail "metainfo names an address (above)"
  if command -v appstreamcli >/dev/null; then
    # Errors fail, and warnings but the one the id asks for.
    appstreamcli validate --no-net --pedantic "$metainfo" >"$scratch/appstream" 2>&1
    grep -E '^(E|W): ' "$scratch/appstream" | grep -v ' cid-desktopapp-is-not-rdns ' &&
      fail "appstreamcli validate (above)"
  fi
fi
if command -v lintian >/dev/null; then
  # Errors and warnings fail, sections left unstripped, and hardening tags
  # where the build has Debian's flags; the other pedantic and
  # informational tags are listed.
  lintian --pedantic --display-info "$convert_deb" "$window_deb" >"$scratch/lintian" 2>/dev/null
  sed -n 's/^[IP]: /lintian: /p' "$scratch/lintian"
  grep -E '^[EW]: ' "$scratch/lintian" && fail "lintian reports errors or warnings (above)"
  grep -E ' binary-has-unneeded-section ' "$scratch/lintian" && fail "lintian finds sections that strip removes (above)"
  if [ "$hardened" = yes ]; then
    grep -E ' hardening-' "$scratch/lintian" && fail "lintian reports hardening tags (above)"
  else
    grep -q ' hardening-' "$scratch/lintian" &&
      echo "note: this build has not Debian's flags (NISARU_DEBIAN_FLAGS=ON, as tools/test.sh builds build-deb)"
  fi
fi

[ "$failures" -eq 0 ] || { echo "$failures failure(s)"; exit 1; }
echo "packages $(basename "$convert_deb") and $(basename "$window_deb"): all checks passed"
