/*
 * Tests the VORN formatting routines against snprintf and against fixed expected strings. Fmt runs
 * a format through VORN_Snprintf, and Compiled runs it through VORN_FormatCompile followed by both
 * VORN_FormatSnprintf and VORN_FormatSprintf. ExpectLikeC requires all of these to match snprintf,
 * first in a roomy buffer and then at a random cut size. Random directives and values pass through
 * AgreesWithC, which drops the cases where the formatter prints differently on purpose; other
 * tests pin those cases row by row. Every random test uses a fixed seed, so a failure repeats on
 * the next run.
 */
#include "sprintf_utl.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <limits.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>
#include <wchar.h>

#include <array>
#include <random>
#include <string>
#include <vector>

#include "capture.h"
#include "err_utl.h"

using tarn_test::Capture;

namespace {

// These are declared ahead because the no-argument overloads just below call the templates before
// the templates are defined.
template <typename... A>
std::string Fmt(const char* format, A... args);
template <typename... A>
void ExpectLikeC(std::mt19937_64& rng, const std::string& format, A... args);

// A format without arguments gets an unused one: the C library and the
// formatter ignore it, and format checks stop calling the format unsafe.
std::string Fmt(const char* format) { return Fmt(format, 0); }
void ExpectLikeC(std::mt19937_64& rng, const std::string& format) { ExpectLikeC(rng, format, 0); }

// The formatter's output through VORN_Snprintf, checked to fit.
template <typename... A>
std::string Fmt(const char* format, A... args)
{
    // The buffer is filled with 'Z' so that the NUL found at buf[n] can only have been written by
    // the formatter.
    std::array<char, 1024> buf;
    buf.fill('Z');
    int n = VORN_Snprintf(buf.data(), (int)buf.size(), format, args...);
    EXPECT_GE(n, 0);
    EXPECT_LT(n, (int)buf.size()) << format;
    // Clamps n into 0..1023 so the index below stays in bounds even after a failed expectation.
    // For example, -1 becomes 0 and 2000 becomes 1023.
    n = n < 0 ? 0 : n < (int)buf.size() ? n : (int)buf.size() - 1;
    EXPECT_EQ(buf[n], '\0');
    return std::string(buf.data(), (size_t)n);
}

// The same format compiled once and run through both compiled front ends.
template <typename... A>
std::string Compiled(const char* format, A... args)
{
    // Zero-initialised so that every slot starts with null text, which is how a piece list ends
    // (CompiledPieces checks this).
    std::array<VORN_FMT_PIECE, VORN_FMT_LIST_SIZE> pieces = {};
    EXPECT_EQ(VORN_FormatCompile(pieces.data(), format), 0) << format;
    std::array<char, 1024> a;
    std::array<char, 1024> b;
    // VORN_FormatSprintf takes no size, so it gets a buffer as large as the bounded call's, and
    // its length must match na.
    int na = VORN_FormatSnprintf(pieces.data(), a.data(), (int)a.size(), args...);
    int nb = VORN_FormatSprintf(pieces.data(), b.data(), args...);
    EXPECT_EQ(na, nb);
    EXPECT_LT(na, (int)a.size());
    // Compares na + 1 bytes, so the terminating NUL must sit in the same place in both outputs.
    EXPECT_EQ(memcmp(a.data(), b.data(), (size_t)na + 1), 0);
    return std::string(a.data(), (size_t)na);
}

// Formats with the C library and with both paths of the formatter, in a
// roomy buffer and in one cut to a random size.
template <typename... A>
void ExpectLikeC(std::mt19937_64& rng, const std::string& format, A... args)
{
    SCOPED_TRACE(format);
    std::array<char, 512> want;
    std::array<char, 512> got;
    // Every generated directive is at most about 40 characters wide, so 512 bytes holds the whole
    // C output.
    int wn = snprintf(want.data(), want.size(), format.c_str(), args...);
    ASSERT_GE(wn, 0);
    int gn = VORN_Snprintf(got.data(), (int)got.size(), format.c_str(), args...);
    // The length, the direct text and the compiled text must all equal the C library's.
    ASSERT_EQ(gn, wn);
    ASSERT_EQ(std::string(got.data(), (size_t)gn), std::string(want.data(), (size_t)wn));
    ASSERT_EQ(Compiled(format.c_str(), args...), std::string(want.data(), (size_t)wn));

    // An exact-size heap buffer: anything stored past size - 1 trips ASan.
    size_t size = 1 + rng() % (size_t)(wn + 2);
    std::vector<char> cut(size, 'Z');
    // Writes the C output with the same cut into want, so the truncated prefixes can be compared.
    snprintf(want.data(), size, format.c_str(), args...);
    // Even when the output is cut, the return value is the full length wn.
    ASSERT_EQ(VORN_Snprintf(cut.data(), (int)size, format.c_str(), args...), wn);
    // stored is min(size - 1, wn). Comparing stored + 1 bytes also checks the NUL. With size = wn
    // + 2 the spare last byte stays 'Z' and is not compared.
    size_t stored = size - 1 < (size_t)wn ? size - 1 : (size_t)wn;
    ASSERT_EQ(memcmp(cut.data(), want.data(), stored + 1), 0);
}

// A random directive over d i u o x X c s.
struct Directive {
    std::string flags;
    int width_kind;   // 0 none, 1 digits, 2 '*'
    // For width_kind 2 this is the '*' argument, from -40 to 40. A negative value means
    // left-justify, as in C.
    int width;
    int prec_kind;    // 0 none, 1 digits, 2 '*'
    // For prec_kind 2 this is the '*' argument, from -10 to 40. A negative value means no
    // precision.
    int prec;
    // One of hh, h, l, ll, z or t, or empty. Only integer conversions get one.
    std::string length;
    char conv;
};

// Wraps the directive in brackets so that padding shows in the output. For example, flags "-0",
// digit width 5, a star precision, length "h" and conv 'x' give "[%-05.*hx]".
std::string FormatOf(const Directive& d)
{
    std::string f = "[%" + d.flags;
    if (d.width_kind == 1) {
        f += std::to_string(d.width);
    } else if (d.width_kind == 2) {
        f += "*";
    }
    if (d.prec_kind == 1) {
        f += "." + std::to_string(d.prec);
    } else if (d.prec_kind == 2) {
        f += ".*";
    }
    return f + d.length + d.conv + "]";
}

Directive RandomDirective(std::mt19937_64& rng)
{
    static constexpr char kConvs[] = "diuoxXcs";
    static constexpr char kFlagChars[] = "-+ #0";
    static const char* const kLengths[] = {"", "hh", "h", "l", "ll", "z", "t"};
    Directive d;
    d.conv = kConvs[rng() % 8];
    // Adds zero to three flags, drawn with repeats, so a directive such as "%--0d" can occur.
    for (int n = (int)(rng() % 4); n > 0; n--) {
        d.flags += kFlagChars[rng() % 5];
    }
    d.width_kind = (int)(rng() % 3);
    // Digit widths run from 1 to 40 and never 0, because a written 0 would be read as the '0'
    // flag. Star widths run from -40 to 40.
    d.width = d.width_kind == 2 ? (int)(rng() % 81) - 40 : 1 + (int)(rng() % 40);
    d.prec_kind = (int)(rng() % 3);
    // Digit precisions run from 0 to 39. Star precisions run from -10 to 40, so a negative
    // precision is fed in sometimes.
    d.prec = d.prec_kind == 2 ? (int)(rng() % 51) - 10 : (int)(rng() % 40);
    bool integer = d.conv != 'c' && d.conv != 's';
    // %c and %s get no length letter, because they are always run with an int or a const char*
    // argument.
    d.length = integer ? kLengths[rng() % 7] : "";
    return d;
}

// One draw in three picks an edge value. The rest shift a random word right by 0 to 63 bits, so
// small numbers are common. A shift of 60, for example, leaves only 0..15.
uint64_t RandomValue(std::mt19937_64& rng)
{
    static constexpr uint64_t kEdges[] = {
        0, 1, (uint64_t)-1, 0x7fffffff, 0x80000000, 0xffffffff, 0x7fff, 0x8000, 0x80, 0xff,
        (uint64_t)LLONG_MAX, (uint64_t)LLONG_MIN, 10, 100, 0x100000000ull,
    };
    if (rng() % 3 == 0) {
        return kEdges[rng() % (sizeof(kEdges) / sizeof(kEdges[0]))];
    }
    return rng() >> (rng() % 64);
}

// The value after the length letter cut it, as the conversion sees it.
uint64_t CutValue(const Directive& d, uint64_t v)
{
    if (d.length == "hh") {
        return v & 0xff;
    }
    if (d.length == "h") {
        return v & 0xffff;
    }
    return d.length.empty() ? v & 0xffffffff : v;
}

// False where the formatter departs from the C library on purpose.
bool AgreesWithC(const Directive& d, uint64_t cut)
{
    bool alt = d.flags.find('#') != std::string::npos;
    bool zero = d.flags.find('0') != std::string::npos;
    // A negative '*' width left-justifies just as the '-' flag does.
    bool left = d.flags.find('-') != std::string::npos || (d.width_kind == 2 && d.width < 0);
    // A negative '*' precision counts as no precision in C, so only a non-negative one counts
    // here.
    bool has_prec = d.prec_kind == 1 || (d.prec_kind == 2 && d.prec >= 0);
    if (d.conv == 's') {
        return !(d.prec_kind == 2 && d.prec < 0);   // negative counts as 0 here
    }
    if (d.conv == 'c') {
        return true;
    }
    // Here C prints no digits. For example, "%.0d" of 0 is empty in C but "0" from the formatter.
    if (has_prec && d.prec == 0 && cut == 0) {
        return false;   // the digit 0 is still printed
    }
    // C ignores the '0' flag on an integer when a precision is given. For example, "%08.3d" of 5
    // gives "     005" in C but "00000005" here.
    if (zero && has_prec && !left) {
        return false;   // '0' pads with zeros even with a precision
    }
    // For d, i and u the '#' flag has no effect, so only o, x and X with a zero value differ. For
    // example, "%#x" of 0 is "0" in C but "0x0" here.
    if (alt && d.conv != 'd' && d.conv != 'i' && d.conv != 'u' && cut == 0) {
        return false;   // the prefix is written for 0 too
    }
    // C counts the octal '0' toward the precision. So "%#.3o" of 8 is "010" in C but "0010" here.
    return !(alt && d.conv == 'o' && has_prec);   // "0" is a prefix, not a digit
}

// Star arguments are passed in C's order: width, then precision, then the value.
template <typename T>
void RunDirective(std::mt19937_64& rng, const Directive& d, T value)
{
    std::string f = FormatOf(d);
    if (d.width_kind == 2 && d.prec_kind == 2) {
        ExpectLikeC(rng, f, d.width, d.prec, value);
    } else if (d.width_kind == 2) {
        ExpectLikeC(rng, f, d.width, value);
    } else if (d.prec_kind == 2) {
        ExpectLikeC(rng, f, d.prec, value);
    } else {
        ExpectLikeC(rng, f, value);
    }
}

// Picks an argument type as wide as the length letter, so the variadic read takes exactly the
// bytes that were passed. The hh and h forms take an unsigned, because a short argument would be
// promoted to int anyway. The l, ll, t and z forms use a signed type of the right width even for
// u, o and x.
void RunInteger(std::mt19937_64& rng, const Directive& d, uint64_t v)
{
    bool is_signed = d.conv == 'd' || d.conv == 'i';
    if (d.length.empty() && is_signed) {
        // The cast keeps the low 32 bits, which matches CutValue's cut for an empty length.
        RunDirective(rng, d, (int)v);
    } else if (d.length.empty() || d.length[0] == 'h') {
        RunDirective(rng, d, (unsigned)v);
    } else if (d.length == "l") {
        RunDirective(rng, d, (long)v);
    } else if (d.length == "ll") {
        RunDirective(rng, d, (long long)v);
    } else if (d.length == "t") {
        RunDirective(rng, d, (ptrdiff_t)v);
    } else {
        RunDirective(rng, d, (size_t)v);
    }
}

}  // namespace

TEST(SprintfUtl, AgreesWithTheCLibrary)
{
    static const char* const kTexts[] = {
        "", "a", "abc", "hello world", "0123456789abcdefghijklmnopqrstuvwxyz", "%d\t\n",
    };
    std::mt19937_64 rng(20240611);
    int compared = 0;
    // An ASSERT inside a helper only returns from that helper, so the loop checks for a fatal
    // failure itself and stops early.
    for (int i = 0; i < 30000 && !HasFatalFailure(); i++) {
        Directive d = RandomDirective(rng);
        uint64_t v = RandomValue(rng);
        if (!AgreesWithC(d, CutValue(d, v))) {
            continue;
        }
        compared++;
        if (d.conv == 's') {
            // v % 6 picks one of the six texts, including the empty one and one that contains a
            // '%'.
            RunDirective(rng, d, kTexts[v % 6]);
        } else if (d.conv == 'c') {
            // A %c argument is promoted to int, and the low 8 bits give the character.
            RunDirective(rng, d, (int)(v & 0xff));
        } else {
            RunInteger(rng, d, v);
        }
    }
    EXPECT_GT(compared, 15000);   // the skip rules must leave most cases in
}

TEST(SprintfUtl, SeveralDirectivesTakeTheirArgumentsInOrder)
{
    std::mt19937_64 rng(7);
    // Mixes star widths and star precisions with fixed directives, so each argument must be
    // consumed in order. The -6 for "%-*x" also left-justifies.
    ExpectLikeC(rng, "%d|%s|%5c|%-*x|%lld|%hhu|%zu|%.*s|%%|%o", -12, "txt", 'q', -6, 255u,
                LLONG_MIN, 300, (size_t)99, 2, "abcdef", 8);
    ExpectLikeC(rng, "%i %+d % d %+ d %ld", INT_MIN, INT_MAX, 0, 3, LONG_MIN);
    // h and hh must narrow wider int arguments. For example, 0x18000 under %hd keeps 0x8000 and
    // prints -32768.
    ExpectLikeC(rng, "%hd %hhd %hx %hhX", 0x18000, 0x1ff, -1, -1);
}

TEST(SprintfUtl, WhereItDepartsFromTheCLibrary)
{
    struct Case { std::string got; const char* want; };
    // Covers the cases AgreesWithC skips, plus unknown conversions and a dangling '%'. An unknown
    // conversion prints '%' and its letter and drops everything between them, while a '%' with
    // nothing after it prints a single '%'.
    const Case kCases[] = {
        {Fmt("%#x", 0), "0x0"},
        {Fmt("%#X", 0), "0X0"},
        {Fmt("%#o", 0), "00"},
        {Fmt("%#5x", 0), "  0x0"},
        {Fmt("%#.3o", 8), "0010"},
        {Fmt("%.0d", 0), "0"},
        {Fmt("%.0x", 0), "0"},
        {Fmt("%5.0u", 0), "    0"},
        {Fmt("%08.3d", 5), "00000005"},
        {Fmt("%08.3x", 255), "000000ff"},
        {Fmt("%+08.3d", -5), "-0000005"},
        {Fmt("%-05d", 5), "5    "},
        {Fmt("%0-5d|", 5), "5    |"},
        {Fmt("%.d", 0), "0"},                      // '.' alone sets no precision
        {Fmt("%.s", "abc"), "abc"},
        {Fmt("%.*s", -1, "abc"), ""},              // a negative precision counts as 0
        {Fmt("%.*d", -1, 7), "7"},
        {Fmt("%s", (const char*)nullptr), "(null)"},
        {Fmt("%.3s", (const char*)nullptr), "(nu"},
        {Fmt("%8s|", (const char*)nullptr), "  (null)|"},
        {Fmt("%p", (void*)nullptr), "          (null)"},
        {Fmt("%k"), "%k"},
        {Fmt("%-08.3lk"), "%k"},                   // what precedes it is dropped
        {Fmt("%jd", 5), "%jd"},                    // 'j' is no length letter
        {Fmt("a%"), "a%"},
        {Fmt("%"), "%"},
        {Fmt("%-5"), "%"},
        {Fmt("%%"), "%"},
        {Fmt("%5%|"), "%|"},
        {Fmt("%*k%d", 7, 42), "%k42"},             // the '*' still takes its argument
        {Fmt("%5*d", 3), "%*d"},
    };
    for (size_t i = 0; i < sizeof(kCases) / sizeof(kCases[0]); i++) {
        SCOPED_TRACE(kCases[i].want);
        // The row index and the trace together name the failing row.
        EXPECT_EQ(kCases[i].got, kCases[i].want) << "row " << i;
    }
}

TEST(SprintfUtl, ExtremeIntegersNeedNoOverflow)
{
    EXPECT_EQ(Fmt("%d", INT_MIN), "-2147483648");
    EXPECT_EQ(Fmt("%lld", LLONG_MIN), "-9223372036854775808");
    EXPECT_EQ(Fmt("%ld", LONG_MIN), "-9223372036854775808");
    // With z, the d conversion prints a signed value, so this size_t holds the lowest 64-bit
    // value.
    EXPECT_EQ(Fmt("%zd", (size_t)LLONG_MIN), "-9223372036854775808");
    EXPECT_EQ(Fmt("%td", (ptrdiff_t)PTRDIFF_MIN), "-9223372036854775808");
    EXPECT_EQ(Fmt("%llo", (unsigned long long)-1), "1777777777777777777777");
    EXPECT_EQ(Fmt("%#llX", (unsigned long long)-1), "0XFFFFFFFFFFFFFFFF");
    EXPECT_EQ(Fmt("%hhd", -128), "-128");
    EXPECT_EQ(Fmt("%Zu", (size_t)-1), "18446744073709551615");   // 'Z' is 'z'
    EXPECT_EQ(Fmt("%Zd", (size_t)-1), "-1");
}

// Widths and precisions beyond the 16-bit range are held at 32767; none
// wraps to a small or negative field.
TEST(SprintfUtl, LargeFieldsAreClamped)
{
    // star is passed only when the format has a '*'. left tells whether the '5' sits at the start
    // or the end of the field.
    struct Case { const char* format; int star; int want_len; bool left; };
    const Case kCases[] = {
        {"%70000d", 0, 32767, false},
        {"%40000d", 0, 32767, false},       // would be negative as a 16-bit cut
        {"%65541d", 0, 32767, false},       // would be 5 as a 16-bit cut
        {"%99999999999999999999d", 0, 32767, false},
        {"%*d", INT_MIN, 32767, true},
        {"%*d", INT_MAX, 32767, false},
        {"%*d", -70000, 32767, true},
        {"%.70000d", 0, 32767, false},
        {"%.*d", INT_MAX, 32767, false},
        {"%.*d", INT_MIN, 1, false},
        {"%.70000s", 0, 1, false},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.format);
        // Exactly the room the clamped field needs: a wider field would
        // overrun and trip ASan.
        std::vector<char> buf((size_t)c.want_len + 1);
        bool star = strchr(c.format, '*') != nullptr;
        // Passes the argument shape each format needs: star, value; a string for %s; or a plain
        // int.
        int n = star ? VORN_Sprintf(buf.data(), c.format, c.star, 5)
                     : strchr(c.format, 's') ? VORN_Sprintf(buf.data(), c.format, "5")
                                             : VORN_Sprintf(buf.data(), c.format, 5);
        ASSERT_EQ(n, c.want_len);
        EXPECT_EQ(buf[(size_t)n], '\0');
        // After clamping, the '5' sits at one end of the field and padding fills the rest. In the
        // rows with length 1, the field is just "5".
        EXPECT_EQ(buf[c.left ? 0 : (size_t)n - 1], '5');
    }
    // A clamped field into a small buffer is cut like any other output.
    std::vector<char> small(16);
    volatile int most_negative = INT_MIN;   // hidden from the compiler's format checks
    // The INT_MIN width is clamped to a left-justified 32767. The call returns that full length
    // while storing only 15 characters and the NUL.
    EXPECT_EQ(VORN_Snprintf(small.data(), 16, "%*s", most_negative, "x"), 32767);
    EXPECT_EQ(std::string(small.data()), "x              ");
}

TEST(SprintfUtl, TruncationAndSizeRules)
{
    std::array<char, 8> buf;
    EXPECT_EQ(VORN_Snprintf(buf.data(), 8, "%s", "abcdefghij"), 10);
    EXPECT_STREQ(buf.data(), "abcdefg");

    buf.fill('Z');
    // A size of zero or less writes nothing and returns 0, which is not the full length that C's
    // snprintf returns.
    EXPECT_EQ(VORN_Snprintf(buf.data(), 0, "%s", "abc"), 0);
    EXPECT_EQ(std::string(buf.data(), 8), "ZZZZZZZZ");
    EXPECT_EQ(VORN_Snprintf(buf.data(), -3, "%s", "abc"), 0);
    EXPECT_EQ(std::string(buf.data(), 8), "ZZZZZZZZ");

    // With size 1 only the terminator is stored, yet the call still returns the full length of 5.
    EXPECT_EQ(VORN_Snprintf(buf.data(), 1, "%d", 12345), 5);
    EXPECT_EQ(buf[0], '\0');
    EXPECT_EQ(buf[1], 'Z');

    // A cut in the middle of every kind of output.
    struct Case { int size; const char* want; };
    const Case kCases[] = {{2, "-"}, {5, "-  0"}, {9, "-  0x1f|"}, {12, "-  0x1f|abc"}};
    static const uint8_t kAddr[4] = {10, 0, 0, 1};
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.size);
        // An exact-size heap vector, so that a write past the cut trips ASan.
        std::vector<char> exact((size_t)c.size);
        EXPECT_EQ(VORN_Snprintf(exact.data(), c.size, "-%#6x|%s%pI4", 31, "abc", kAddr), 19);
        EXPECT_STREQ(exact.data(), c.want);
    }
}

TEST(SprintfUtl, CountOfCharactersWritten)
{
    int n32 = -1;
    EXPECT_EQ(Fmt("abc%n%d", &n32, 7), "abc7");
    EXPECT_EQ(n32, 3);

    long long n64 = -1;
    EXPECT_EQ(Fmt("%5d%lln", 1, &n64), "    1");
    EXPECT_EQ(n64, 5);
    long nl = -1;
    EXPECT_EQ(Fmt("%3s%ln", "x", &nl), "  x");
    EXPECT_EQ(nl, 3);
    size_t nz = 0;
    // nz starts at 0 because it is unsigned. A count of 2 then shows the store happened.
    Fmt("ab%zn", &nz);
    EXPECT_EQ(nz, 2u);

    // Heap objects of exactly their type's size: a wider store trips ASan.
    auto* c = new signed char(-1);
    auto* s = new short(-1);
    // Both stores receive 4, the count so far, each at the width of its own target.
    EXPECT_EQ(Fmt("%4d%hhn%hn", 1, c, s), "   1");
    EXPECT_EQ(*c, 4);
    EXPECT_EQ(*s, 4);
    delete c;
    delete s;

    // The count is of everything produced, also what did not fit.
    std::array<char, 4> small;
    n32 = -1;
    // Only 3 characters fit in the buffer, but both the count and the return value are 8.
    EXPECT_EQ(VORN_Snprintf(small.data(), 4, "abcdefgh%n", &n32), 8);
    EXPECT_EQ(n32, 8);
}

TEST(SprintfUtl, PointerForms)
{
    static const uint8_t kMac[6] = {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e};
    static const uint8_t kV4[4] = {10, 0, 0, 1};
    static const uint8_t kV4b[4] = {192, 168, 100, 255};
    static const uint8_t kV4c[4] = {10, 1, 0, 9};
    static const uint8_t kV6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    void* const kPtr = (void*)(uintptr_t)0x1234abcd;
    void* const kNull = nullptr;
    struct Case { std::string got; const char* want; };
    // M, MF and m write six bytes with ':', '-' or no separator. I4 writes dotted decimal, and i4
    // pads each byte to three digits. The h and l suffixes reverse the byte order, and I6, i6 and
    // I6c give the full, unseparated and compressed IPv6 forms. Any other suffix falls back to the
    // plain 16-digit pointer. For address forms, precision truncates and the '0' flag pads with
    // spaces, as it would for text.
    const Case kCases[] = {
        {Fmt("%pM", kMac), "00:1a:2b:3c:4d:5e"},
        {Fmt("%pMF", kMac), "00-1a-2b-3c-4d-5e"},
        {Fmt("%pm", kMac), "001a2b3c4d5e"},
        {Fmt("%pI4", kV4), "10.0.0.1"},
        {Fmt("%pI4", kV4b), "192.168.100.255"},
        {Fmt("%pi4", kV4), "010.000.000.001"},
        {Fmt("%pi4", kV4c), "010.001.000.009"},
        {Fmt("%pI4h", kV4), "1.0.0.10"},
        {Fmt("%pI4l", kV4), "1.0.0.10"},
        {Fmt("%pi4h", kV4), "001.000.000.010"},
        {Fmt("%pi4l", kV4b), "255.100.168.192"},
        {Fmt("%pI6", kV6), "2001:0db8:0000:0000:0000:0000:0000:0001"},
        {Fmt("%pi6", kV6), "20010db8000000000000000000000001"},
        {Fmt("%pI6c", kV6), "2001:db8::1"},
        // Plain pointers: 16 digits unless a width is given.
        {Fmt("%p", kPtr), "000000001234abcd"},
        {Fmt("%pK", kPtr), "000000001234abcd"},
        {Fmt("%pX", kPtr), "000000001234abcd"},
        {Fmt("%pI", kPtr), "000000001234abcd"},
        {Fmt("%pI5", kPtr), "000000001234abcd"},
        {Fmt("%-p|", kPtr), "000000001234abcd|"},
        {Fmt("%12p|", kPtr), "    1234abcd|"},
        {Fmt("%-12p|", kPtr), "1234abcd    |"},
        {Fmt("%012p|", kPtr), "00001234abcd|"},
        // NULL: "(null)" padded to 16 unless a width is given; %pK is the
        // plain form even then.
        {Fmt("%p", kNull), "          (null)"},
        {Fmt("%pI4", kNull), "          (null)"},
        {Fmt("%pM", kNull), "          (null)"},
        {Fmt("%-p|", kNull), "(null)          |"},
        {Fmt("%8p|", kNull), "  (null)|"},
        {Fmt("%pK", kNull), "0000000000000000"},
        // Address forms are written like text.
        {Fmt("%20pI4|", kV4), "            10.0.0.1|"},
        {Fmt("%-12pI4|", kV4), "10.0.0.1    |"},
        {Fmt("%012pI4|", kV4), "    10.0.0.1|"},
        {Fmt("%.4pI4|", kV4), "10.0|"},
        {Fmt("%*pI4|", -10, kV4), "10.0.0.1  |"},
        {Fmt("%-20pM|", kMac), "00:1a:2b:3c:4d:5e   |"},
        {Fmt("%5.2pm|", kMac), "   00|"},
        // Letters and digits after the 'p' belong to the directive.
        {Fmt("%pI4:%u", kV4, 80u), "10.0.0.1:80"},
        {Fmt("%pI4abc123-x", kV4), "10.0.0.1-x"},
        {Fmt("%pM0z.", kMac), "00:1a:2b:3c:4d:5e."},
        {Fmt("%pI6cx %d", kV6, 3), "2001:db8::1 3"},
        {Fmt("%pZZ9 %d", kPtr, 3), "000000001234abcd 3"},
    };
    // The row index points to the failing case when two rows expect the same text.
    for (size_t i = 0; i < sizeof(kCases) / sizeof(kCases[0]); i++) {
        SCOPED_TRACE(kCases[i].want);
        EXPECT_EQ(kCases[i].got, kCases[i].want) << "row " << i;
    }
}

namespace {

using V6 = std::array<uint8_t, 16>;

// Each group is stored high byte first. For example, 0x0db8 becomes the bytes 0x0d and 0xb8.
V6 FromGroups(std::array<uint16_t, 8> g)
{
    V6 a;
    for (int i = 0; i < 8; i++) {
        a[2 * i] = (uint8_t)(g[i] >> 8);
        a[2 * i + 1] = (uint8_t)g[i];
    }
    return a;
}

std::string Compressed(const V6& a) { return Fmt("%pI6c", a.data()); }

std::string Ntop(const V6& a)
{
    std::array<char, INET6_ADDRSTRLEN> buf;
    // The result is copied into the returned string while buf is still alive.
    return inet_ntop(AF_INET6, a.data(), buf.data(), buf.size());
}

}  // namespace

TEST(SprintfUtl, CompressedIpv6Rows)
{
    struct Case { std::array<uint16_t, 8> g; const char* want; };
    // The longest run of zero groups is compressed, and the first one wins a tie, as in
    // 1::2:0:0:3:4. A single zero group is never compressed, as in 2001:db8:0:1::1. In 0:0:1::1:0
    // the longer middle run beats the leading one.
    const Case kCases[] = {
        {{0, 0, 0, 0, 0, 0, 0, 0}, "::"},
        {{0, 0, 0, 0, 0, 0, 0, 1}, "::1"},
        {{1, 0, 0, 0, 0, 0, 0, 0}, "1::"},
        {{0x2001, 0xdb8, 0, 0, 1, 0, 0, 1}, "2001:db8::1:0:0:1"},
        {{0x2001, 0xdb8, 0, 1, 0, 0, 0, 1}, "2001:db8:0:1::1"},
        {{1, 0, 1, 0, 1, 0, 1, 0}, "1:0:1:0:1:0:1:0"},
        {{1, 0, 0, 2, 0, 0, 3, 4}, "1::2:0:0:3:4"},
        {{0, 0, 1, 0, 0, 0, 1, 0}, "0:0:1::1:0"},
        {{0xfe80, 0, 0, 0, 0x0abc, 0xdef0, 0x1234, 0xffff}, "fe80::abc:def0:1234:ffff"},
        {{0, 0, 0, 0, 0, 0xffff, 0x0a00, 0x0001}, "::ffff:10.0.0.1"},
        {{0, 0, 0, 0, 0, 0xffff, 0, 0}, "::ffff:0.0.0.0"},
        // Not mapped: the first 64 bits are not zero.
        {{0, 0, 0, 1, 0, 0xffff, 0x0a00, 1}, "::1:0:ffff:a00:1"},
        // IPv4-compatible addresses keep their groups.
        {{0, 0, 0, 0, 0, 0, 0x0102, 0x0304}, "::102:304"},
        // Interface ids 00 00 5e fe and 02 00 5e fe end in dotted decimal,
        // whatever the first 64 bits.
        {{0, 0, 0, 0, 0, 0x5efe, 0x0a00, 0x0001}, "::5efe:10.0.0.1"},
        {{0xfe80, 0, 0, 0, 0, 0x5efe, 0xc0a8, 0x0001}, "fe80::5efe:192.168.0.1"},
        {{0xfe80, 0, 0, 0, 0x200, 0x5efe, 0xc0a8, 0x0001}, "fe80::200:5efe:192.168.0.1"},
        {{0x2001, 0xdb8, 1, 2, 0x200, 0x5efe, 0x0102, 0x0304}, "2001:db8:1:2:200:5efe:1.2.3.4"},
        {{0x2001, 0xdb8, 1, 2, 0x300, 0x5efe, 0x0102, 0x0304}, "2001:db8:1:2:300:5efe:102:304"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.want);
        EXPECT_EQ(Compressed(FromGroups(c.g)), c.want);
    }
}

// Random addresses with plenty of zero runs, compared with inet_ntop
// wherever the two agree: everywhere but the IPv4-compatible form (first 96
// bits zero) and the 5e fe interface ids, which have their rows above.
TEST(SprintfUtl, CompressedIpv6LikeInetNtop)
{
    std::mt19937_64 rng(6);
    int compared = 0;
    for (int i = 0; i < 20000; i++) {
        std::array<uint16_t, 8> g;
        for (auto& x : g) {
            uint64_t r = rng();
            // About half the groups are zero. Of the rest, most are full 16-bit values and some
            // are below 16, so zero runs of every length and short groups both occur.
            x = r % 2 ? 0 : r % 3 ? (uint16_t)(r >> 8) : (uint16_t)(r >> 8) % 16;
        }
        // Every fifth address is forced into the mapped form ::ffff:a.b.c.d.
        if (i % 5 == 0) {
            g = {0, 0, 0, 0, 0, 0xffff, g[6], g[7]};
        } else if (i % 7 == 0) {
            g[4] = i % 2 ? 0 : 0x200;
            g[5] = 0x5efe;
        }
        V6 a = FromGroups(g);
        // These are the forms this test skips, because the formatter deliberately differs from
        // inet_ntop on them. For example, ::102:304 keeps its groups where inet_ntop would write
        // dotted decimal.
        bool compat = g[0] == 0 && g[1] == 0 && g[2] == 0 && g[3] == 0 && g[4] == 0 &&
                      g[5] == 0 && g[6] != 0;
        bool isatap = (g[4] == 0 || g[4] == 0x200) && g[5] == 0x5efe;
        if (compat || isatap) {
            continue;
        }
        compared++;
        ASSERT_EQ(Compressed(a), Ntop(a)) << Ntop(a);
    }
    // At least half of the 20000 addresses must survive the skip rules.
    EXPECT_GT(compared, 10000);
}

TEST(SprintfUtl, CompiledFormatsPrintTheSame)
{
    static const uint8_t kV4[4] = {10, 0, 0, 1};
    std::mt19937_64 rng(3);
    ExpectLikeC(rng, "plain text only");
    // Negative star widths left-justify, and a star precision of 2 cuts "abcdef" to "ab". The C
    // library checks these across every path.
    ExpectLikeC(rng, "%-*.*s|%*d|%0*x", -7, 2, "abcdef", 6, -42, 8, 0xbeefu);
    // A width of -9 left-justifies, and a precision of -3 counts as no precision, so 5 prints
    // unpadded on the left.
    ExpectLikeC(rng, "%*.*d|%-*.*u", -9, -3, 5, 4, 70, 6u);

    struct Case { std::string compiled; std::string direct; };
    // These rows use forms that C cannot check, such as %p extensions, unknown conversions and the
    // formatter's own zero rules. So they only require the compiled path to match the direct one.
    const Case kCases[] = {
        {Compiled("%pI4:%u|%pI4h", kV4, 80u, kV4), Fmt("%pI4:%u|%pI4h", kV4, 80u, kV4)},
        {Compiled("%*pI4|%-*pi4|", 12, kV4, -17, kV4), Fmt("%*pI4|%-*pi4|", 12, kV4, -17, kV4)},
        {Compiled("%k %5*d %", 3, 9), Fmt("%k %5*d %", 3, 9)},
        {Compiled("%#.0o|%08.3d|%.d", 0, 5, 0), Fmt("%#.0o|%08.3d|%.d", 0, 5, 0)},
        {Compiled("%s|%p", (const char*)nullptr, (void*)nullptr),
         Fmt("%s|%p", (const char*)nullptr, (void*)nullptr)},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.direct);
        EXPECT_EQ(c.compiled, c.direct);
    }

    int n_compiled = -1;
    int n_direct = -1;
    // Compiled runs both of its front ends, so n_compiled is stored twice, and both times it
    // receives 2.
    EXPECT_EQ(Compiled("ab%ncd", &n_compiled), Fmt("ab%ncd", &n_direct));
    EXPECT_EQ(n_compiled, 2);
    EXPECT_EQ(n_direct, 2);
}

TEST(SprintfUtl, CompiledPieces)
{
    // The format covers plain text, a left-justified directive with star width and precision,
    // "%%", a directive with fixed fields and hh, an unknown conversion and a %p form.
    static const char kFormat[] = "ab%-*.*lx%%%-08.3hhd%k%pI4z";
    std::array<VORN_FMT_PIECE, VORN_FMT_LIST_SIZE> p = {};
    ASSERT_EQ(VORN_FormatCompile(p.data(), kFormat), 0);
    struct Want { uint8_t kind; uint8_t flags; uint8_t base; uint8_t len; int16_t width;
                  int16_t prec; int offset; int length; };
    constexpr uint8_t kL = VORN_FMT_F_LEFT;
    // A star directive is split into pieces at each '*' ("%-*", ".*", "lx"), and all of them share
    // the same flags, base and length letter. A field that is not fixed holds -1, no length letter
    // holds 255, and hh is kept as 'H'. An unknown conversion becomes a "%" piece followed by its
    // letter as plain text.
    const Want kWant[] = {
        {0, 0, 10, 255, -1, -1, 0, 2},                         // "ab"
        {1, kL | VORN_FMT_F_SMALL, 16, 'l', -1, -1, 2, 3},    // "%-*"
        {2, kL | VORN_FMT_F_SMALL, 16, 'l', -1, -1, 5, 2},    // ".*"
        {9, kL | VORN_FMT_F_SMALL, 16, 'l', -1, -1, 7, 2},    // "lx"
        {6, 0, 10, 255, -1, -1, 9, 2},                         // "%%"
        {12, kL | VORN_FMT_F_SIGN, 10, 'H', 8, 3, 11, 9},      // "%-08.3hhd"
        {7, 0, 10, 255, -1, -1, 20, 1},                        // "%"
        {0, 0, 10, 255, -1, -1, 21, 1},                        // "k"
        {5, VORN_FMT_F_SMALL, 16, 255, -1, -1, 22, 5},         // "%pI4z"
    };
    size_t i = 0;
    for (; i < sizeof(kWant) / sizeof(kWant[0]); i++) {
        SCOPED_TRACE(i);
        const Want& w = kWant[i];
        EXPECT_EQ(p[i].kind, w.kind);
        EXPECT_EQ(p[i].flags, w.flags);
        EXPECT_EQ(p[i].base, w.base);
        EXPECT_EQ(p[i].len_letter, w.len);
        EXPECT_EQ(p[i].width, w.width);
        EXPECT_EQ(p[i].precision, w.prec);
        // The piece points into the format string itself, so the format must outlive the compiled
        // list.
        EXPECT_EQ(p[i].text, kFormat + w.offset);
        EXPECT_EQ(p[i].length, w.length);
    }
    // The list ends at the first piece whose text is null.
    EXPECT_EQ(p[i].text, nullptr);

    // Fields beyond 16 bits are held at 32767.
    std::array<VORN_FMT_PIECE, VORN_FMT_LIST_SIZE> big = {};
    ASSERT_EQ(VORN_FormatCompile(big.data(), "%70000.99999d"), 0);
    EXPECT_EQ(big[0].width, 32767);
    EXPECT_EQ(big[0].precision, 32767);

    // The kinds that the conversion and its length letter select.
    struct KindCase { const char* format; uint8_t kind; };
    // Each format compiles to exactly one piece and then the end marker. "%Zd" gets the same kind
    // as "%zu".
    const KindCase kKinds[] = {
        {"%c", 3}, {"%s", 4}, {"%lld", 8}, {"%llu", 8}, {"%lu", 9}, {"%ld", 10},
        {"%hhu", 11}, {"%hhi", 12}, {"%ho", 13}, {"%hd", 14}, {"%X", 15}, {"%i", 16},
        {"%n", 17}, {"%zu", 18}, {"%Zd", 18}, {"%td", 19},
    };
    for (const auto& c : kKinds) {
        SCOPED_TRACE(c.format);
        std::array<VORN_FMT_PIECE, VORN_FMT_LIST_SIZE> one = {};
        ASSERT_EQ(VORN_FormatCompile(one.data(), c.format), 0);
        EXPECT_EQ(one[0].kind, c.kind);
        EXPECT_EQ(one[1].text, nullptr);
    }
}

TEST(SprintfUtl, CompileLimitsAndEmptyFormat)
{
    std::array<VORN_FMT_PIECE, VORN_FMT_LIST_SIZE> p = {};
    ASSERT_EQ(VORN_FormatCompile(p.data(), ""), 0);
    EXPECT_EQ(p[0].text, nullptr);
    std::array<char, 4> buf;
    buf.fill('Z');
    // An empty list still writes the terminator and returns 0.
    EXPECT_EQ(VORN_FormatSnprintf(p.data(), buf.data(), 4), 0);
    EXPECT_EQ(buf[0], '\0');

    // 127 pieces fit: "x%d" 63 times and one more "x".
    std::string fits;
    for (int i = 0; i < 63; i++) {
        fits += "x%c";
    }
    fits += "x";
    // The error record is cleared so that the code checked next comes from this compile only.
    ERR_Clear();
    ASSERT_EQ(VORN_FormatCompile(p.data(), fits.c_str()), 0);
    EXPECT_EQ(ERR_GetCode(), 0);
    // Piece 126 is the last one, and it points at the final 'x' in the format.
    EXPECT_EQ(p[126].text, fits.c_str() + fits.size() - 1);
    EXPECT_EQ(p[127].text, nullptr);

    // One more is refused, recorded, and leaves the list as it was.
    std::string too_many = fits + "%d";
    std::array<VORN_FMT_PIECE, VORN_FMT_LIST_SIZE> q = {};
    // The refusal returns -8 and also records it together with the file name below.
    EXPECT_EQ(VORN_FormatCompile(q.data(), too_many.c_str()), -8);
    EXPECT_EQ(ERR_GetCode(), -8);
    EXPECT_STREQ(ERR_GetFile(), "sprintf_utl");
    std::array<VORN_FMT_PIECE, VORN_FMT_LIST_SIZE> zero = {};
    // q is still all zeros, so a refused compile writes no partial list.
    EXPECT_EQ(memcmp(q.data(), zero.data(), sizeof(q)), 0);

    // '*' pieces count too.
    std::string stars;
    // Each "%*.*d" becomes three pieces ("%*", ".*", "d"), so 43 copies make 129 pieces, past the
    // 127 that fit. 42 copies would make 126.
    for (int i = 0; i < 43; i++) {
        stars += "%*.*d";
    }
    EXPECT_EQ(VORN_FormatCompile(q.data(), stars.c_str()), -8);
}

TEST(SprintfUtl, SafeSnprintfIsTheCLibrarys)
{
    std::array<char, 16> buf;
    buf.fill('Z');
    // VORN_SafeSnprintf returns the number of characters it stored. With size 1 it writes nothing
    // at all, not even a NUL, so buf[0] stays 'Z'.
    EXPECT_EQ(VORN_SafeSnprintf(buf.data(), 1, "%s", "abc"), 0);
    EXPECT_EQ(buf[0], 'Z');
    EXPECT_EQ(VORN_SafeSnprintf(buf.data(), 0, "%s", "abc"), 0);
    EXPECT_EQ(VORN_SafeSnprintf(buf.data(), -5, "%s", "abc"), 0);
    EXPECT_EQ(buf[0], 'Z');
    EXPECT_EQ(VORN_SafeSnprintf(nullptr, 16, "%s", "abc"), 0);

    // When the output is cut, the result is the 7 characters actually stored, not the 10 that were
    // produced.
    EXPECT_EQ(VORN_SafeSnprintf(buf.data(), 8, "%s", "abcdefghij"), 7);
    EXPECT_STREQ(buf.data(), "abcdefg");
    EXPECT_EQ(VORN_SafeSnprintf(buf.data(), 2, "%d", 95), 1);
    EXPECT_STREQ(buf.data(), "9");
    EXPECT_EQ(VORN_SafeSnprintf(buf.data(), 16, "%d-%s", 12, "ab"), 5);
    EXPECT_STREQ(buf.data(), "12-ab");
    // Under C's rules "%.0d" of 0 prints nothing and "%#x" of 0 prints "0", which gives "|0".
    EXPECT_EQ(VORN_SafeSnprintf(buf.data(), 8, "%.0d|%#x", 0, 0), 2);   // C's rules
    EXPECT_STREQ(buf.data(), "|0");

    // A conversion that the C library refuses stores nothing.
    buf.fill('Z');
    // After the refusal the call returns 0 and buf[0] is a NUL, so the "ab" before the conversion
    // is not left in the buffer.
    EXPECT_EQ(VORN_SafeSnprintf(buf.data(), 16, "ab%lc", (wint_t)0x100), 0);
    EXPECT_EQ(buf[0], '\0');
}

TEST(SprintfUtl, PrintfWritesAtMost2046Characters)
{
    Capture out(stdout);
    EXPECT_EQ(VORN_Printf("x=%d %pI4\n", 5, "\x0a\x00\x00\x01"), 13);
    EXPECT_EQ(out.Take(), "x=5 10.0.0.1\n");

    std::string big(3000, 'q');
    // The return value is the full 3000, but only the first 2046 characters reach stdout.
    EXPECT_EQ(VORN_Printf("%s", big.c_str()), 3000);
    EXPECT_EQ(out.Take(), std::string(2046, 'q'));
}

TEST(SprintfUtl, SprintfHasNoBound)
{
    std::string big(5000, 'w');
    // 5000 'w' characters plus '!' plus the NUL need 5002 bytes.
    std::vector<char> buf(big.size() + 2);
    EXPECT_EQ(VORN_Sprintf(buf.data(), "%s!", big.c_str()), 5001);
    EXPECT_EQ(std::string(buf.data()), big + "!");
}

TEST(SprintfUtl, TextAddStaysInItsBuffer)
{
    std::vector<char> buf(8);
    VORN_TEXT t;
    VORN_TextInit(&t, buf.data(), 8);
    EXPECT_EQ(VORN_TextAdd(&t, "%s", "abc"), 3);
    // "00042" does not fit in full. Only "0004" joins "abc", and the result is the 7 characters
    // held, because the 8-byte buffer keeps one byte for the NUL.
    EXPECT_EQ(VORN_TextAdd(&t, "%05d", 42), 7);
    // With the buffer full, nothing more is added, and the call still returns the 7 held.
    EXPECT_EQ(VORN_TextAdd(&t, "%pI4", "\x01\x02\x03\x04"), 7);
    EXPECT_STREQ(buf.data(), "abc0004");
}

TEST(SprintfUtl, CharacterClasses)
{
    enum Fn { kNum, kAlnum, kHost, kSet };
    struct Case { Fn fn; const char* text; int len; bool want; };
    // As these rows show, IsNumStr takes one optional leading '-' followed by at least one digit,
    // and looks only at the first len characters. IsAlnumStr takes only ASCII letters and digits,
    // and with len 1 on "@[`{" it checks only '@'. IsHostStr takes letters, digits, '.' and '-',
    // and accepts an empty or null text of length 0. IsAllInSet treats the set string's NUL as a
    // member.
    const Case kCases[] = {
        {kNum, "-5", 2, true},
        {kNum, "0", 1, true},
        {kNum, "0123456789", 10, true},
        {kNum, "-", 1, false},
        {kNum, "+5", 2, false},
        {kNum, "1a", 2, false},
        {kNum, "--5", 3, false},
        {kNum, "5-", 2, false},
        {kNum, "12x", 2, true},           // only the counted characters
        {kNum, "", 0, false},
        {kNum, "5", -1, false},
        {kNum, nullptr, 3, false},
        {kAlnum, "aZ09", 4, true},
        {kAlnum, "a-b", 3, false},
        {kAlnum, "a b", 3, false},
        {kAlnum, "\xc3\xa9", 2, false},
        {kAlnum, "@[`{", 1, false},
        {kAlnum, "a", 0, false},
        {kAlnum, nullptr, 0, false},
        {kHost, "www.example-1.com", 17, true},
        {kHost, "a_b", 3, false},
        {kHost, "a:b", 3, false},
        {kHost, "", 0, true},
        {kHost, nullptr, 0, true},
        {kHost, nullptr, 4, false},
        {kSet, "abcab", 5, true},
        {kSet, "abd", 3, false},
        {kSet, "a\0b", 3, true},          // NUL is a member
        {kSet, "", 0, true},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(std::string(c.text ? c.text : "(null)") + " fn " + std::to_string(c.fn));
        // Each row names which predicate to call, and IsAllInSet always checks against the set
        // "abc".
        bool got = c.fn == kNum     ? VORN_IsNumStr(c.text, c.len)
                   : c.fn == kAlnum ? VORN_IsAlnumStr(c.text, c.len)
                   : c.fn == kHost  ? VORN_IsHostStr(c.text, c.len)
                                    : VORN_IsAllInSet(c.text, c.len, "abc");
        EXPECT_EQ(got, c.want);
    }
}
