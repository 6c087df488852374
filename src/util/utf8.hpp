#pragma once
// UTF-8 by code point. std::string holds bytes; where a text must be
// well-formed UTF-8 (names counted in characters, JSON output, key rules)
// these helpers decide. Also the one table of white space and the one ASCII
// lower-casing.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwick {

// Whether the bytes are well-formed UTF-8 (no overlong forms, surrogates or
// values beyond U+10FFFF). The one validity check: every reader asks it.
bool utf8_valid(std::string_view text);

// The Unicode scalar values of well-formed UTF-8, or none.
std::optional<std::u32string> utf8_decode(std::string_view text);

// The UTF-8 bytes of one scalar value (U+FFFD for a surrogate or a value
// beyond U+10FFFF).
std::string utf8_encode(char32_t c);

// Length of the well-formed sequence at `at` (1 to 4), or 0 when the bytes
// there do not form one; `code_point` receives the decoded value.
std::size_t utf8_sequence(std::string_view text, std::size_t at, char32_t& code_point);

// The text with one U+FFFD for each maximal ill-formed part (a cut
// three-byte sequence is one part): how text read from the wire is shown.
std::string utf8_replace_bad_runs(std::string_view text);
// The text with one U+FFFD for each byte that begins no well-formed sequence:
// distinct names stay distinct in length where they are written out.
std::string utf8_replace_bad_bytes(std::string_view text);

// Characters in the text: each well-formed sequence counts one, and so does
// each byte that begins none.
std::size_t utf8_count(std::string_view text);
// The longest beginning of the text of at most `chars` characters, counted as
// utf8_count counts; never cuts a well-formed sequence.
std::string_view utf8_prefix(std::string_view text, std::size_t chars);

// The longest beginning of the text of at most `bytes` bytes that does not
// end inside a UTF-8 sequence.
std::string_view utf8_prefix_bytes(std::string_view text, std::size_t bytes);

// User-perceived characters: extended grapheme clusters by the rules of
// Unicode Standard Annex 29, so that a flag or a family emoji built from
// several code points counts one. Each byte that begins no well-formed
// sequence is taken as one U+FFFD, as utf8_replace_bad_bytes gives it.
std::size_t utf8_graphemes(std::string_view text);

// The control characters: U+0000 to U+001F and U+007F to U+009F.
bool is_control(char32_t c);
// Whether the text holds one, the C1 ones as UTF-8 (a byte that begins no
// well-formed sequence is no character, and no control either).
bool holds_control(std::string_view text);
// The text with each control character written as \xNN or \u00NN, for a
// line of the log or a sentence, where the character itself would end the
// line or move the cursor.
std::string escape_controls(std::string_view text);

// Unicode white space (the White_Space property).
bool is_unicode_space(char32_t c);
// The text without Unicode white space at either end; ill-formed bytes stay.
std::string_view trim_unicode_space(std::string_view text);
// The text without ASCII white space (space, tab, CR, LF, FF, VT) at either end.
std::string_view trim_ascii_space(std::string_view text);

// ASCII case folding: A-Z become a-z, every other byte stays, so UTF-8 text
// and names compare the same way in every locale.
char ascii_lower(char c);
std::string ascii_lower(std::string_view text);

// Full Unicode lower-case mapping (ICU's language-neutral root locale, so
// that capital I with a dot above becomes i and a combining dot), for
// orders a person reads. Ill-formed bytes become U+FFFD first.
std::string unicode_lower(std::string_view text);

// The text in double quotes as a refusal shows it: quotes, backslashes and
// controls escaped (\n, \0, \u{1b}), bytes that are not UTF-8 as \x{ff}.
std::string debug_quoted(std::string_view text);

}  // namespace tarnwick
