# SPDX-License-Identifier: GPL-3.0-or-later
# Install rules and packaging.
#
#   cmake --install build [--prefix DIR]   the programs, the decode mode's
#                                          module, desktop entry, icons,
#                                          man pages (English and Japanese),
#                                          the Japanese messages (po/), bash
#                                          completions and documentation
#   (cd build && cpack -G DEB)             two packages:
#       nisaru-convert_<version>_<arch>.deb  component convert: the batch
#           converter, the decode mode's module, its manual pages, the
#           messages, its completion; no Qt, no X, no fonts.  An install rule that names no component
#           installs into it.
#       nisaru_<version>_<arch>.deb          component window: the window
#           program, the desktop entry, the icon, the AppStream metainfo,
#           its manual pages and completion; it depends on nisaru-convert for the messages.
#
# A package to hand out is built with Debian's flags (all hardening on) and
# SOURCE_DATE_EPOCH, as README.md says:
#   cmake -S . -B build-deb -DNISARU_DEBIAN_FLAGS=ON -DBUILD_TESTING=OFF
#
# The version is project(VERSION).  packaging/changelog holds the package's
# history: its newest entry must carry that version, and its signature line
# names the maintainer.
include(GNUInstallDirs)
set(CMAKE_INSTALL_DEFAULT_COMPONENT_NAME convert)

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

# A stripped file (cpack, cmake --install --strip) loses the compilers'
# notes too, as dh_strip strips them.
function(NisaruStripNotes file component)
  install(CODE "if(CMAKE_INSTALL_DO_STRIP)
    execute_process(COMMAND \"${CMAKE_STRIP}\" --remove-section=.comment --remove-section=.note
                            \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${file}\"
                    RESULT_VARIABLE failed)
    if(failed)
      message(FATAL_ERROR \"strip ${file}: \${failed}\")
    endif()
  endif()" COMPONENT ${component})
endfunction()

# Each program with its manual pages, its completion and, as every Debian
# package, the copyright and the changelog in its own documentation folder;
# the messages (po/) are the converter's.
foreach(component convert window)
  if(component STREQUAL convert)
    set(program nisaru-convert)
  else()
    set(program nisaru)
  endif()
  install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT ${component})
  NisaruStripNotes(${CMAKE_INSTALL_BINDIR}/${program} ${component})
  install(FILES ${NisaruDocs}/${program}.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT ${component})
  install(FILES ${NisaruDocs}/ja/${program}.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/ja/man1 COMPONENT ${component})
  install(FILES ${NisaruCompletions}/${program} DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
          COMPONENT ${component})
  install(FILES packaging/copyright ${NisaruDocs}/changelog.gz DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${program}
          COMPONENT ${component})
endforeach()
install(FILES resources/nisaru.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications COMPONENT window)
install(FILES resources/nisaru.png DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/32x32/apps COMPONENT window)
install(FILES resources/nisaru.svg DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps COMPONENT window)
# What software centres show of the program (AppStream), under the desktop
# entry's id.
install(FILES resources/nisaru.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo COMPONENT window)
# The decode mode's module goes with nisaru-convert (component convert), in
# the programs' private library folder (NISARU_MODULE_DIR, platform/module.h).
install(TARGETS nisaru-decode LIBRARY DESTINATION ${NISARU_MODULE_DIR} COMPONENT convert)
NisaruStripNotes(${NISARU_MODULE_DIR}/$<TARGET_FILE_NAME:nisaru-decode> convert)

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
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL convert window)
set(CPACK_DEBIAN_CONVERT_PACKAGE_NAME nisaru-convert)
set(CPACK_DEBIAN_WINDOW_PACKAGE_NAME nisaru)
# Each description begins with its package's own summary: CPack puts the
# project's summary in front of every component's description unless the
# summary is its own default, which it then leaves out.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${CMAKE_PROJECT_NAME} built using CMake")
set(NisaruAbout
"Nisaru turns a Japanese mail file (an mbox of messages in ISO-2022-JP, with
MIME encoded words in the headers) into a plain Shift-JIS (code page 932)
text file that ordinary tools can read: of every message its header, with
the encoded words decoded, and its first MIME part, every line ending in
CR LF.  A second reading, the decode mode, reads every message as a mail
reader does (GMime 3): headers decoded in any charset, the text of
UTF-8, quoted-printable, Base64 and html parts, one line for each
attachment.")
set(CPACK_DEBIAN_CONVERT_DESCRIPTION
"Japanese mail file to Shift-JIS log converter, for scripts
${NisaruAbout}

This package holds nisaru-convert, the batch converter for scripts and
servers (one mail file, or whole folders of mailboxes, Maildir and MH, at
once), its manual pages in English and Japanese and the Japanese messages.
It needs no window system; the nisaru package adds the window program.")
set(CPACK_DEBIAN_WINDOW_DESCRIPTION
"Japanese mail file to Shift-JIS log converter, window program
${NisaruAbout}

This package holds nisaru, which asks for the files and shows the progress
in a small Qt window, or in the terminal where there is no display, with its
desktop entry (Open with, in a file manager), icon and manual pages.
nisaru-convert, the same conversion for scripts, comes with it.")
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${NisaruMaintainer}")
set(CPACK_DEBIAN_PACKAGE_SECTION mail)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# dpkg-shlibdeps names the libraries that each package's programs link,
# each once (the window's Qt 6, readline, xcb and fontconfig; both
# programs' compression libraries, GMime 3 and libxml2; the C and C++
# runtime).  Named by hand is only what no program links: the window's Qt
# platform plugins and a font with Japanese glyphs for its texts, Noto Sans
# CJK, which it prefers, or any of the smaller Japanese Gothic fonts (IPA,
# Takao, VL and others provide fonts-japanese-gothic); and nisaru-convert,
# which brings the messages that both programs read.
find_program(NISARU_SHLIBDEPS dpkg-shlibdeps)
if(NOT NISARU_SHLIBDEPS)
  message(WARNING "dpkg-shlibdeps (package dpkg-dev) is missing: the packages would not name the libraries "
                  "they need; tools/install-deps.sh installs it")
endif()
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
string(JOIN ", " CPACK_DEBIAN_WINDOW_PACKAGE_DEPENDS "nisaru-convert (= ${PROJECT_VERSION})" qt6-qpa-plugins
            "fonts-noto-cjk | fonts-japanese-gothic")
# Qt's own texts in the file dialog (its buttons, the file list) in Japanese.
set(CPACK_DEBIAN_WINDOW_PACKAGE_RECOMMENDS "qt6-translations-l10n")
include(CPack)
