// The one strict JSON reader (RFC 8259) for every JSON text the program
// takes in: the state file and the server's token answer. It reads a text
// as a pull cursor, value by value, so that a decoder keeps only what it
// needs and a large text never has to be whole in memory.
//
// Strings are decoded with the rule of base/utf8.h: a byte that starts no
// valid UTF-8 sequence, and an escaped lone surrogate, each read as U+FFFD.
// Nesting is followed without recursion, so deep input cannot exhaust the
// stack. Errors are values (never exceptions) naming the byte offset in the
// whole text; after a syntax error, errorOffset() names the byte that broke
// the text.
//
// Thread contract: a JsonReader is a single-threaded cursor over a text that
// must outlive it, or over a source that hands the text out a piece at a
// time. The free functions are pure; any thread.
#ifndef VORTANEXA_BASE_JSON_READER_H_
#define VORTANEXA_BASE_JSON_READER_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vx {

// The value of an integer literal as ReadNumber gives it (no fraction, no
// exponent), or nullopt when it lies outside the int64 range.
std::optional<int64_t> ParseJSONInt64(std::string_view literal);

// The rule by which a decoded member key names a field, given as lower-case
// ASCII: equal when letter case is ignored as Unicode simple case folding
// ignores it. Besides the ASCII letters, two non-ASCII letters fold into
// ASCII ones: U+212A KELVIN SIGN to 'k' and U+017F LATIN SMALL LETTER LONG S
// to 's'.
bool JsonKeyMatches(std::string_view key, std::string_view field);

class JsonReader {
 public:
  enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject, kEnd, kInvalid };

  explicit JsonReader(std::string_view text) : text_(text) {}

  // Fills up to `n` bytes of `buf` with the text's next bytes; returns the
  // count, 0 at the end of the text.
  using Source = std::function<Result<size_t>(char* buf, size_t n)>;
  // Reads from `source` through a buffer of `window` bytes, which grows
  // only to hold a single string or number longer than it.
  explicit JsonReader(Source source, size_t window = size_t{1} << 20);

  // The source's error, once one has ended the text early. The reader's
  // own error then says the text ended unexpectedly.
  const std::optional<Error>& readError() const { return readError_; }

  // Skips white space and tells what the next value is, by its first byte.
  Kind Peek();
  // Consumes the literal null if it comes next.
  bool TryNull();

  // Each Read expects the value of its type next (after white space); any
  // other type is an error naming `what`.
  Status ReadBool(bool* out, std::string_view what);
  // `*out` views the text itself when the string holds no escape and no
  // invalid byte, else `scratch`; valid until the next call on the reader.
  Status ReadString(std::string* scratch, std::string_view* out, std::string_view what);
  // An integer literal (no fraction, no exponent) within the int64 range.
  Status ReadInt64(int64_t* out, std::string_view what);
  // Any number literal: `*literal` views it (valid until the next call on
  // the reader); `*integral` tells whether it has neither fraction nor
  // exponent.
  Status ReadNumber(std::string_view* literal, bool* integral, std::string_view what);
  // Any one well-formed value.
  Status SkipValue();

  // Objects and arrays: Begin, then Next until it yields false (which
  // consumes the closing bracket). Each Next that yields true must be
  // followed by reading or skipping exactly one value. A member's `*key`
  // is as ReadString's `*out`: valid until the next call on the reader.
  Status BeginObject(std::string_view what);
  Result<bool> NextMember(std::string* scratch, std::string_view* key);
  Status BeginArray(std::string_view what);
  Result<bool> NextElement();

  // Succeeds when nothing but white space remains.
  Status Finish();

  size_t offset() const { return base_ + pos_; }
  // After a syntax error: the offset in the whole text of the first byte
  // that cannot continue it; the text's length when it ended too early.
  size_t errorOffset() const { return stop_; }

 private:
  void SkipSpace();
  // A syntax error at pos_; `at`, when given, is the index of the byte
  // that broke the text, if that lies past pos_.
  Error Syntax(std::string_view what, size_t at = kNoMark);
  Error WrongType(std::string_view what);
  Status Literal(std::string_view word);
  // The error of a literal that is not `word`, at its first wrong byte.
  [[gnu::cold]] Error LiteralError(std::string_view word);
  // Scans a number; reports whether it had a fraction or an exponent.
  Status ScanNumber(bool* integral);
  Status ScanString(std::string* scratch, std::string_view* out);
  Result<bool> NextItem(char close);
  // Reads more of the source after the end of text_, first dropping the
  // bytes before pos_ (and before mark_, when set): indices into text_ move
  // down by the growth of base_. False when nothing more comes.
  bool More();

  static constexpr size_t kNoMark = ~size_t{0};

  std::string_view text_;
  size_t pos_ = 0;
  // Streaming only: the source, its buffer, where text_ starts in the whole
  // text, and the start of a token that must stay in the buffer.
  Source source_;
  std::unique_ptr<char[]> buf_;
  size_t cap_ = 0;
  size_t base_ = 0;
  size_t mark_ = kNoMark;
  bool ended_ = false;
  std::optional<Error> readError_;
  size_t stop_ = 0;  // see errorOffset
  // One entry per open object or array: true until its first item.
  std::vector<bool> first_;
};

}  // namespace vx

#endif  // VORTANEXA_BASE_JSON_READER_H_
