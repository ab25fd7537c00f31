#include "cfgscan.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>

namespace {

bool is_name_start(char c) { return isalpha(static_cast<unsigned char>(c)) || c == '*'; }
bool is_name_char(char c)
{
    return isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '*';
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex_digit(char c) { return isxdigit(static_cast<unsigned char>(c)) != 0; }

enum num_kind : int { NUM_INT = 0, NUM_HEX = 1, NUM_FLOAT = 2 };

// A number token as libconfig's scanner takes it: the longest match of its
// forms, whatever follows (a setting may end without ';', so a name glued
// to a number starts the next setting).
struct num_token {
    size_t len = 0;  // 0: no number starts here
    num_kind kind = NUM_INT;
    bool suffix = false;  // an integer with the L (or LL) suffix: 64 bits
};

size_t digits_at(std::string_view t, size_t i, bool (*is)(char))
{
    size_t j = i;
    while (j < t.size() && is(t[j])) ++j;
    return j - i;
}

// The forms: [-+]?[0-9]+ and 0[Xx][0-9A-Fa-f]+, each with an optional L or
// LL (upper case only), and the floats [-+]?[0-9]*\.[0-9]*([eE][-+]?[0-9]+)?
// and [-+]?[0-9]+(\.[0-9]*)?[eE][-+]?[0-9]+.  No two forms match the same
// length.
num_token number_at(std::string_view t, size_t i)
{
    num_token best;
    const auto take = [&](size_t len, num_kind kind) {
        bool suffix = false;
        if (kind != NUM_FLOAT && i + len < t.size() && t[i + len] == 'L') {
            suffix = true;
            len += i + len + 1 < t.size() && t[i + len + 1] == 'L' ? 2 : 1;
        }
        if (len > best.len) best = {len, kind, suffix};
    };
    const size_t sign = t[i] == '-' || t[i] == '+' ? 1 : 0;
    const size_t lead = i + sign;
    const size_t d = digits_at(t, lead, is_digit);
    if (d) take(sign + d, NUM_INT);
    if (!sign && i + 1 < t.size() && t[i] == '0' && (t[i + 1] == 'x' || t[i + 1] == 'X'))
        if (const size_t h = digits_at(t, i + 2, is_hex_digit)) take(2 + h, NUM_HEX);
    size_t m = lead + d;
    const bool dot = m < t.size() && t[m] == '.';
    if (dot) m += 1 + digits_at(t, m + 1, is_digit);
    bool exp = false;
    if ((dot || d) && m < t.size() && (t[m] == 'e' || t[m] == 'E')) {
        size_t e = m + 1;
        if (e < t.size() && (t[e] == '-' || t[e] == '+')) ++e;
        if (const size_t ed = digits_at(t, e, is_digit)) {
            m = e + ed;
            exp = true;
        }
    }
    if (dot || exp) take(m - i, NUM_FLOAT);
    return best;
}

// 0 when libconfig keeps the value of the number token t as written; else
// the bits it had to fit in: 32 for an unsuffixed integer, 64 for one with
// the L suffix.  Hex literals are read as unsigned: anything past
// 0x7fffffff (0x7fffffffffffffff with L) comes out changed.
int wide_bits(std::string_view t, const num_token &num)
{
    if (num.kind == NUM_FLOAT) return 0;
    const int bits = num.suffix ? 64 : 32;
    std::string body(t.substr(0, t.find('L')));
    errno = 0;
    if (num.kind == NUM_HEX) {
        const unsigned long long v = strtoull(body.c_str() + 2, nullptr, 16);
        const unsigned long long hi = num.suffix ? LLONG_MAX : INT_MAX;
        return errno == ERANGE || v > hi ? bits : 0;
    }
    const long long v = strtoll(body.c_str(), nullptr, 10);
    if (errno == ERANGE) return bits;
    return !num.suffix && (v < INT_MIN || v > INT_MAX) ? bits : 0;
}

// The length of an include directive starting at the beginning of a line
// at text[i] up to its opening quote ("  @include  \""), or 0 when there is
// none: libconfig takes [ \t]*@include[ \t]+" there and nowhere else.
size_t directive_at(std::string_view text, size_t i)
{
    size_t j = i;
    while (j < text.size() && (text[j] == ' ' || text[j] == '\t')) ++j;
    constexpr std::string_view word = "@include";
    if (text.substr(j, word.size()) != word) return 0;
    j += word.size();
    const size_t blanks = j;
    while (j < text.size() && (text[j] == ' ' || text[j] == '\t')) ++j;
    if (j == blanks || j >= text.size() || text[j] != '"') return 0;
    return j + 1 - i;
}

// The level whose last assignment a value belongs to: the innermost group
// (or the top level); the lists and arrays above it give the element.
void note_wide(cfg_scan *sc, int line, const std::string &file, std::string token, int bits)
{
    size_t g = sc->levels.size() - 1;
    while (g > 0 && sc->levels[g].open != '{') --g;
    const cfg_scan_level &owner = sc->levels[g];
    wide_literal w{line, file, owner.name ? *owner.name : std::string(), owner.setting,
                   {}, std::move(token), bits};
    for (size_t k = g + 1; k < sc->levels.size(); ++k) w.elems.push_back(sc->levels[k].index);
    // Inside levels too deep to follow, the element is not known.
    if (sc->untracked) w.setting = -1;
    sc->found.push_back(std::move(w));
}

}  // namespace

int scan_cfg_text(cfg_scan *sc, std::string_view text, const std::string &file)
{
    int line = 1;
    size_t i = 0;
    const size_t n = text.size();
    sc->end = CFG_END_CLOSED;
    sc->end_line = 0;
    while (i < n) {
        const char c = text[i];
        const size_t directive = (i == 0 || text[i - 1] == '\n') ? directive_at(text, i) : 0;
        if (directive) {
            const size_t at = i + directive;
            size_t end = at;
            while (end < n && text[end] != '"') ++end;
            const int dline = line;
            if (end >= n) {
                // At the end of the main text libconfig reads no more;
                // at the end of an included one it would read on after
                // the directive.
                sc->end = CFG_END_IN_INCLUDE;
                sc->end_line = dline;
                return 0;
            }
            for (size_t k = at; k < end; ++k) line += text[k] == '\n';
            if (sc->on_include)
                if (int rc = sc->on_include(sc->arg, sc, text.substr(at, end - at), at, dline))
                    return rc;
            sc->end = CFG_END_CLOSED;
            sc->end_line = 0;
            i = end + 1;
        } else if (c == '\n') {
            ++line;
            ++i;
        } else if (c == '#' || (c == '/' && i + 1 < n && text[i + 1] == '/')) {
            while (i < n && text[i] != '\n') ++i;
        } else if (c == '/' && i + 1 < n && text[i + 1] == '*') {
            const int from = line;
            for (i += 2; i < n && !(text[i] == '*' && i + 1 < n && text[i + 1] == '/'); ++i)
                if (text[i] == '\n') ++line;
            if (i >= n) {
                sc->end = CFG_END_IN_COMMENT;
                sc->end_line = from;
                return 0;
            }
            i += 2;
        } else if (c == '"') {
            const int from = line;
            for (++i; i < n && text[i] != '"'; ++i) {
                if (text[i] == '\\' && i + 1 < n) ++i;
                if (text[i] == '\n') ++line;
            }
            if (i >= n) {
                sc->end = CFG_END_IN_STRING;
                sc->end_line = from;
                return 0;
            }
            ++i;
        } else if (is_name_start(c)) {
            const size_t start = i;
            while (i < n && is_name_char(text[i])) ++i;
            sc->pending = std::make_shared<const std::string>(text.substr(start, i - start));
        } else if (c == '=' || c == ':') {
            if (!sc->untracked) {
                sc->levels.back().setting = sc->assigned;
                sc->levels.back().name = sc->pending;
            }
            ++sc->assigned;
            ++i;
        } else if (c == '{' || c == '(' || c == '[') {
            if (sc->untracked || sc->levels.size() > CFG_SCAN_MAX_LEVELS)
                ++sc->untracked;
            else
                sc->levels.emplace_back().open = c;
            ++i;
        } else if (c == '}' || c == ')' || c == ']') {
            if (sc->untracked)
                --sc->untracked;
            else if (sc->levels.size() > 1)
                sc->levels.pop_back();
            ++i;
        } else if (c == ',') {
            cfg_scan_level &top = sc->levels.back();
            if (!sc->untracked && (top.open == '(' || top.open == '[')) ++top.index;
            ++i;
        } else if (const num_token num = number_at(text, i); num.len) {
            const std::string_view token = text.substr(i, num.len);
            if (const int bits = wide_bits(token, num))
                note_wide(sc, line, file, std::string(token), bits);
            i += num.len;
        } else {
            ++i;
        }
    }
    return 0;
}

std::vector<wide_literal> find_wide_literals(std::string_view text)
{
    cfg_scan sc;
    scan_cfg_text(&sc, text, "");
    return std::move(sc.found);
}
