# SPDX-License-Identifier: GPL-3.0-or-later
# Install rules and packaging.
#
#   cmake --install build [--prefix DIR]   the programs, the decode mode's
#                                          module, desktop entry, icons,
#                                          man pages (English and Japanese),
#                                          the Japanese messages (po/) and
#                                          documentation
#   (cd build && cpack -G DEB)             nisaru_<version>_<arch>.deb
#
# A package to hand out is best built with Debian's hardening flags:
#   export DEB_BUILD_MAINT_OPTIONS=hardening=+all
#   CXXFLAGS="$(dpkg-buildflags --get CXXFLAGS) $(dpkg-buildflags --get CPPFLAGS)" \
#   LDFLAGS="$(dpkg-buildflags --get LDFLAGS)" cmake -S . -B build-deb
#
# The version is project(VERSION).  packaging/changelog holds the package's
# history: its newest entry must carry that version, and its signature line
# names the maintainer.
include(GNUInstallDirs)

set(NisaruDocs ${CMAKE_CURRENT_BINARY_DIR}/docs)
file(MAKE_DIRECTORY ${NisaruDocs})

# Man pages and the changelog are installed compressed, as Debian requires;
# gzip -n keeps the name and time out of them, so the files are the same on
# every build.  The Japanese pages in man/ja, named as the English ones,
# go to docs/ja, the other files straight to docs.
set(NisaruCompressed "")
foreach(source man/nisaru.1 man/nisaru-convert.1 man/ja/nisaru.1 man/ja/nisaru-convert.1 packaging/changelog)
  string(REGEX REPLACE "^(man|packaging)/" "" relative ${source})
  set(compressed ${NisaruDocs}/${relative}.gz)
  get_filename_component(directory ${compressed} DIRECTORY)
  file(MAKE_DIRECTORY ${directory})
  add_custom_command(OUTPUT ${compressed}
    COMMAND gzip -9 -n -c ${CMAKE_CURRENT_SOURCE_DIR}/${source} > ${compressed}
    DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${source}
    COMMENT "Compressing ${source}")
  list(APPEND NisaruCompressed ${compressed})
endforeach()
add_custom_target(nisaru_docs ALL DEPENDS ${NisaruCompressed})

# The bash completions, made from the option table (tools/make_completion)
# and named after the programs, as bash-completion looks them up.
set(NisaruCompletions ${CMAKE_CURRENT_BINARY_DIR}/completions)
file(MAKE_DIRECTORY ${NisaruCompletions})
foreach(program nisaru nisaru-convert)
  add_custom_command(OUTPUT ${NisaruCompletions}/${program}
    COMMAND make_completion ${program} ${NisaruCompletions}/${program}
    DEPENDS make_completion
    COMMENT "Writing the bash completion of ${program}")
endforeach()
add_custom_target(nisaru_completions ALL DEPENDS ${NisaruCompletions}/nisaru ${NisaruCompletions}/nisaru-convert)

install(TARGETS nisaru nisaru-convert RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# The decode mode's module goes with nisaru-convert (component convert), in
# the programs' private library folder (NISARU_MODULE_DIR, platform/module.h).
install(TARGETS nisaru-decode LIBRARY DESTINATION ${NISARU_MODULE_DIR} COMPONENT convert)
install(FILES resources/nisaru.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES resources/nisaru.png DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/32x32/apps)
install(FILES resources/nisaru.svg DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
install(FILES ${NisaruDocs}/nisaru.1.gz ${NisaruDocs}/nisaru-convert.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${NisaruDocs}/ja/nisaru.1.gz ${NisaruDocs}/ja/nisaru-convert.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/ja/man1)
install(FILES packaging/copyright ${NisaruDocs}/changelog.gz DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES ${NisaruCompletions}/nisaru ${NisaruCompletions}/nisaru-convert
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)

# The maintainer and the version come from the changelog's newest entry:
# "nisaru (VERSION) ..." on top, " -- NAME <ADDRESS>  DATE" closing it.
file(STRINGS packaging/changelog NisaruChangelogTop LIMIT_COUNT 1)
file(STRINGS packaging/changelog NisaruChangelogSignature REGEX "^ -- " LIMIT_COUNT 1)
string(REGEX REPLACE "^[^(]*\\(([^)]*)\\).*" "\\1" NisaruChangelogVersion "${NisaruChangelogTop}")
string(REGEX REPLACE "^ -- (.*>)  .*" "\\1" NisaruMaintainer "${NisaruChangelogSignature}")
if(NOT NisaruChangelogVersion STREQUAL PROJECT_VERSION)
  message(WARNING "packaging/changelog: newest entry is ${NisaruChangelogVersion}, the project is ${PROJECT_VERSION}; "
                  "add an entry before packaging")
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME nisaru)
set(CPACK_PACKAGE_VENDOR "the Nisaru developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_DESCRIPTION
"Nisaru turns a Japanese mail file (an mbox of messages in ISO-2022-JP, with
MIME encoded words in the headers) into a plain Shift-JIS (code page 932)
text file that ordinary tools can read: of every message its header, with
the encoded words decoded, and its first MIME part, every line ending in
CR LF.  A second reading, the decode mode, reads every message as a mail
reader does (GMime 3): headers decoded in any charset, the text of
UTF-8, quoted-printable, Base64 and html parts, one line for each
attachment.

nisaru asks for the files and shows the progress in a small Qt window, or in
the terminal where there is no display; nisaru-convert is the same conversion
for scripts.")
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${NisaruMaintainer}")
set(CPACK_DEBIAN_PACKAGE_SECTION mail)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# dpkg-shlibdeps adds the libraries that the programs link (Qt 6 core, gui
# and widgets, readline, xcb, fontconfig, zlib, libbz2, liblzma and libzstd
# for compressed mail files, GMime 3 and libxml2 of the decode mode, the C
# and C++ runtime); all but the runtime are named here as well, so that
# the package says what it needs where dpkg-shlibdeps is not run.  The
# window also needs Qt's platform plugins, and a font with Japanese glyphs
# for its texts: Noto Sans CJK, which it prefers, or any of the smaller
# Japanese Gothic fonts (IPA, Takao, VL and others provide
# fonts-japanese-gothic).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
string(JOIN ", " CPACK_DEBIAN_PACKAGE_DEPENDS libqt6core6 libqt6gui6 libqt6widgets6 libreadline8 libxcb1 libfontconfig1
            zlib1g libbz2-1.0 liblzma5 libzstd1 libgmime-3.0-0 libxml2 qt6-qpa-plugins
            "fonts-noto-cjk | fonts-japanese-gothic")
# Qt's own texts in the file dialog (its buttons, the file list) in Japanese.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "qt6-translations-l10n")
include(CPack)
