// Code-page conversion, wide strings and the MSVC CRT string functions over WCHAR.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <windows.h>

#include "lumrasim/runtime.h"
#include "lumrasim/text.h"
#include "win32_internal.h"

using namespace lumra::sim;

namespace {

// Only A to Z change, by adding 32: 'Q' (81) becomes 'q' (113), while an accented capital keeps
// its value. The case-insensitive comparisons below therefore treat accented letters as
// case-sensitive.
WCHAR fold(WCHAR c) { return (c >= u'A' && c <= u'Z') ? static_cast<WCHAR>(c + 32) : c; }
char fold(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

// Compares at most n units after folding and yields -1, 0 or 1. Unbounded callers pass SIZE_MAX
// and rely on the zero test to stop, so their strings must be terminated.
template <class C>
int compare_folded(const C* a, const C* b, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        // The unsigned step matters where char is signed: byte 0xE9 has to rank as 233, above 'z'
        // at 122, and not as -23.
        int ca = static_cast<int>(static_cast<std::make_unsigned_t<C>>(fold(a[i])));
        int cb = static_cast<int>(static_cast<std::make_unsigned_t<C>>(fold(b[i])));
        if (ca != cb) return ca < cb ? -1 : 1;
        if (ca == 0) return 0;
    }
    return 0;
}

size_t wlen(const WCHAR* s) {
    size_t n = 0;
    while (s[n]) ++n;
    return n;
}

// The CRT's invalid-parameter handler: the stand-in stops with a diagnostic.
[[noreturn]] void invalid_parameter(const char* what) {
    std::fprintf(stderr, "lumra_sim: invalid parameter passed to %s\n", what);
    std::fflush(stderr);
    std::abort();
}

// printf-style formatting over WCHAR into a growable string.
std::u16string format_wide(const WCHAR* fmt, va_list ap) {
    // Each specification is parsed in printf order: flags, width, precision, length, conversion.
    // Flags and digits are gathered in spec so that numbers can go to snprintf, while text is laid
    // out here because it is WCHAR. The va_arg calls must follow the order of the format, stars
    // before the value, or later arguments are misread.
    std::u16string out;
    for (size_t i = 0; fmt[i]; ++i) {
        if (fmt[i] != u'%') {
            out.push_back(fmt[i]);
            continue;
        }
        std::string spec = "%";
        ++i;
        while (fmt[i] == u'-' || fmt[i] == u'0' || fmt[i] == u'+' || fmt[i] == u' ' || fmt[i] == u'#')
            spec.push_back(static_cast<char>(fmt[i++]));
        int width = -1, precision = -1;  // from '*' arguments
        // Digits are kept as characters for snprintf and as numbers for the text branch, which
        // pads and cuts by itself. Width 0 means none, but precision needs -1 for none, because
        // "%.0s" is a real request for no text.
        int width_digits = 0, precision_digits = -1;
        if (fmt[i] == u'*') {
            width = va_arg(ap, int);
            ++i;
        }
        while (fmt[i] >= u'0' && fmt[i] <= u'9') {
            width_digits = width_digits * 10 + (fmt[i] - u'0');
            spec.push_back(static_cast<char>(fmt[i++]));
        }
        if (fmt[i] == u'.') {
            spec.push_back('.');
            ++i;
            precision_digits = 0;
            if (fmt[i] == u'*') {
                precision = va_arg(ap, int);
                ++i;
            }
            while (fmt[i] >= u'0' && fmt[i] <= u'9') {
                precision_digits = precision_digits * 10 + (fmt[i] - u'0');
                spec.push_back(static_cast<char>(fmt[i++]));
            }
        }
        std::string length;
        while (fmt[i] == u'l' || fmt[i] == u'h' || fmt[i] == u'z' || fmt[i] == u'I' ||
               fmt[i] == u'6' || fmt[i] == u'4' || fmt[i] == u'j' || fmt[i] == u'L') {
            // I64 is Microsoft's spelling of a 64-bit length, so "%I64u" reads an unsigned long
            // long. This test must come before the single-letter step, which would collect I, 6
            // and 4 one by one.
            if (fmt[i] == u'I' && fmt[i + 1] == u'6' && fmt[i + 2] == u'4') {
                length = "ll";
                i += 3;
                continue;
            }
            length.push_back(static_cast<char>(fmt[i++]));
        }
        WCHAR conv = fmt[i];
        // The format ended inside a specification: "abc%5" yields "abc". Leaving the loop here
        // also keeps its ++i from stepping past the terminator.
        if (conv == 0) break;
        char buf[512];
        auto emit_narrow = [&](const std::string& s) {
            // Reading each byte as unsigned keeps values above 127 from being sign-extended into a
            // 0xFFxx unit.
            for (unsigned char c : s) out.push_back(c);
        };
        // Passes star values ahead of the conversion's own value, in the order printf reads them.
        // The type of value must agree with the length in f, so each caller pairs its suffix with
        // the va_arg type.
        auto with_star = [&](const std::string& f, auto value) {
            if (width >= 0 && precision >= 0)
                std::snprintf(buf, sizeof buf, f.c_str(), width, precision, value);
            else if (width >= 0)
                std::snprintf(buf, sizeof buf, f.c_str(), width, value);
            else if (precision >= 0)
                std::snprintf(buf, sizeof buf, f.c_str(), precision, value);
            else
                std::snprintf(buf, sizeof buf, f.c_str(), value);
            emit_narrow(buf);
        };
        std::string s2 = spec;
        if (width >= 0) s2.insert(1, "*");
        if (precision >= 0) s2 += ".*";
        switch (conv) {
            case u'%':
                out.push_back(u'%');
                break;
            case u's':
            case u'S': {
                // In the wide functions %s is wide text and %S narrow text, as in the MSVC CRT;
                // "%hs" is narrow and "%ls" wide in both.
                bool narrow = (conv == u'S' && length != "l") || length == "h";
                std::u16string text;
                if (narrow) {
                    const char* p = va_arg(ap, const char*);
                    text = utf8_to_utf16(p ? p : "(null)");
                } else {
                    const WCHAR* p = va_arg(ap, const WCHAR*);
                    text = p ? std::u16string(p) : std::u16string(u"(null)");
                }
                int p = precision >= 0 ? precision : precision_digits;
                // Precision cuts and width pads, both counted in UTF-16 units: "%6.2s" with
                // "hello" gives four blanks and "he".
                if (p >= 0 && text.size() > size_t(p)) text.resize(size_t(p));
                int w = width >= 0 ? width : width_digits;
                bool left = spec.find('-') != std::string::npos;
                if (!left)
                    for (int k = static_cast<int>(text.size()); k < w; ++k) out.push_back(u' ');
                out += text;
                if (left)
                    for (int k = static_cast<int>(text.size()); k < w; ++k) out.push_back(u' ');
                break;
            }
            case u'c': {
                // A WCHAR or char passed through the ellipsis is promoted to int, so int is the
                // type to read.
                int c = va_arg(ap, int);
                out.push_back(static_cast<WCHAR>(c));
                break;
            }
            case u'd':
            case u'i':
                // A short argument also arrives promoted to int, which is why length "h" needs no
                // branch of its own.
                if (length == "ll" || length == "j")
                    with_star(s2 + "lld", va_arg(ap, long long));
                else if (length == "l" || length == "z")
                    with_star(s2 + "ld", va_arg(ap, long));
                else
                    with_star(s2 + "d", va_arg(ap, int));
                break;
            case u'u':
            case u'x':
            case u'X':
            case u'o': {
                char c = static_cast<char>(conv);
                if (length == "ll" || length == "j")
                    with_star(s2 + "ll" + c, va_arg(ap, unsigned long long));
                else if (length == "l" || length == "z")
                    with_star(s2 + "l" + c, va_arg(ap, unsigned long));
                else
                    with_star(s2 + c, va_arg(ap, unsigned int));
                break;
            }
            case u'p':
                with_star(s2 + "p", va_arg(ap, void*));
                break;
            case u'f':
            case u'g':
            case u'e':
                with_star(s2 + static_cast<char>(conv), va_arg(ap, double));
                break;
            default:
                // An unknown conversion is echoed and reads no argument, so "%q" comes out as
                // "%q".
                out.push_back(u'%');
                out.push_back(conv);
                break;
        }
    }
    return out;
}

}  // namespace

namespace {

// The size-query protocol of both conversions: an output size of 0 asks for the count.
template <class C>
int put_converted(const std::basic_string<C>& text, C* out, int out_len) {
    if (out_len == 0) return static_cast<int>(text.size());
    // No terminator is added here, so an exact fit is accepted: 4 units fit an out_len of 4. A
    // longer text leaves out untouched.
    if (text.size() > static_cast<size_t>(out_len)) {
        set_error(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    std::memcpy(out, text.data(), text.size() * sizeof(C));
    return static_cast<int>(text.size());
}

}  // namespace

extern "C" {

int WINAPI MultiByteToWideChar(UINT cp, DWORD flags, LPCSTR in, int in_len, LPWSTR out, int out_len) {
    ensure_runtime();
    if (auto f = SIM_FAULT_POINT("win32.MultiByteToWideChar")) {
        fail_with(f);
        return 0;
    }
    // The UTF-8, ANSI and OEM code pages all take the same UTF-8 conversion below; cp is only
    // checked, not used to choose a decoder.
    if ((cp != CP_UTF8 && cp != CP_ACP && cp != CP_OEMCP) || (flags & ~MB_ERR_INVALID_CHARS) ||
        !in || in_len == 0 || out_len < 0 || (out_len > 0 && !out)) {
        // Decides which error wins when several arguments are bad: zero length first, then unknown
        // flags, then the rest. A null input with unknown flags reports ERROR_INVALID_FLAGS.
        set_error(in_len == 0 ? ERROR_INVALID_PARAMETER
                  : (flags & ~MB_ERR_INVALID_CHARS) ? ERROR_INVALID_FLAGS
                                                      : ERROR_INVALID_PARAMETER);
        return 0;
    }
    // A negative length means a terminated string, and the + 1 takes the terminator into the
    // conversion: "abc" gives n = 4. An explicit length is used as it stands and needs no
    // terminator.
    size_t n = in_len < 0 ? std::strlen(in) + 1 : static_cast<size_t>(in_len);
    bool ok = true;
    std::u16string w = utf8_to_utf16(std::string_view(in, n), &ok);
    // Malformed input is an error only on request; without the flag the converter's result is
    // delivered as it is.
    if (!ok && (flags & MB_ERR_INVALID_CHARS)) {
        set_error(ERROR_NO_UNICODE_TRANSLATION);
        return 0;
    }
    return put_converted(w, out, out_len);
}

int WINAPI WideCharToMultiByte(UINT cp, DWORD flags, LPCWSTR in, int in_len, LPSTR out, int out_len,
                               LPCSTR default_char, LPBOOL used_default) {
    ensure_runtime();
    if (auto f = SIM_FAULT_POINT("win32.WideCharToMultiByte")) {
        fail_with(f);
        return 0;
    }
    // With CP_UTF8 both default-character arguments must be null, as Windows requires. Flags are
    // tested afterwards, so a bad argument outranks a bad flag here, unlike in
    // MultiByteToWideChar.
    if ((cp != CP_UTF8 && cp != CP_ACP && cp != CP_OEMCP) || !in || in_len == 0 || out_len < 0 ||
        (out_len > 0 && !out) || (cp == CP_UTF8 && (default_char || used_default))) {
        set_error(ERROR_INVALID_PARAMETER);
        return 0;
    }
    if (flags & ~WC_ERR_INVALID_CHARS) {
        set_error(ERROR_INVALID_FLAGS);
        return 0;
    }
    size_t n = in_len < 0 ? wlen(in) + 1 : static_cast<size_t>(in_len);
    bool ok = true;
    std::string s = utf16_to_utf8(std::u16string_view(in, n), &ok);
    if (!ok && (flags & WC_ERR_INVALID_CHARS)) {
        set_error(ERROR_NO_UNICODE_TRANSLATION);
        return 0;
    }
    return put_converted(s, out, out_len);
}

int WINAPI lstrlenW(LPCWSTR s) { return s ? static_cast<int>(wlen(s)) : 0; }
int WINAPI lstrlenA(LPCSTR s) { return s ? static_cast<int>(std::strlen(s)) : 0; }
// Null counts as an empty string, so two nulls are equal and a null sorts before non-empty text.
int WINAPI lstrcmpiW(LPCWSTR a, LPCWSTR b) { return compare_folded(a ? a : u"", b ? b : u"", SIZE_MAX); }
int WINAPI lstrcmpiA(LPCSTR a, LPCSTR b) { return compare_folded(a ? a : "", b ? b : "", SIZE_MAX); }
int WINAPI lstrcmpW(LPCWSTR a, LPCWSTR b) {
    // Views compare by code unit with case kept, so "Z" (90) sorts before "a" (97).
    std::u16string_view x(a ? a : u""), y(b ? b : u"");
    return x < y ? -1 : (x == y ? 0 : 1);
}

// This function and the three after it hand their pointers on without a null check, so both
// strings must be present.
int _wcsicmp(const WCHAR* a, const WCHAR* b) { return compare_folded(a, b, SIZE_MAX); }
int _wcsnicmp(const WCHAR* a, const WCHAR* b, size_t n) { return compare_folded(a, b, n); }
int _stricmp(const char* a, const char* b) { return compare_folded(a, b, SIZE_MAX); }
int _strnicmp(const char* a, const char* b, size_t n) { return compare_folded(a, b, n); }

long _wtol(const WCHAR* s) {
    // Leading blanks, a sign and the leading digits; no range check, like the CRT's parse.
    size_t i = 0;
    while (s[i] == u' ' || s[i] == u'\t' || s[i] == u'\n' || s[i] == u'\r' || s[i] == u'\v' || s[i] == u'\f') ++i;
    bool negative = false;
    // Reads and skips the sign in one expression. For "-42x" negative becomes true, i lands on
    // '4', and the digit loop stops at 'x' with v = 42. Text without digits gives 0.
    if (s[i] == u'+' || s[i] == u'-') negative = s[i++] == u'-';
    unsigned long v = 0;
    while (s[i] >= u'0' && s[i] <= u'9') v = v * 10 + static_cast<unsigned long>(s[i++] - u'0');
    return negative ? -static_cast<long>(v) : static_cast<long>(v);
}

int _wtoi(const WCHAR* s) { return static_cast<int>(_wtol(s)); }

}  // extern "C"

// From here on the functions have C++ linkage; the two wcschr overloads could not both exist under
// extern "C".
size_t wcslen(const WCHAR* s) { return wlen(s); }
size_t wcsnlen(const WCHAR* s, size_t max) {
    size_t n = 0;
    while (n < max && s[n]) ++n;
    return n;
}
int wcscmp(const WCHAR* a, const WCHAR* b) { return lstrcmpW(a, b); }
int wcsncmp(const WCHAR* a, const WCHAR* b, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
        if (!a[i]) return 0;
    }
    return 0;
}
const WCHAR* wcschr(const WCHAR* s, WCHAR c) {
    for (;; ++s) {
        // Tested before the terminator, so searching for 0 returns the end of the string and not
        // null.
        if (*s == c) return s;
        if (!*s) return nullptr;
    }
}
// The cast to const selects the overload above; without it this function would call itself
// forever.
WCHAR* wcschr(WCHAR* s, WCHAR c) { return const_cast<WCHAR*>(wcschr(static_cast<const WCHAR*>(s), c)); }
const WCHAR* wcsrchr(const WCHAR* s, WCHAR c) {
    const WCHAR* found = nullptr;
    for (;; ++s) {
        // As in wcschr, the match comes before the end test, so a search for 0 finds the
        // terminator.
        if (*s == c) found = s;
        if (!*s) return found;
    }
}
const WCHAR* wcsstr(const WCHAR* hay, const WCHAR* needle) {
    std::u16string_view h(hay), n(needle);
    // An empty needle is found at position 0, so hay itself is returned.
    size_t at = h.find(n);
    return at == std::u16string_view::npos ? nullptr : hay + at;
}

int wcscpy_s(WCHAR* dest, size_t count, const WCHAR* src) {
    if (!dest || !src || count == 0) invalid_parameter("wcscpy_s");
    size_t n = wlen(src);
    // n leaves out the terminator, so equality is already too long: a count of 4 holds 3
    // characters. The destination is emptied first because the handler does not return.
    if (n >= count) {
        dest[0] = 0;
        invalid_parameter("wcscpy_s");
    }
    std::memcpy(dest, src, (n + 1) * sizeof(WCHAR));
    return 0;
}

int wcsncpy_s(WCHAR* dest, size_t count, const WCHAR* src, size_t max) {
    if (!dest || !src || count == 0) invalid_parameter("wcsncpy_s");
    // With an explicit max the source may lack a terminator, since the scan stops at max.
    // _TRUNCATE lifts that bound and so needs a terminated source.
    size_t n = wcsnlen(src, max == _TRUNCATE ? SIZE_MAX : max);
    if (n >= count) {
        // _TRUNCATE turns an overlong source into a cut: "hello" with a count of 4 leaves "hel"
        // and returns 80. Other limits stop the program.
        if (max == _TRUNCATE) {
            std::memcpy(dest, src, (count - 1) * sizeof(WCHAR));
            dest[count - 1] = 0;
            return 80;  // STRUNCATE
        }
        dest[0] = 0;
        invalid_parameter("wcsncpy_s");
    }
    std::memcpy(dest, src, n * sizeof(WCHAR));
    // The scan may have ended at max, not at a terminator, so one is written here; copying n + 1
    // units could bring a source character instead.
    dest[n] = 0;
    return 0;
}

int wcscat_s(WCHAR* dest, size_t count, const WCHAR* src) {
    if (!dest || !src || count == 0) invalid_parameter("wcscat_s");
    size_t have = wcsnlen(dest, count);
    size_t n = wlen(src);
    // have == count means dest has no terminator within its size, so there is no end to append at.
    // Otherwise the sum must stay below count: with a count of 8 and 5 present, 2 more fit and 3
    // do not.
    if (have == count || have + n >= count) {
        dest[0] = 0;
        invalid_parameter("wcscat_s");
    }
    std::memcpy(dest + have, src, (n + 1) * sizeof(WCHAR));
    return 0;
}

int strcpy_s(char* dest, size_t count, const char* src) {
    if (!dest || !src || count == 0) invalid_parameter("strcpy_s");
    size_t n = std::strlen(src);
    if (n >= count) {
        dest[0] = 0;
        invalid_parameter("strcpy_s");
    }
    std::memcpy(dest, src, n + 1);
    return 0;
}

int strncpy_s(char* dest, size_t count, const char* src, size_t max) {
    if (!dest || !src || count == 0) invalid_parameter("strncpy_s");
    size_t n = strnlen(src, max == _TRUNCATE ? SIZE_MAX : max);
    if (n >= count) {
        if (max == _TRUNCATE) {
            // count - 1 cannot wrap, because a count of 0 was refused on entry.
            std::memcpy(dest, src, count - 1);
            dest[count - 1] = 0;
            return 80;
        }
        dest[0] = 0;
        invalid_parameter("strncpy_s");
    }
    std::memcpy(dest, src, n);
    dest[n] = 0;
    return 0;
}

int strcat_s(char* dest, size_t count, const char* src) {
    if (!dest || !src || count == 0) invalid_parameter("strcat_s");
    size_t have = strnlen(dest, count);
    size_t n = std::strlen(src);
    // strnlen yields count when dest is unterminated, and that is rejected before anything is
    // appended.
    if (have == count || have + n >= count) {
        dest[0] = 0;
        invalid_parameter("strcat_s");
    }
    std::memcpy(dest + have, src, n + 1);
    return 0;
}

int swprintf_s(WCHAR* buffer, size_t size, const WCHAR* format, ...) {
    if (!buffer || !format || size == 0) invalid_parameter("swprintf_s");
    va_list ap;
    va_start(ap, format);
    std::u16string text = format_wide(format, ap);
    va_end(ap);
    // The text is complete before buffer is written, so an argument may even point into buffer.
    // Equality fails because the terminator needs a place too.
    if (text.size() >= size) {
        buffer[0] = 0;
        invalid_parameter("swprintf_s");
    }
    std::memcpy(buffer, text.data(), text.size() * sizeof(WCHAR));
    buffer[text.size()] = 0;
    return static_cast<int>(text.size());
}

int _snwprintf_s(WCHAR* buffer, size_t size, size_t count, const WCHAR* format, ...) {
    if (!buffer || !format || size == 0) invalid_parameter("_snwprintf_s");
    va_list ap;
    va_start(ap, format);
    std::u16string text = format_wide(format, ap);
    va_end(ap);
    // The most characters that may be stored, with one place kept for the terminator. _TRUNCATE is
    // a marker and not a length, so it is tested before count is compared.
    size_t limit = count == _TRUNCATE ? size - 1 : std::min(count, size - 1);
    if (text.size() > limit) {
        // With size 8 and count 3, "hello" is stored as "hel" and -1 is returned. With size 4 and
        // count 10 neither branch applies, and the call ends in the handler.
        if (count != _TRUNCATE && count < size) {
            // count characters fit: written without error, as the CRT does.
            std::memcpy(buffer, text.data(), count * sizeof(WCHAR));
            buffer[count] = 0;
            return -1;
        }
        if (count == _TRUNCATE) {
            std::memcpy(buffer, text.data(), limit * sizeof(WCHAR));
            buffer[limit] = 0;
            return -1;
        }
        buffer[0] = 0;
        invalid_parameter("_snwprintf_s");
    }
    std::memcpy(buffer, text.data(), text.size() * sizeof(WCHAR));
    buffer[text.size()] = 0;
    return static_cast<int>(text.size());
}

int sprintf_s(char* buffer, size_t size, const char* format, ...) {
    if (!buffer || !format || size == 0) invalid_parameter("sprintf_s");
    va_list ap;
    va_start(ap, format);
    int n = std::vsnprintf(buffer, size, format, ap);
    va_end(ap);
    // vsnprintf returns the length of the full text, not of what it stored, so "abcd" with size 4
    // returns 4 and is caught here.
    if (n < 0 || static_cast<size_t>(n) >= size) {
        buffer[0] = 0;
        invalid_parameter("sprintf_s");
    }
    return n;
}

int _snprintf_s(char* buffer, size_t size, size_t count, const char* format, ...) {
    if (!buffer || !format || size == 0) invalid_parameter("_snprintf_s");
    va_list ap;
    va_start(ap, format);
    std::string text(4096, '\0');
    int n = std::vsnprintf(text.data(), text.size(), format, ap);
    va_end(ap);
    if (n < 0) {
        buffer[0] = 0;
        return -1;
    }
    // n equal to the size is a cut as well, as the terminator needs a byte. The first pass used up
    // ap, so it must be started again before the second.
    if (static_cast<size_t>(n) >= text.size()) {
        va_start(ap, format);
        text.resize(static_cast<size_t>(n) + 1);
        std::vsnprintf(text.data(), text.size(), format, ap);
        va_end(ap);
    }
    // Drops the spare bytes so that text.size() is the formatted length in the limit test.
    text.resize(static_cast<size_t>(n));
    size_t limit = count == _TRUNCATE ? size - 1 : std::min(count, size - 1);
    if (text.size() > limit) {
        // One branch serves both cases, since limit is size - 1 for _TRUNCATE and count when count
        // is below size. Only an overlong text with count at or above size reaches the handler.
        if (count == _TRUNCATE || count < size) {
            std::memcpy(buffer, text.data(), limit);
            buffer[limit] = 0;
            return -1;
        }
        buffer[0] = 0;
        invalid_parameter("_snprintf_s");
    }
    // The + 1 copies the terminator that std::string keeps after its data; limit has left room for
    // it.
    std::memcpy(buffer, text.data(), text.size() + 1);
    return n;
}
