/*
 * Finds ICU functions at run time and hands them out as two tables of pointers, one from the
 * common library and one from the regex library. The first call to common() or regex() opens that
 * library and looks up its names; later calls return the same table. The two load independently,
 * so one can be absent while the other works. A failed load is remembered too and not tried again.
 */
#include "common/LazyIcu.h"

#include <dlfcn.h>
#include <unicode/uversion.h>

#include <optional>

namespace LazyIcu {

namespace {

// The exported names carry ICU's version suffix, which the headers add to
// every C function name; spelling the macro gives the name to look up.
#define MOVRA_ICU_TEXT(name) #name
// The extra step lets the argument expand before it becomes text; using # directly would give the
// name without its version suffix.
#define MOVRA_ICU_NAME(name) MOVRA_ICU_TEXT(name)
#define MOVRA_ICU_LIBRARY(base) "lib" base ".so." MOVRA_ICU_NAME(U_ICU_VERSION_MAJOR_NUM)

// A null library counts as a missing symbol, so callers need not test dlopen's result themselves.
template <typename Function>
bool bind(void* library, const char* name, Function& into)
{
    void* symbol = library ? ::dlsym(library, name) : nullptr;
    into = reinterpret_cast<Function>(symbol);
    return symbol != nullptr;
}

std::optional<Common> loadCommon()
{
    // Never closed: what it hands out stays in use for the process.
    void* uc = ::dlopen(MOVRA_ICU_LIBRARY("icuuc"), RTLD_NOW | RTLD_LOCAL);
    Common functions{};
    // The chain stops at the first missing name, and an incomplete table is dropped below, so
    // callers never meet a null pointer inside one.
    const bool complete = bind(uc, MOVRA_ICU_NAME(u_charType), functions.charType)
        && bind(uc, MOVRA_ICU_NAME(utext_openUTF8), functions.openUtf8)
        && bind(uc, MOVRA_ICU_NAME(utext_close), functions.closeText)
        && bind(uc, MOVRA_ICU_NAME(ubrk_open), functions.openBreaks)
        && bind(uc, MOVRA_ICU_NAME(ubrk_setUText), functions.setBreakText)
        && bind(uc, MOVRA_ICU_NAME(ubrk_first), functions.firstBreak)
        && bind(uc, MOVRA_ICU_NAME(ubrk_next), functions.nextBreak)
        && bind(uc, MOVRA_ICU_NAME(ubrk_close), functions.closeBreaks);
    if (!complete) return std::nullopt;
    return functions;
}

std::optional<Regex> loadRegex()
{
    void* i18n = ::dlopen(MOVRA_ICU_LIBRARY("icui18n"), RTLD_NOW | RTLD_LOCAL);
    Regex functions{};
    const bool complete = bind(i18n, MOVRA_ICU_NAME(uregex_openUText), functions.open)
        && bind(i18n, MOVRA_ICU_NAME(uregex_setUText), functions.setText)
        && bind(i18n, MOVRA_ICU_NAME(uregex_find), functions.find)
        && bind(i18n, MOVRA_ICU_NAME(uregex_close), functions.close);
    if (!complete) return std::nullopt;
    return functions;
}

} // namespace

const Common* common()
{
    static const std::optional<Common> loaded = loadCommon();
    return loaded ? &*loaded : nullptr;
}

const Regex* regex()
{
    static const std::optional<Regex> loaded = loadRegex();
    return loaded ? &*loaded : nullptr;
}

} // namespace LazyIcu
