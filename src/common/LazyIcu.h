#pragma once

// The few ICU functions the text rules need, loaded from the system's ICU the
// first time a text needs one: the relay and RPC modes start without mapping
// and relocating ICU, and most of their messages never need it (ASCII text is
// measured without it). Absent when ICU cannot be loaded; callers then fail
// closed.

#include <unicode/ubrk.h>
#include <unicode/uchar.h>
#include <unicode/uregex.h>
#include <unicode/utext.h>

namespace LazyIcu {

struct Common {
    decltype(&::u_charType) charType;
    decltype(&::utext_openUTF8) openUtf8;
    decltype(&::utext_close) closeText;
    decltype(&::ubrk_open) openBreaks;
    decltype(&::ubrk_setUText) setBreakText;
    decltype(&::ubrk_first) firstBreak;
    decltype(&::ubrk_next) nextBreak;
    decltype(&::ubrk_close) closeBreaks;
};

struct Regex {
    decltype(&::uregex_openUText) open;
    decltype(&::uregex_setUText) setText;
    decltype(&::uregex_find) find;
    decltype(&::uregex_close) close;
};

// Thread-safe; loaded once, the answer kept for the process.
const Common* common();
const Regex* regex();

} // namespace LazyIcu
