// Formatted printing: the system's own formatter, its front ends, the
// compiled-format path, a bounded wrapper over the C library's vsnprintf and
// the character-class tests.
//
// One decoder cuts a format into pieces (VORN_FMT_PIECE) and one runner lays
// each piece out; VORN_Vsnprintf decodes and runs directive by directive,
// VORN_FormatCompile keeps the pieces for VORN_FormatRunV. Both paths thus
// print the same bytes for the same format.
#include "sprintf_utl.h"

#include <array>
#include <limits.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>
#include <string_view>

#include "err_utl.h"
#include "mem_utl.h"

static constexpr char kModule[] = "sprintf_utl";

namespace {

// Kinds index kFetch and kRunners directly, so these values and those tables' entries must stay in
// the same order. kKindLimit is the table size, and any kind at or above it is skipped.
enum : uint8_t {
    kKindText = 0,
    kKindStarWidth = 1,
    kKindStarPrecision = 2,
    kKindChar = 3,
    kKindString = 4,
    kKindPointer = 5,
    kKindPercent = 6,
    kKindInvalid = 7,
    kKindLongLong = 8,
    kKindULong = 9,
    kKindLong = 10,
    kKindUChar = 11,
    kKindSChar = 12,
    kKindUShort = 13,
    kKindShort = 14,
    kKindUInt = 15,
    kKindInt = 16,
    kKindCount = 17,
    kKindSize = 18,
    kKindPtrDiff = 19,
    kKindLimit = 20,
};

// The len_letter of a directive with no length letter. kIntegerKinds and kCountStores match it
// like a letter.
constexpr uint8_t kNoLength = 255;
// Width and precision are 16-bit; larger requests are held at this bound.
constexpr int kFieldMax = 32767;
// The size used by the front ends that take no buffer size, so up to 0x7ffffffe characters are
// stored before the NUL.
constexpr uint64_t kUnbounded = 0x7fffffff;

// The character sink: counts every character produced, stores those that
// fit before the closing NUL.
struct VornOut {
    char* buf;
    // Leaving one byte free is what lets _vorn_finish always place the NUL inside the buffer.
    uint64_t limit;   // size - 1
    // Characters produced so far, including those that did not fit. It becomes the return value
    // and is what %n stores.
    uint64_t count;
};

// What '*' pieces read ahead of their conversion.
struct VornRun {
    VornOut out;
    // Set by a '*' width piece and used only by the next non-star piece.
    int star_width;       // -1 when none
    // True when the '*' width argument was negative, which left-justifies like '-'.
    bool star_left;
    int star_precision;   // -1 when none
};

// A piece's layout after the '*' arguments were applied.
struct VornField {
    uint8_t flags;
    uint8_t base;
    int width;        // negative: none
    int precision;    // negative: none
};

struct VornInt {
    // Holds the absolute value, so the most negative 64-bit value fits.
    uint64_t magnitude;
    bool negative;
};

// A small text built before it is written like a string.
struct VornBuf {
    std::array<char, 64> text;
    // Characters kept, never above 64; add drops the rest.
    size_t len = 0;

    void add(char c)
    {
        if (len < text.size()) {
            text[len++] = c;
        }
    }
};

using VornPieces = std::array<VORN_FMT_PIECE, 3>;
using RunFn = void (*)(VornRun*, const VORN_FMT_PIECE&, const VornField&, va_list*);
using FetchFn = VornInt (*)(va_list*, bool is_signed);
using FormFn = void (*)(const uint8_t* bytes, int arg, VornBuf* out);
using StoreFn = void (*)(void* where, uint64_t count);

struct FlagRow { char c; uint8_t bit; };
struct ConversionRow { char c; uint8_t kind; uint8_t base; uint8_t flags; };
struct IntegerKindRow { uint8_t letter; uint8_t unsigned_kind; uint8_t signed_kind; };
struct PointerForm { std::string_view name; FormFn fn; int arg; };
struct CountRow { uint8_t letter; StoreFn store; };

}  // namespace

// ---------------------------------------------------------------------------
// Characters

static bool _vorn_is_digit(char c) { return c >= '0' && c <= '9'; }

static bool _vorn_is_alpha(char c)
{
    // Setting bit 0x20 folds ASCII capitals onto lower case and leaves lower case as is.
    // Characters that are not letters still land outside 'a' to 'z'.
    char lower = (char)(c | 0x20);
    return lower >= 'a' && lower <= 'z';
}

static bool _vorn_is_alnum(char c) { return _vorn_is_digit(c) || _vorn_is_alpha(c); }

// ---------------------------------------------------------------------------
// Output

static void _vorn_put(VornOut* out, char c)
{
    // Stores only while room is left, but always counts, so the result is the untruncated length,
    // as with snprintf.
    if (out->count < out->limit) {
        out->buf[out->count] = c;
    }
    out->count++;
}

static void _vorn_put_n(VornOut* out, const char* text, size_t n)
{
    if (n == 0) {
        return;
    }
    // Copies what fits and counts all n: with limit 10, count 8 and n 5, two characters are stored
    // and count becomes 13.
    if (out->count < out->limit) {
        uint64_t room = out->limit - out->count;
        memcpy(out->buf + out->count, text, n < room ? n : (size_t)room);
    }
    out->count += n;
}

static void _vorn_fill(VornOut* out, char c, int n)
{
    for (int i = 0; i < n; i++) {
        _vorn_put(out, c);
    }
}

static int _vorn_finish(VornOut* out)
{
    // limit is size - 1, so the NUL lands inside the buffer even when the output was cut.
    out->buf[out->count < out->limit ? out->count : out->limit] = '\0';
    // The count is 64-bit, so results beyond INT32_MAX are reported as INT32_MAX.
    return out->count > INT32_MAX ? INT32_MAX : (int)out->count;
}

// Writes text padded with blanks to the field's width.
static void _vorn_text(VornOut* out, const char* text, size_t n, const VornField& f)
{
    // Compares in 64 bits because n may exceed an int.
    int pad = f.width > (int64_t)n ? f.width - (int)n : 0;
    if (!(f.flags & VORN_FMT_F_LEFT)) {
        _vorn_fill(out, ' ', pad);
    }
    _vorn_put_n(out, text, n);
    if (f.flags & VORN_FMT_F_LEFT) {
        _vorn_fill(out, ' ', pad);
    }
}

// ---------------------------------------------------------------------------
// Integers

static constexpr char kUpperDigits[] = "0123456789ABCDEF";
static constexpr char kLowerDigits[] = "0123456789abcdef";

// Digits of value, most significant first, in the tail of buf; returns the
// count. Zero has the one digit "0".
static int _vorn_digits(uint64_t value, int base, bool lower, std::array<char, 24>* buf)
{
    // VORN_FMT_F_SMALL picks lower-case digits (%x) over capitals (%X).
    const char* set = lower ? kLowerDigits : kUpperDigits;
    int n = 0;
    // 255 in base 16 stores 'f','f' in the last two slots and returns 2. The 24 slots hold the 22
    // octal digits of the largest 64-bit value.
    do {
        (*buf)[buf->size() - 1 - n] = set[value % (unsigned)base];
        value /= (unsigned)base;
        n++;
    } while (value != 0);
    return n;
}

static char _vorn_sign(const VornInt& v, uint8_t flags)
{
    // Only d and i set VORN_FMT_F_SIGN, so unsigned conversions never get '+' or ' '.
    if (!(flags & VORN_FMT_F_SIGN)) {
        return 0;
    }
    if (v.negative) {
        return '-';
    }
    if (flags & VORN_FMT_F_PLUS) {
        return '+';
    }
    return (flags & VORN_FMT_F_SPACE) ? ' ' : 0;
}

static std::string_view _vorn_prefix(uint8_t flags, int base)
{
    // '#' adds the prefix whatever the value, zero included.
    if (!(flags & VORN_FMT_F_SPECIAL)) {
        return {};
    }
    if (base == 8) {
        return "0";
    }
    if (base == 16) {
        return (flags & VORN_FMT_F_SMALL) ? "0x" : "0X";
    }
    return {};
}

// [blanks][sign][prefix][zeros][digits][blanks]: the precision sets the
// least digit count, the '0' flag fills the width with zeros.
static void _vorn_number(VornOut* out, const VornInt& v, const VornField& f)
{
    std::array<char, 24> digits;
    int base = f.base == 8 || f.base == 16 ? f.base : 10;
    int nd = _vorn_digits(v.magnitude, base, f.flags & VORN_FMT_F_SMALL, &digits);
    char sign = _vorn_sign(v, f.flags);
    std::string_view prefix = _vorn_prefix(f.flags, base);
    bool left = f.flags & VORN_FMT_F_LEFT;

    // The precision is the least digit count: %.4d of 7 gives body 4 and zeros 3, printing "0007".
    int body = f.precision > nd ? f.precision : nd;
    int len = (sign ? 1 : 0) + (int)prefix.size() + body;
    int zeros = body - nd;
    int pad = f.width > len ? f.width - len : 0;
    // The '0' flag turns the padding into zeros after the sign and prefix: %06d of -42 gives len 3
    // and pad 3, which become 3 zeros, printing "-00042". A precision does not switch this off.
    if (!left && (f.flags & VORN_FMT_F_ZEROPAD)) {
        zeros += pad;
        pad = 0;
    }
    if (!left) {
        _vorn_fill(out, ' ', pad);
    }
    if (sign) {
        _vorn_put(out, sign);
    }
    _vorn_put_n(out, prefix.data(), prefix.size());
    _vorn_fill(out, '0', zeros);
    _vorn_put_n(out, digits.data() + digits.size() - nd, (size_t)nd);
    if (left) {
        _vorn_fill(out, ' ', pad);
    }
}

static VornInt _vorn_from_signed(int64_t v)
{
    // Negate in unsigned arithmetic: LLONG_MIN has no positive twin.
    return v < 0 ? VornInt{0 - (uint64_t)v, true} : VornInt{(uint64_t)v, false};
}

static VornInt _vorn_from_64(uint64_t v, bool is_signed)
{
    return is_signed ? _vorn_from_signed((int64_t)v) : VornInt{v, false};
}

// How each integer kind takes its argument, by kind.
static constexpr std::array<FetchFn, kKindLimit> kFetch = {
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    // long long
    [](va_list* ap, bool s) { return _vorn_from_64((uint64_t)va_arg(*ap, long long), s); },
    // unsigned long
    [](va_list* ap, bool) { return VornInt{(uint64_t)va_arg(*ap, unsigned long), false}; },
    // long
    [](va_list* ap, bool) { return _vorn_from_signed(va_arg(*ap, long)); },
    // unsigned char
    [](va_list* ap, bool) { return VornInt{(unsigned char)va_arg(*ap, unsigned int), false}; },
    // signed char
    [](va_list* ap, bool) { return _vorn_from_signed((signed char)va_arg(*ap, int)); },
    // unsigned short
    [](va_list* ap, bool) { return VornInt{(unsigned short)va_arg(*ap, unsigned int), false}; },
    // short
    [](va_list* ap, bool) { return _vorn_from_signed((short)va_arg(*ap, int)); },
    // unsigned int
    [](va_list* ap, bool) { return VornInt{va_arg(*ap, unsigned int), false}; },
    // int
    [](va_list* ap, bool) { return _vorn_from_signed(va_arg(*ap, int)); },
    nullptr,
    // size
    [](va_list* ap, bool s) { return _vorn_from_64(va_arg(*ap, size_t), s); },
    // pointer difference
    [](va_list* ap, bool s) { return _vorn_from_64((uint64_t)va_arg(*ap, ptrdiff_t), s); },
};

// ---------------------------------------------------------------------------
// Address forms of %p

static void _vorn_hex2(VornBuf* out, uint8_t byte)
{
    out->add(kLowerDigits[byte >> 4]);
    out->add(kLowerDigits[byte & 15]);
}

static void _vorn_hex_group(VornBuf* out, unsigned group, bool full)
{
    // With full, all four digits print. Otherwise leading zeros are dropped but the last digit
    // always prints, so 0 gives "0" and 0x00a0 gives "a0".
    bool started = full;
    for (int shift = 12; shift >= 0; shift -= 4) {
        unsigned d = (group >> shift) & 15;
        started = started || d != 0 || shift == 0;
        if (started) {
            out->add(kLowerDigits[d]);
        }
    }
}

static void _vorn_decimal_byte(VornBuf* out, uint8_t byte, bool three_digits)
{
    // three_digits pads with zeros, so 7 prints "007"; otherwise it prints "7".
    if (three_digits || byte >= 100) {
        out->add((char)('0' + byte / 100));
    }
    if (three_digits || byte >= 10) {
        out->add((char)('0' + byte / 10 % 10));
    }
    out->add((char)('0' + byte % 10));
}

// MAC address; arg is the separator, 0 for none.
static void _vorn_form_mac(const uint8_t* bytes, int arg, VornBuf* out)
{
    for (int i = 0; i < 6; i++) {
        if (i > 0 && arg) {
            out->add((char)arg);
        }
        _vorn_hex2(out, bytes[i]);
    }
}

constexpr int kV4Reverse = 1;
constexpr int kV4ThreeDigits = 2;

static void _vorn_form_ipv4(const uint8_t* bytes, int arg, VornBuf* out)
{
    for (int i = 0; i < 4; i++) {
        if (i > 0) {
            out->add('.');
        }
        // kV4Reverse reads the bytes last to first, and kV4ThreeDigits pads each one to three
        // digits.
        _vorn_decimal_byte(out, bytes[(arg & kV4Reverse) ? 3 - i : i], arg & kV4ThreeDigits);
    }
}

// Group i is the big-endian 16-bit value at bytes 2i and 2i+1.
static unsigned _vorn_group(const uint8_t* bytes, int i) { return MEM_GetBe16(bytes + 2 * i); }

static void _vorn_form_ipv6(const uint8_t* bytes, int, VornBuf* out)
{
    for (int i = 0; i < 8; i++) {
        if (i > 0) {
            out->add(':');
        }
        // Full form: eight groups of four hex digits, with no compression.
        _vorn_hex_group(out, _vorn_group(bytes, i), true);
    }
}

static void _vorn_form_ipv6_hex(const uint8_t* bytes, int, VornBuf* out)
{
    // 32 hex digits with no separators.
    for (int i = 0; i < 16; i++) {
        _vorn_hex2(out, bytes[i]);
    }
}

// Addresses whose last 32 bits are printed as dotted decimal: IPv4-mapped
// (::ffff:a.b.c.d) and the ISATAP interface ids (00 00 5e fe, 02 00 5e fe).
static bool _vorn_ipv6_ends_in_ipv4(const uint8_t* b)
{
    static constexpr uint8_t kZero8[8] = {0};
    static constexpr uint8_t kMapped[4] = {0, 0, 0xff, 0xff};
    static constexpr uint8_t kIsatap[4] = {0, 0, 0x5e, 0xfe};
    static constexpr uint8_t kIsatapGlobal[4] = {2, 0, 0x5e, 0xfe};
    if (memcmp(b, kZero8, 8) == 0 && memcmp(b + 8, kMapped, 4) == 0) {
        return true;
    }
    // The ISATAP test looks only at bytes 8 to 11; the first eight bytes may hold anything.
    return memcmp(b + 8, kIsatap, 4) == 0 || memcmp(b + 8, kIsatapGlobal, 4) == 0;
}

// The longest run of zero groups among the first n (the first of equal
// runs); runs of one group do not count. Returns the run's length.
static int _vorn_zero_run(const uint8_t* bytes, int n, int* start)
{
    // Example: groups 1,0,0,2,0,0,0,3 hold runs of 2 at 1 and 3 at 4, so the result is 3 with
    // start 4. A lone zero may set start but returns 0. start is written only when a run is found,
    // so callers set it first.
    int best = 0;
    for (int i = 0; i < n;) {
        int j = i;
        while (j < n && _vorn_group(bytes, j) == 0) {
            j++;
        }
        if (j - i > best) {
            best = j - i;
            *start = i;
        }
        // Steps one group past a non-zero group, or jumps past the run.
        i = j == i ? i + 1 : j;
    }
    return best >= 2 ? best : 0;
}

static void _vorn_form_ipv6_compressed(const uint8_t* bytes, int, VornBuf* out)
{
    bool dotted = _vorn_ipv6_ends_in_ipv4(bytes);
    // For the dotted forms only the first six groups are written in hex; bytes 12 to 15 follow in
    // dotted decimal.
    int groups = dotted ? 6 : 8;
    int run_start = -1;
    int run = _vorn_zero_run(bytes, groups, &run_start);
    bool need_colon = false;
    for (int i = 0; i < groups; i++) {
        if (run && i == run_start) {
            out->add(':');
            out->add(':');
            i += run - 1;
            // After "::" the next group needs no colon of its own.
            need_colon = false;
            continue;
        }
        if (need_colon) {
            out->add(':');
        }
        _vorn_hex_group(out, _vorn_group(bytes, i), false);
        need_colon = true;
    }
    if (dotted) {
        if (need_colon) {
            out->add(':');
        }
        _vorn_form_ipv4(bytes + 12, 0, out);
    }
}

// The %p extensions, matched as prefixes of the letters and digits that
// follow the 'p'; a longer name comes before a shorter one it starts with.
// "K" has no form: it is the plain pointer, NULL included.
static constexpr std::array<PointerForm, 13> kPointerForms = {{
    {"MF", _vorn_form_mac, '-'},
    {"M", _vorn_form_mac, ':'},
    {"m", _vorn_form_mac, 0},
    {"I4h", _vorn_form_ipv4, kV4Reverse},
    {"I4l", _vorn_form_ipv4, kV4Reverse},
    {"I4", _vorn_form_ipv4, 0},
    {"i4h", _vorn_form_ipv4, kV4Reverse | kV4ThreeDigits},
    {"i4l", _vorn_form_ipv4, kV4Reverse | kV4ThreeDigits},
    {"i4", _vorn_form_ipv4, kV4ThreeDigits},
    {"I6c", _vorn_form_ipv6_compressed, 0},
    {"I6", _vorn_form_ipv6, 0},
    {"i6", _vorn_form_ipv6_hex, 0},
    {"K", nullptr, 0},
}};

static const PointerForm* _vorn_find_form(std::string_view word)
{
    for (const auto& form : kPointerForms) {
        // The first prefix match wins, so table order decides: "MF..." matches "MF" before "M",
        // and "I4x" matches "I4" with the "x" ignored.
        if (word.substr(0, form.name.size()) == form.name) {
            return &form;
        }
    }
    return nullptr;
}

// The letters and digits after the 'p' of a pointer piece.
static std::string_view _vorn_pointer_word(const VORN_FMT_PIECE& piece)
{
    if (piece.length <= 0) {
        return {};
    }
    // No flag, width, precision or length character is 'p', so the first 'p' in the piece is the
    // conversion itself.
    const char* p = (const char*)memchr(piece.text, 'p', (size_t)piece.length);
    if (!p) {
        return {};
    }
    p++;
    return std::string_view(p, (size_t)(piece.text + piece.length - p));
}

// ---------------------------------------------------------------------------
// Running pieces

static void _vorn_run_text(VornRun* run, const VORN_FMT_PIECE& piece, const VornField&, va_list*)
{
    if (piece.length > 0) {
        _vorn_put_n(&run->out, piece.text, (size_t)piece.length);
    }
}

static int _vorn_clamp_field(int64_t v)
{
    // Only the upper bound is held; the callers pass values that are already non-negative.
    return v > kFieldMax ? kFieldMax : (int)v;
}

static void _vorn_run_star_width(VornRun* run, const VORN_FMT_PIECE&, const VornField&, va_list* ap)
{
    // Read as an int and widened before negating, so INT_MIN has a positive value. A negative
    // width means '-', as in C.
    int64_t w = va_arg(*ap, int);
    run->star_left = w < 0;
    run->star_width = _vorn_clamp_field(w < 0 ? -w : w);
}

static void _vorn_run_star_precision(VornRun* run, const VORN_FMT_PIECE&, const VornField&,
                                     va_list* ap)
{
    int p = va_arg(*ap, int);
    // A negative precision is held as 0 rather than as none.
    run->star_precision = p < 0 ? 0 : _vorn_clamp_field(p);
}

static void _vorn_run_char(VornRun* run, const VORN_FMT_PIECE&, const VornField& f, va_list* ap)
{
    // The char argument arrives promoted to int.
    char c = (char)va_arg(*ap, int);
    _vorn_text(&run->out, &c, 1, f);
}

static void _vorn_run_string(VornRun* run, const VORN_FMT_PIECE&, const VornField& f, va_list* ap)
{
    const char* s = va_arg(*ap, const char*);
    if (!s) {
        s = "(null)";
    }
    // strnlen stops at the precision, so %.3s reads at most three bytes and the string need not be
    // NUL-terminated there.
    size_t n = strnlen(s, f.precision < 0 ? (size_t)-1 : (size_t)f.precision);
    _vorn_text(&run->out, s, n, f);
}

static void _vorn_run_percent(VornRun* run, const VORN_FMT_PIECE&, const VornField&, va_list*)
{
    // Also runs for kKindInvalid: an unknown conversion prints '%', and its character is read as
    // text next, so "%q" prints "%q".
    _vorn_put(&run->out, '%');
}

static void _vorn_run_integer(VornRun* run, const VORN_FMT_PIECE& piece, const VornField& f,
                              va_list* ap)
{
    // The sign flag goes in as is_signed; only the fetchers for long long, size and pointer
    // difference use it.
    VornInt v = kFetch[piece.kind](ap, f.flags & VORN_FMT_F_SIGN);
    _vorn_number(&run->out, v, f);
}

// The plain pointer: hexadecimal, 16 digits with zeros unless a width is given.
static void _vorn_plain_pointer(VornOut* out, const void* ptr, VornField f)
{
    f.base = 16;
    // Clears the sign and forces lower-case hex. With no width, 0x1234 prints as
    // "0000000000001234", with no "0x" unless '#' is given.
    f.flags = (uint8_t)((f.flags | VORN_FMT_F_SMALL) & ~VORN_FMT_F_SIGN);
    if (f.width < 0) {
        f.width = 16;
        f.flags = (uint8_t)((f.flags | VORN_FMT_F_ZEROPAD) & ~VORN_FMT_F_LEFT);
    }
    _vorn_number(out, VornInt{(uint64_t)(uintptr_t)ptr, false}, f);
}

static void _vorn_run_pointer(VornRun* run, const VORN_FMT_PIECE& piece, const VornField& f,
                              va_list* ap)
{
    const void* ptr = va_arg(*ap, const void*);
    const PointerForm* form = _vorn_find_form(_vorn_pointer_word(piece));
    // A null pointer prints "(null)" for every form but "K"; with "K", a null goes on to print
    // zeros as a plain pointer.
    if (!ptr && !(form && !form->fn)) {
        VornField null_field = f;
        if (null_field.width < 0) {
            // With no width the text is right-aligned in 16 columns: 10 blanks, then "(null)".
            null_field.width = 16;
        }
        static constexpr char kNull[] = "(null)";
        size_t n = strnlen(kNull, f.precision < 0 ? sizeof(kNull) : (size_t)f.precision);
        _vorn_text(&run->out, kNull, n, null_field);
        return;
    }
    // No matching form, or "K", means the plain hexadecimal pointer.
    if (!form || !form->fn) {
        _vorn_plain_pointer(&run->out, ptr, f);
        return;
    }
    VornBuf text;
    // The form reads its bytes through the pointer: 6 for MAC, 4 for IPv4, 16 for IPv6.
    form->fn((const uint8_t*)ptr, form->arg, &text);
    // A precision trims the formed text.
    size_t n = f.precision >= 0 && (size_t)f.precision < text.len ? (size_t)f.precision : text.len;
    _vorn_text(&run->out, text.text.data(), n, f);
}

// %n stores the count at the width of its length letter: hh 8 bits, h 16,
// none 32, the others 64.
static constexpr std::array<CountRow, 8> kCountStores = {{
    {kNoLength, [](void* p, uint64_t n) { *(int*)p = n > INT_MAX ? INT_MAX : (int)n; }},
    {'H', [](void* p, uint64_t n) { *(signed char*)p = (signed char)n; }},
    {'h', [](void* p, uint64_t n) { *(short*)p = (short)n; }},
    {'l', [](void* p, uint64_t n) { *(long long*)p = (long long)n; }},
    {'L', [](void* p, uint64_t n) { *(long long*)p = (long long)n; }},
    {'z', [](void* p, uint64_t n) { *(long long*)p = (long long)n; }},
    {'Z', [](void* p, uint64_t n) { *(long long*)p = (long long)n; }},
    {'t', [](void* p, uint64_t n) { *(long long*)p = (long long)n; }},
}};

static void _vorn_run_count(VornRun* run, const VORN_FMT_PIECE& piece, const VornField&,
                            va_list* ap)
{
    // The argument is consumed either way. The store takes out.count, which includes characters
    // that did not fit.
    void* where = va_arg(*ap, void*);
    for (const auto& row : kCountStores) {
        // Every length letter the decoder produces has a row, kNoLength included.
        if (row.letter == piece.len_letter) {
            row.store(where, run->out.count);
            return;
        }
    }
}

// One runner per kind, in the order of the kind enum above.
static constexpr std::array<RunFn, kKindLimit> kRunners = {
    _vorn_run_text,         // text
    _vorn_run_star_width,   // '*' width
    _vorn_run_star_precision,
    _vorn_run_char,
    _vorn_run_string,
    _vorn_run_pointer,
    _vorn_run_percent,      // "%%"
    _vorn_run_percent,      // a conversion outside the list
    _vorn_run_integer,      // long long
    _vorn_run_integer,      // unsigned long
    _vorn_run_integer,      // long
    _vorn_run_integer,      // unsigned char
    _vorn_run_integer,      // signed char
    _vorn_run_integer,      // unsigned short
    _vorn_run_integer,      // short
    _vorn_run_integer,      // unsigned int
    _vorn_run_integer,      // int
    _vorn_run_count,        // %n
    _vorn_run_integer,      // size
    _vorn_run_integer,      // pointer difference
};

static VornField _vorn_field(const VornRun& run, const VORN_FMT_PIECE& piece)
{
    // Star values override the piece's own width and precision.
    VornField f = {piece.flags, piece.base, piece.width, piece.precision};
    if (run.star_width >= 0) {
        f.width = run.star_width;
        if (run.star_left) {
            f.flags |= VORN_FMT_F_LEFT;
        }
    }
    if (run.star_precision >= 0) {
        f.precision = run.star_precision;
    }
    // '-' wins over '0' here as well, because a negative '*' width can set '-' after decoding.
    if (f.flags & VORN_FMT_F_LEFT) {
        f.flags &= (uint8_t)~VORN_FMT_F_ZEROPAD;
    }
    return f;
}

static void _vorn_run_piece(VornRun* run, const VORN_FMT_PIECE& piece, va_list* ap)
{
    // An out-of-range kind prints nothing and consumes no argument.
    if (piece.kind >= kKindLimit) {
        return;
    }
    VornField f = _vorn_field(*run, piece);
    kRunners[piece.kind](run, piece, f, ap);
    // Star pieces keep their values for the piece after them, and every other piece clears them,
    // so a '*' value applies to exactly one conversion.
    if (piece.kind != kKindStarWidth && piece.kind != kKindStarPrecision) {
        run->star_width = -1;
        run->star_left = false;
        run->star_precision = -1;
    }
}

static VornRun _vorn_run_init(char* buffer, uint64_t size)
{
    // size - 1 would wrap for a size of 0, so both callers return early on 0.
    return VornRun{{buffer, size - 1, 0}, -1, false, -1};
}

// ---------------------------------------------------------------------------
// Decoding

static constexpr std::array<FlagRow, 5> kFlags = {{
    {'-', VORN_FMT_F_LEFT},
    {'+', VORN_FMT_F_PLUS},
    {' ', VORN_FMT_F_SPACE},
    {'#', VORN_FMT_F_SPECIAL},
    {'0', VORN_FMT_F_ZEROPAD},
}};

// Integer conversions carry kKindInt; their length letter picks the kind.
static constexpr std::array<ConversionRow, 11> kConversions = {{
    {'d', kKindInt, 10, VORN_FMT_F_SIGN},
    {'i', kKindInt, 10, VORN_FMT_F_SIGN},
    {'u', kKindInt, 10, 0},
    {'o', kKindInt, 8, 0},
    {'x', kKindInt, 16, VORN_FMT_F_SMALL},
    {'X', kKindInt, 16, 0},
    {'c', kKindChar, 10, 0},
    {'s', kKindString, 10, 0},
    {'p', kKindPointer, 16, VORN_FMT_F_SMALL},
    {'n', kKindCount, 10, 0},
    {'%', kKindPercent, 10, 0},
}};

// 'H' stands for "hh" and 'L' for "ll", as set by _vorn_parse_length. z, Z and t use one kind for
// both signs, and its fetcher reads is_signed.
static constexpr std::array<IntegerKindRow, 8> kIntegerKinds = {{
    {kNoLength, kKindUInt, kKindInt},
    {'H', kKindUChar, kKindSChar},
    {'h', kKindUShort, kKindShort},
    {'l', kKindULong, kKindLong},
    {'L', kKindLongLong, kKindLongLong},
    {'z', kKindSize, kKindSize},
    {'Z', kKindSize, kKindSize},
    {'t', kKindPtrDiff, kKindPtrDiff},
}};

static const char* _vorn_parse_flags(const char* s, uint8_t* flags)
{
    // Flags may repeat and come in any order; each one sets its bit.
    for (;; s++) {
        const FlagRow* hit = nullptr;
        for (const auto& row : kFlags) {
            hit = row.c == *s ? &row : hit;
        }
        if (!hit) {
            return s;
        }
        *flags |= hit->bit;
    }
}

// Decimal digits, held at kFieldMax.
static const char* _vorn_parse_number(const char* s, int16_t* out)
{
    int v = 0;
    for (; _vorn_is_digit(*s); s++) {
        // Held at kFieldMax at each step, so a long digit string neither overflows nor exceeds the
        // 16-bit field.
        v = _vorn_clamp_field(v * 10 + (*s - '0'));
    }
    *out = (int16_t)v;
    return s;
}

static const char* _vorn_parse_length(const char* s, uint8_t* letter)
{
    // "hh" and "ll" are folded into the single letters 'H' and 'L'.
    if ((s[0] == 'h' || s[0] == 'l') && s[1] == s[0]) {
        *letter = s[0] == 'h' ? 'H' : 'L';
        return s + 2;
    }
    // Other letters are left for the conversion; 'j', for example, makes the directive unknown.
    if (std::string_view("hlzZt").find(*s) != std::string_view::npos) {
        *letter = (uint8_t)*s;
        return s + 1;
    }
    return s;
}

static const ConversionRow* _vorn_find_conversion(char c)
{
    for (const auto& row : kConversions) {
        if (row.c == c) {
            return &row;
        }
    }
    return nullptr;
}

static uint8_t _vorn_integer_kind(uint8_t letter, bool is_signed)
{
    for (const auto& row : kIntegerKinds) {
        if (row.letter == letter) {
            return is_signed ? row.signed_kind : row.unsigned_kind;
        }
    }
    // Letters without a row fall back to the int kinds.
    return is_signed ? kKindInt : kKindUInt;
}

static VORN_FMT_PIECE _vorn_piece(uint8_t kind, const char* from, const char* to)
{
    VORN_FMT_PIECE p = {};
    p.kind = kind;
    p.base = 10;
    p.len_letter = kNoLength;
    // -1 marks width and precision as unset.
    p.width = -1;
    p.precision = -1;
    p.text = from;
    p.length = (int32_t)(to - from);
    return p;
}

// Sets the conversion piece's kind and end; an unknown conversion ends
// before its character, which is then read as text.
static const char* _vorn_parse_conversion(const char* s, VORN_FMT_PIECE* d)
{
    const ConversionRow* row = _vorn_find_conversion(*s);
    // '\0' has no row either, so a '%' at the end prints as '%' and decoding then stops.
    if (!row || *s == '\0') {
        d->kind = kKindInvalid;
        return s;
    }
    d->base = row->base;
    d->flags |= row->flags;
    d->kind = row->kind == kKindInt
        ? _vorn_integer_kind(d->len_letter, row->flags & VORN_FMT_F_SIGN) : row->kind;
    s++;
    if (d->kind == kKindPointer) {
        // A pointer conversion swallows the letters and digits that follow as the form name, so
        // alphanumeric text right after %p is consumed, not printed.
        while (_vorn_is_alnum(*s)) {
            s++;
        }
    }
    return s;
}

// One directive: its '*' pieces, then the conversion piece. Every piece
// carries the directive's flags, length letter and base.
static int _vorn_decode_directive(const char* s, VornPieces* out)
{
    // Worked example: "%-*.*d" gives three pieces, "%-*" (star width), ".*" (star precision) and
    // "d" (the conversion). Their lengths add up to the whole directive, and three is the most one
    // directive makes, hence the size of VornPieces.
    VORN_FMT_PIECE d = _vorn_piece(kKindInvalid, s, s);
    int n = 0;
    const char* start = s;
    const char* p = _vorn_parse_flags(s + 1, &d.flags);
    if (*p == '*') {
        p++;
        (*out)[n++] = _vorn_piece(kKindStarWidth, start, p);
        start = p;
    } else {
        // Width digits are read only when no '*' width was given.
        p = _vorn_is_digit(*p) ? _vorn_parse_number(p, &d.width) : p;
    }
    if (p[0] == '.' && p[1] == '*') {
        p += 2;
        (*out)[n++] = _vorn_piece(kKindStarPrecision, start, p);
        start = p;
    } else if (p[0] == '.') {
        // A '.' with no digits leaves the precision unset.
        p = _vorn_is_digit(p[1]) ? _vorn_parse_number(p + 1, &d.precision) : p + 1;
    }
    p = _vorn_parse_length(p, &d.len_letter);
    // '-' overrides '0'.
    if (d.flags & VORN_FMT_F_LEFT) {
        d.flags &= (uint8_t)~VORN_FMT_F_ZEROPAD;
    }
    p = _vorn_parse_conversion(p, &d);
    // The conversion piece starts after any star pieces, so the pieces never overlap.
    d.text = start;
    d.length = (int32_t)(p - start);
    for (int i = 0; i < n; i++) {
        (*out)[i].flags = d.flags;
        (*out)[i].base = d.base;
        (*out)[i].len_letter = d.len_letter;
    }
    (*out)[n++] = d;
    return n;
}

// The pieces that start at s: a run of text, or one directive. Returns
// their count, 0 at the end of the format.
static int _vorn_decode(const char* s, VornPieces* out)
{
    if (*s == '\0') {
        return 0;
    }
    if (*s == '%') {
        return _vorn_decode_directive(s, out);
    }
    // A text piece runs to the next '%' or to the end.
    const char* end = s + strcspn(s, "%");
    (*out)[0] = _vorn_piece(kKindText, s, end);
    return 1;
}

// Calls fn for every piece of the format, in order.
template <typename Fn>
static void _vorn_for_each_piece(const char* format, Fn&& fn)
{
    VornPieces pieces;
    const char* s = format;
    for (int n = _vorn_decode(s, &pieces); n > 0; n = _vorn_decode(s, &pieces)) {
        for (int i = 0; i < n; i++) {
            fn(pieces[i]);
            // Advancing by piece lengths relies on the pieces of a directive covering it end to
            // end, with no gap.
            s += pieces[i].length;
        }
    }
}

// ---------------------------------------------------------------------------
// Formatter and front ends

int VORN_Vsnprintf(char* buffer, uint64_t size, const char* format, va_list args)
{
    // A size of 0 writes nothing, reads no argument and returns 0 rather than the full length.
    if (size == 0) {
        return 0;
    }
    VornRun run = _vorn_run_init(buffer, size);
    va_list ap;
    // Working on a copy leaves the caller's args where they were.
    va_copy(ap, args);
    _vorn_for_each_piece(format, [&](const VORN_FMT_PIECE& piece) {
        _vorn_run_piece(&run, piece, &ap);
    });
    va_end(ap);
    return _vorn_finish(&run.out);
}

int VORN_Snprintf(char* buffer, int size, const char* format, ...)
{
    va_list ap;
    va_start(ap, format);
    // A negative size is taken as 0.
    int n = VORN_Vsnprintf(buffer, size < 0 ? 0 : (uint64_t)size, format, ap);
    va_end(ap);
    return n;
}

int VORN_Sprintf(char* buffer, const char* format, ...)
{
    va_list ap;
    va_start(ap, format);
    int n = VORN_Vsnprintf(buffer, kUnbounded, format, ap);
    va_end(ap);
    return n;
}

int VORN_Printf(const char* format, ...)
{
    std::array<char, 2048> buf;
    va_list ap;
    va_start(ap, format);
    // Passes size 2047, so at most 2046 characters are printed. The count returned is the full
    // length even when the output is cut.
    int n = VORN_Vsnprintf(buf.data(), buf.size() - 1, format, ap);
    va_end(ap);
    buf[buf.size() - 1] = '\0';
    printf("%s", buf.data());
    return n;
}

int VORN_SafeSnprintf(char* buffer, int size, const char* format, ...)
{
    // A size below 2 returns 0 without writing.
    if (!buffer || size < 2) {
        return 0;
    }
    va_list ap;
    va_start(ap, format);
    int n = vsnprintf(buffer, (size_t)size, format, ap);
    va_end(ap);
    if (n < 0) {
        // The C library could not convert (say, a wide character): nothing
        // counts as stored.
        buffer[0] = '\0';
        return 0;
    }
    // Returns what was stored, not the full length: size 8 with 11 characters of output gives 7.
    return n < size ? n : size - 1;
}

// ---------------------------------------------------------------------------
// Compiled formats

int VORN_FormatCompile(VORN_FMT_PIECE* pieces, const char* format)
{
    int count = 0;
    // A counting pass runs first, so nothing is written to pieces when there are too many.
    _vorn_for_each_piece(format, [&](const VORN_FMT_PIECE&) { count++; });
    if (count > VORN_FMT_MAX_PIECES) {
        ERR_Set(ERR_OUT_OF_RANGE, nullptr, kModule, "VORN_FormatCompile", __LINE__);
        return ERR_OUT_OF_RANGE;
    }
    int i = 0;
    // The pieces point into format, so format must outlive them.
    _vorn_for_each_piece(format, [&](const VORN_FMT_PIECE& piece) { pieces[i++] = piece; });
    return 0;
}

int VORN_FormatRunV(const VORN_FMT_PIECE* pieces, char* buffer, uint64_t size, va_list args)
{
    if (size == 0) {
        return 0;
    }
    VornRun run = _vorn_run_init(buffer, size);
    va_list ap;
    va_copy(ap, args);
    // Stops at the first piece with a null text, or after VORN_FMT_MAX_PIECES pieces.
    for (int i = 0; i < VORN_FMT_MAX_PIECES && pieces[i].text; i++) {
        _vorn_run_piece(&run, pieces[i], &ap);
    }
    va_end(ap);
    return _vorn_finish(&run.out);
}

int VORN_FormatSprintf(const VORN_FMT_PIECE* pieces, char* buffer, ...)
{
    va_list ap;
    va_start(ap, buffer);
    int n = VORN_FormatRunV(pieces, buffer, kUnbounded, ap);
    va_end(ap);
    return n;
}

int VORN_FormatSnprintf(const VORN_FMT_PIECE* pieces, char* buffer, int size, ...)
{
    va_list ap;
    va_start(ap, size);
    int n = VORN_FormatRunV(pieces, buffer, size < 0 ? 0 : (uint64_t)size, ap);
    va_end(ap);
    return n;
}

// ---------------------------------------------------------------------------
// Clamped appender

void VORN_TextInit(VORN_TEXT* text, char* buffer, int size)
{
    text->buf = buffer;
    text->size = size < 0 ? 0 : size;
    text->len = 0;
    if (text->size > 0) {
        buffer[0] = '\0';
    }
}

int VORN_TextAddV(VORN_TEXT* text, const char* format, va_list args)
{
    // room includes the space for the NUL; at 1 or less only the NUL fits, so nothing is added.
    int room = text->size - text->len;
    if (room <= 1) {
        return text->len;
    }
    int n = VORN_Vsnprintf(text->buf + text->len, (uint64_t)room, format, args);
    if (n > 0) {
        // Grows by what was stored: size 10, len 6, room 4 and 5 characters of output add 3,
        // giving len 9 with the NUL at 9.
        text->len += n < room ? n : room - 1;
    }
    return text->len;
}

int VORN_TextAdd(VORN_TEXT* text, const char* format, ...)
{
    va_list ap;
    va_start(ap, format);
    int n = VORN_TextAddV(text, format, ap);
    va_end(ap);
    return n;
}

// ---------------------------------------------------------------------------
// Character classes

template <typename Pred>
static bool _vorn_all_of(const char* text, int length, Pred&& pred)
{
    // Empty input passes whatever text is, null included.
    if (length > 0 && !text) {
        return false;
    }
    for (int i = 0; i < length; i++) {
        if (!pred(text[i])) {
            return false;
        }
    }
    return true;
}

bool VORN_IsNumStr(const char* text, int length)
{
    if (!text || length <= 0) {
        return false;
    }
    // One leading '-' is allowed. "-" alone fails, and '+' is not accepted.
    int sign = text[0] == '-' ? 1 : 0;
    return length > sign && _vorn_all_of(text + sign, length - sign, _vorn_is_digit);
}

bool VORN_IsAlnumStr(const char* text, int length)
{
    return text && length > 0 && _vorn_all_of(text, length, _vorn_is_alnum);
}

bool VORN_IsHostStr(const char* text, int length)
{
    // A length of 0 or less is true here, unlike the two tests above.
    return _vorn_all_of(text, length, [](char c) { return _vorn_is_alnum(c) || c == '-' || c == '.'; });
}

bool VORN_IsAllInSet(const char* text, int length, const char* set)
{
    // strchr finds the set's own NUL, so a NUL character is a member.
    const char* members = set ? set : "";
    return _vorn_all_of(text, length, [members](char c) { return strchr(members, c) != nullptr; });
}
