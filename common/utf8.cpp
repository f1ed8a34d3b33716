/*
 * Decodes, encodes and checks UTF-8 one character at a time, and tells which characters count as
 * printable. DecodeRune carries the rules for well-formed input; Valid walks a text with it and
 * stops at the first failure. IsPrint settles by range what it can and asks a C locale about the
 * rest. That locale is made on first use and shared by later calls, so the process's own locale
 * does not matter.
 */
#include "common/utf8.h"

#include <locale.h>

#include <clocale>
#include <cwctype>

#include "common/space.h"

namespace common::utf8 {

// Requires a non-empty s, as s[0] is read at once. A failure has width 1, so a caller that steps
// by width tries again at the next byte.
Decoded DecodeRune(std::string_view s) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1, true};
  // Checks the length first, so a cut-off sequence fails without a read past the end.
  auto cont = [&](std::size_t i) {
    return i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80;
  };
  auto at = [&](std::size_t i) { return static_cast<char32_t>(static_cast<unsigned char>(s[i])); };
  const Decoded bad{kRuneError, 1, false};
  // 0xC0 and 0xC1 are left out, as they could encode only values below 0x80. C3 A9 gives (3 << 6)
  // | 0x29 = 0xE9.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (!cont(1)) return bad;
    return {((b0 & 0x1Fu) << 6) | (at(1) & 0x3F), 2, true};
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (!cont(1) || !cont(2)) return bad;
    char32_t r = ((b0 & 0x0Fu) << 12) | ((at(1) & 0x3F) << 6) | (at(2) & 0x3F);
    // Refuses overlong forms and surrogates: E0 80 80 gives 0, ED A0 80 gives 0xD800.
    if (r < 0x800 || (r >= 0xD800 && r <= 0xDFFF)) return bad;
    return {r, 3, true};
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return bad;
    char32_t r =
        ((b0 & 0x07u) << 18) | ((at(1) & 0x3F) << 12) | ((at(2) & 0x3F) << 6) | (at(3) & 0x3F);
    // F4 90 80 80 gives 0x110000, just past the last code point.
    if (r < 0x10000 || r > 0x10FFFF) return bad;
    return {r, 4, true};
  }
  return bad;
}

void AppendRune(std::string& out, char32_t r) {
  // Replaced before the length is chosen, so what is appended is well-formed UTF-8.
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = kRuneError;
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    // U+20AC becomes E2 82 AC.
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

// An empty text is valid.
bool Valid(std::string_view s) {
  while (!s.empty()) {
    if (static_cast<unsigned char>(s[0]) < 0x80) {  // ASCII needs no decoding
      s.remove_prefix(1);
      continue;
    }
    Decoded d = DecodeRune(s);
    if (!d.valid) return false;
    s.remove_prefix(d.width);
  }
  return true;
}

namespace {

// glibc's C.UTF-8 classification follows Unicode; it counts separators and format characters as
// printable where Go does not, so those are excluded here. Above U+009F the separators (Unicode's
// Z categories) are exactly the white space.
bool IsSeparatorOrFormat(char32_t r) {
  if (IsSpace(r)) return true;
  switch (r) {
    case 0x00AD:
    case 0x061C:
    case 0x06DD:
    case 0x070F:
    case 0x08E2:
    case 0x180E:
    case 0xFEFF:
    case 0x110BD:
    case 0x110CD:
    case 0xE0001:
      return true;
    default:
      break;
  }
  // Format characters that lie in runs; U+200B, the zero-width space, falls in the first.
  return (r >= 0x2000 && r <= 0x200F) || (r >= 0x202A && r <= 0x202E) ||
         (r >= 0x2060 && r <= 0x206F) || (r >= 0x0600 && r <= 0x0605) ||
         (r >= 0xFFF9 && r <= 0xFFFB) || (r >= 0x13430 && r <= 0x1343F) ||
         (r >= 0x1BCA0 && r <= 0x1BCA3) || (r >= 0x1D173 && r <= 0x1D17A) ||
         (r >= 0xE0020 && r <= 0xE007F);
}

locale_t Utf8Locale() {
  // Initialised once, even when several threads call at the same time; stays 0 if the locale
  // cannot be made.
  static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return loc;
}

}  // namespace

bool IsPrint(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  if (r < 0xA0 || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return false;
  if (IsSeparatorOrFormat(r)) return false;
  if ((r >= 0xE000 && r <= 0xF8FF) || r >= 0xF0000) return false;  // private use
  locale_t loc = Utf8Locale();
  // Without the locale, whatever passed the tests above counts as printable, unassigned code
  // points included.
  if (loc == static_cast<locale_t>(0)) return true;
  return iswprint_l(static_cast<wint_t>(r), loc) != 0;
}

}  // namespace common::utf8
