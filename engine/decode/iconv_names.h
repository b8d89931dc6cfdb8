// SPDX-License-Identifier: GPL-3.0-or-later
// The charset names glibc's iconv knows, as `iconv -l` lists them at build
// time (tools/make_iconv_names.cpp): in lower case, sorted, none holding a
// "/".  A charset label outside the WHATWG table is given to iconv only
// when it is one of them, so that a mail cannot make iconv open a
// converter for each of a thousand made-up or suffixed labels.
#pragma once

#include <cstddef>

extern const char* const kIconvNames[];
extern const std::size_t kIconvNameCount;
