#!/bin/sh
# SPDX-License-Identifier: GPL-3.0-or-later
# The Debian package as a user gets it: built with cpack from the build
# directory, unpacked into a scratch root, its control fields, its file list
# and the files' contents checked, and its programs run on the sample mail
# file, which must give the bytes that the build's own nisaru-convert gives.
# Lintian and desktop-file-validate judge it too where they are installed.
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

# Built into the scratch directory, so that a package made by hand in the
# build directory is left alone.
if ! (cd "$build" && cpack -G DEB -B "$scratch/out") >"$scratch/cpack.log" 2>&1; then
  cat "$scratch/cpack.log"
  echo "FAIL: cpack -G DEB"
  exit 1
fi
deb=$(ls "$scratch"/out/*.deb 2>/dev/null)
[ "$(echo "$deb" | wc -w)" -eq 1 ] || { echo "FAIL: expected one .deb in the cpack output, found: $deb"; exit 1; }
root=$scratch/root
dpkg-deb -x "$deb" "$root" || { echo "FAIL: dpkg-deb -x $deb"; exit 1; }

# Control fields: field, what it must be (a shell pattern), why.
while IFS='|' read -r field pattern reason; do
  actual=$(dpkg-deb -f "$deb" "$field")
  # shellcheck disable=SC2254
  case "$actual" in
    $pattern) ;;
    *) fail "control field $field ($reason): expected $pattern, got '$actual'" ;;
  esac
done <<EOF
Package|nisaru|the name users install
Version|$version|project(VERSION), unchanged
Section|?*|every package has a section
Maintainer|*?<*@*>|an address to reach
Description|?*|a synopsis and a long description
Depends|*libqt6widgets6*|shlibdeps: the window's widgets
Depends|*libqt6gui6*|shlibdeps: Qt's gui library
Depends|*libqt6core6*|shlibdeps: Qt's core library
Depends|*libreadline8*|shlibdeps: the terminal's line editing
Depends|*qt6-qpa-plugins*|Qt finds no platform without its plugins
Depends|*fonts-noto-cjk ? fonts-japanese-gothic*|the Japanese texts need a font with their glyphs, any Japanese one (? is the alternative bar)
EOF

# The file list, exactly: path, mode, why it is there.
cat >"$scratch/expected" <<EOF
./usr/bin/nisaru -rwxr-xr-x the window program
./usr/bin/nisaru-convert -rwxr-xr-x the batch front end
./usr/lib/x86_64-linux-gnu/nisaru/nisaru-decode.so -rw-r--r-- the decode mode, loaded for --decode alone
./usr/share/applications/nisaru.desktop -rw-r--r-- the menu entry and Open with
./usr/share/bash-completion/completions/nisaru -rw-r--r-- Tab completes nisaru's options and files
./usr/share/bash-completion/completions/nisaru-convert -rw-r--r-- Tab completes nisaru-convert's options and files
./usr/share/doc/nisaru/changelog.gz -rw-r--r-- a native package's changelog
./usr/share/doc/nisaru/copyright -rw-r--r-- every package carries one
./usr/share/icons/hicolor/32x32/apps/nisaru.png -rw-r--r-- the icon of the desktop entry
./usr/share/icons/hicolor/scalable/apps/nisaru.svg -rw-r--r-- the icon at any size
./usr/share/locale/ja/LC_MESSAGES/nisaru.mo -rw-r--r-- the program's own messages in Japanese
./usr/share/man/ja/man1/nisaru-convert.1.gz -rw-r--r-- man nisaru-convert under a Japanese locale
./usr/share/man/ja/man1/nisaru.1.gz -rw-r--r-- man nisaru under a Japanese locale
./usr/share/man/man1/nisaru-convert.1.gz -rw-r--r-- man nisaru-convert
./usr/share/man/man1/nisaru.1.gz -rw-r--r-- man nisaru
EOF
(cd "$root" && find . ! -type d -printf '%p %M\n' | LC_ALL=C sort) >"$scratch/actual"
cut -d' ' -f1,2 "$scratch/expected" | diff -u - "$scratch/actual" >"$scratch/list.diff" ||
  fail "file list (- expected, + in the package):
$(cat "$scratch/list.diff")"
odd_dirs=$(cd "$root" && find . -type d ! -perm 755)
[ -z "$odd_dirs" ] || fail "directories not rwxr-xr-x: $odd_dirs"
# The directories, exactly: those that hold the files above, and no other.
cat >"$scratch/expected_dirs" <<EOF
.
./usr
./usr/bin
./usr/lib
./usr/lib/x86_64-linux-gnu
./usr/lib/x86_64-linux-gnu/nisaru
./usr/share
./usr/share/applications
./usr/share/bash-completion
./usr/share/bash-completion/completions
./usr/share/doc
./usr/share/doc/nisaru
./usr/share/icons
./usr/share/icons/hicolor
./usr/share/icons/hicolor/32x32
./usr/share/icons/hicolor/32x32/apps
./usr/share/icons/hicolor/scalable
./usr/share/icons/hicolor/scalable/apps
./usr/share/locale
./usr/share/locale/ja
./usr/share/locale/ja/LC_MESSAGES
./usr/share/man
./usr/share/man/ja
./usr/share/man/ja/man1
./usr/share/man/man1
EOF
(cd "$root" && find . -type d | LC_ALL=C sort) | diff -u "$scratch/expected_dirs" - >"$scratch/dirs.diff" ||
  fail "directories (- expected, + in the package):
$(cat "$scratch/dirs.diff")"

# Contents: the packaged file, its source in the tree, whether compressed.
while read -r packaged original compressed; do
  [ -f "$root/$packaged" ] || continue  # already reported by the list
  if [ "$compressed" = gz ]; then
    gzip -dc "$root/$packaged" >"$scratch/unpacked" || { fail "$packaged is no gzip file"; continue; }
  else
    cp "$root/$packaged" "$scratch/unpacked"
  fi
  cmp "$source/$original" "$scratch/unpacked" >"$scratch/cmp" 2>&1 ||
    fail "$packaged differs from $original: $(cat "$scratch/cmp")"
done <<EOF
usr/share/applications/nisaru.desktop resources/nisaru.desktop plain
usr/share/icons/hicolor/32x32/apps/nisaru.png resources/nisaru.png plain
usr/share/icons/hicolor/scalable/apps/nisaru.svg resources/nisaru.svg plain
usr/share/doc/nisaru/copyright packaging/copyright plain
usr/share/doc/nisaru/changelog.gz packaging/changelog gz
usr/share/man/man1/nisaru.1.gz man/nisaru.1 gz
usr/share/man/man1/nisaru-convert.1.gz man/nisaru-convert.1 gz
usr/share/man/ja/man1/nisaru.1.gz man/ja/nisaru.1 gz
usr/share/man/ja/man1/nisaru-convert.1.gz man/ja/nisaru-convert.1 gz
EOF

# The completions are the build's, made from the option table.
for program in nisaru nisaru-convert; do
  packaged=usr/share/bash-completion/completions/$program
  [ -f "$root/$packaged" ] && { cmp "$build/completions/$program" "$root/$packaged" >/dev/null ||
    fail "$packaged differs from the build's completion"; }
done

top=$(gzip -dc "$root/usr/share/doc/nisaru/changelog.gz" 2>/dev/null | head -n 1)
case "$top" in
  "nisaru ($version) "*) ;;
  *) fail "the changelog's newest entry must be version $version: '$top'" ;;
esac

for binary in usr/bin/nisaru usr/bin/nisaru-convert usr/lib/x86_64-linux-gnu/nisaru/nisaru-decode.so; do
  if command -v readelf >/dev/null && readelf -S "$root/$binary" | grep -q '\.symtab'; then
    fail "$binary is not stripped"
  fi
done

# The packaged programs convert as the build does.
mail=$source/samples/sample.mail
"$build/nisaru-convert" --quiet "$mail" "$scratch/expected.log" || fail "the build's nisaru-convert failed"
"$root/usr/bin/nisaru-convert" --quiet "$mail" "$scratch/convert.log" || fail "the packaged nisaru-convert failed"
cmp "$scratch/expected.log" "$scratch/convert.log" || fail "packaged nisaru-convert: other bytes than the build's"
# The packaged programs find the decode mode's module where it is installed.
"$build/nisaru-convert" --quiet --decode "$mail" "$scratch/expected-decoded.log" ||
  fail "the build's nisaru-convert --decode failed"
"$root/usr/bin/nisaru-convert" --quiet --decode "$mail" "$scratch/decoded.log" ||
  fail "the packaged nisaru-convert --decode failed"
cmp "$scratch/expected-decoded.log" "$scratch/decoded.log" ||
  fail "packaged nisaru-convert --decode: other bytes than the build's"
# The window program in the terminal, the log file's name given on standard input.
printf '%s\n' "$scratch/window.log" |
  NISARU_UI=console "$root/usr/bin/nisaru" "$mail" >"$scratch/window.out" 2>&1 ||
  fail "the packaged nisaru failed: $(cat "$scratch/window.out")"
cmp "$scratch/expected.log" "$scratch/window.log" || fail "packaged nisaru: other bytes than the build's nisaru-convert"
# The packaged programs find their own catalogue: Japanese help under a
# Japanese locale (installed or not).
for program in nisaru nisaru-convert; do
  help=$(LANG=ja_JP.UTF-8 LC_ALL= LANGUAGE= "$root/usr/bin/$program" --help | head -n 1)
  case "$help" in
    "使い方: $program "*) ;;
    *) fail "$program --help under ja_JP.UTF-8: expected Japanese, got '$help'" ;;
  esac
done
# --version as GNU programs give it; its copyright line is the copyright
# file's.
holders=$(sed -n 's/^Copyright: //p' "$source/packaging/copyright" | head -n 1)
for program in nisaru nisaru-convert; do
  printed=$("$root/usr/bin/$program" --version | head -n 2)
  expected="$program (Nisaru) $version
Copyright (C) $holders"
  [ "$printed" = "$expected" ] || fail "$program --version: expected '$expected', got '$printed'"
done

# The Japanese pages are UTF-8, as Debian's Japanese manual pages are.
for page in nisaru nisaru-convert; do
  gzip -dc "$root/usr/share/man/ja/man1/$page.1.gz" 2>/dev/null | iconv -f UTF-8 -t UTF-8 >/dev/null 2>&1 ||
    fail "usr/share/man/ja/man1/$page.1.gz is not UTF-8"
done

# The judges that may be missing here.
if command -v man >/dev/null; then
  for page in nisaru nisaru-convert; do
    warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l "$root/usr/share/man/man1/$page.1.gz" 2>&1 >/dev/null)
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
      man --warnings -E UTF-8 -l "$root/usr/share/man/ja/man1/$page.1.gz" 2>&1 >"$formatted")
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
    whatis=$(LC_ALL=C.UTF-8 lexgrog "$root/usr/share/man/ja/man1/$page.1.gz" 2>&1)
    case "$whatis" in
      *": \"$page - "?*\") ;;
      *) fail "lexgrog (Japanese) $page: expected \"$page - ...\", got: $whatis" ;;
    esac
  done
fi
if command -v desktop-file-validate >/dev/null; then
  desktop-file-validate "$root/usr/share/applications/nisaru.desktop" >"$scratch/desktop" 2>&1 ||
    fail "desktop-file-validate: $(cat "$scratch/desktop")"
fi
if command -v lintian >/dev/null; then
  # Errors and warnings fail; informational tags are listed only.
  lintian --display-info "$deb" >"$scratch/lintian" 2>/dev/null
  sed -n 's/^I: /lintian info: /p' "$scratch/lintian"
  grep -E '^[EW]: ' "$scratch/lintian" && fail "lintian reports errors or warnings (above)"
fi

[ "$failures" -eq 0 ] || { echo "$failures failure(s)"; exit 1; }
echo "package $(basename "$deb"): all checks passed"
