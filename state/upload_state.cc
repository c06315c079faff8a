#include "state/upload_state.h"

#include <charconv>
#include <cstring>
#include <memory>

#include "base/strings.h"
#include "platform/file.h"
#include "platform/pages.h"
#include "state/json_text.h"

namespace vx {
namespace {

// SaveState hands the text to the file in pieces of about this size, so a
// large record never sits in memory twice and the buffer stays in cache.
constexpr size_t kWriteChunk = 1 << 20;

// A fixed output buffer that is passed to a flush function whenever the
// next piece would not fit. A false from the flush function stops all
// further output; ok() then tells so.
class ChunkedText {
 public:
  using FlushFn = bool (*)(void* ctx, std::string_view text);

  ChunkedText(size_t chunk, FlushFn flush, void* ctx)
      : buf_(new char[chunk]), cap_(chunk), flush_(flush), ctx_(ctx) {}

  bool ok() const { return ok_; }

  void Append(std::string_view text) {
    if (text.size() > cap_ - len_) {
      Flush();
      if (text.size() > cap_) {  // larger than the whole buffer: straight through
        if (ok_) ok_ = flush_(ctx_, text);
        return;
      }
    }
    std::memcpy(buf_.get() + len_, text.data(), text.size());
    len_ += text.size();
  }

  void AppendInt(int64_t v) {
    char digits[24];
    const auto r = std::to_chars(digits, digits + sizeof digits, v);
    Append(std::string_view(digits, static_cast<size_t>(r.ptr - digits)));
  }

  // `text` as a quoted JSON string.
  void AppendString(std::string_view text) {
    if (IsPlainJSONText(text) && text.size() + 2 <= cap_) {
      if (text.size() + 2 > cap_ - len_) Flush();
      char* p = buf_.get() + len_;
      p[0] = '"';
      std::memcpy(p + 1, text.data(), text.size());
      p[text.size() + 1] = '"';
      len_ += text.size() + 2;
      return;
    }
    scratch_.clear();
    AppendJSONString(scratch_, text);
    Append(scratch_);
  }

  // Hands over what is buffered.
  void Flush() {
    if (ok_ && len_ > 0) ok_ = flush_(ctx_, std::string_view(buf_.get(), len_));
    len_ = 0;
  }

 private:
  std::unique_ptr<char[]> buf_;
  const size_t cap_;
  size_t len_ = 0;
  FlushFn flush_;
  void* ctx_;
  bool ok_ = true;
  std::string scratch_;
};

void AppendMember(ChunkedText& out, std::string_view key) {
  out.Append("  \"");
  out.Append(key);
  out.Append("\": ");
}

// Writes the state's text to `out` and flushes it. Returns out.ok().
bool EmitState(const UploadState& st, ChunkedText& out) {
  out.Append("{\n");
  AppendMember(out, "session_id");
  out.AppendString(st.SessionID);
  out.Append(",\n");
  AppendMember(out, "folder");
  out.AppendString(st.Folder);
  out.Append(",\n");
  AppendMember(out, "server");
  out.AppendString(st.Server);
  out.Append(",\n");
  AppendMember(out, "started_at");
  out.AppendString(st.StartedAt.ToRFC3339());
  out.Append(",\n");
  const std::pair<std::string_view, int64_t> numbers[] = {{"total_xml", st.TotalXML},
                                                          {"total_ignored", st.TotalIgnored},
                                                          {"batches_sent", st.BatchesSent},
                                                          {"batches_total", st.BatchesTotal}};
  for (const auto& [key, value] : numbers) {
    AppendMember(out, key);
    out.AppendInt(value);
    out.Append(",\n");
  }
  AppendMember(out, "sent_files");
  if (st.SentFiles.empty()) {
    out.Append("{},\n");
  } else {
    out.Append("{");
    bool first = true;
    for (const auto& [name, sent] : st.SentFiles) {
      out.Append(first ? std::string_view("\n    ") : std::string_view(",\n    "));
      first = false;
      out.AppendString(name);
      out.Append(sent ? std::string_view(": true") : std::string_view(": false"));
      if (!out.ok()) return false;
    }
    out.Append("\n  },\n");
  }
  AppendMember(out, "errors");
  if (st.Errors.empty()) {
    out.Append("null\n}");
  } else {
    out.Append("[");
    bool first = true;
    for (const BatchError& e : st.Errors) {
      out.Append(first ? "\n    {\n      \"batch\": " : ",\n    {\n      \"batch\": ");
      first = false;
      out.AppendInt(e.Batch);
      out.Append(",\n      \"error\": ");
      out.AppendString(e.Error);
      out.Append(e.Retried ? ",\n      \"retried\": true\n    }"
                           : ",\n      \"retried\": false\n    }");
    }
    out.Append("\n  ]\n}");
  }
  out.Flush();
  return out.ok();
}

// Case-insensitive match of a key against a field's lower-case ASCII key.
// Besides ASCII letters, U+017F (long s) folds to 's'; the only other
// non-ASCII letter that folds into ASCII, the Kelvin sign, folds to 'k',
// which no key holds.
bool KeyMatches(std::string_view key, std::string_view field) {
  size_t i = 0, j = 0;
  while (i < key.size() && j < field.size()) {
    unsigned char c = static_cast<unsigned char>(key[i]);
    if (c >= 'A' && c <= 'Z') c += 'a' - 'A';
    if (c == static_cast<unsigned char>(field[j])) {
      ++i, ++j;
    } else if (field[j] == 's' && key.substr(i, 2) == "\xC5\xBF") {
      i += 2, ++j;
    } else {
      return false;
    }
  }
  return i == key.size() && j == field.size();
}

template <size_t N>
int FieldIndex(std::string_view key, const std::string_view (&fields)[N]) {
  for (size_t k = 0; k < N; ++k) {
    if (KeyMatches(key, fields[k])) return static_cast<int>(k);
  }
  return -1;
}

constexpr std::string_view kStateKeys[] = {
    "session_id",    "folder",       "server",        "started_at", "total_xml",
    "total_ignored", "batches_sent", "batches_total", "sent_files", "errors"};
constexpr std::string_view kErrorKeys[] = {"batch", "error", "retried"};

Status ReadText(JsonReader& r, std::string* out, std::string_view what) {
  if (r.TryNull()) {
    out->clear();
    return {};
  }
  std::string scratch;
  std::string_view text;
  if (Status s = r.ReadString(&scratch, &text, what); !s) return s;
  out->assign(text);
  return {};
}

Status ReadInt(JsonReader& r, int64_t* out, std::string_view what) {
  if (r.TryNull()) {
    *out = 0;
    return {};
  }
  return r.ReadInt64(out, what);
}

Status ReadFlag(JsonReader& r, bool* out, std::string_view what) {
  if (r.TryNull()) {
    *out = false;
    return {};
  }
  return r.ReadBool(out, what);
}

Status ReadTime(JsonReader& r, Timestamp* out) {
  if (r.TryNull()) {
    *out = Timestamp{};
    return {};
  }
  std::string scratch;
  std::string_view text;
  if (Status s = r.ReadString(&scratch, &text, "started_at"); !s) return s;
  Result<Timestamp> t = Timestamp::ParseRFC3339(text);
  if (!t) return Fail(t.error());
  *out = *t;
  return {};
}

Status ReadSentFiles(JsonReader& r, SentFileMap* out) {
  out->clear();
  if (r.TryNull()) return {};
  if (Status s = r.BeginObject("sent_files"); !s) return s;
  std::string scratch;
  std::string_view name;
  for (;;) {
    Result<bool> more = r.NextMember(&scratch, &name);
    if (!more) return Fail(more.error());
    if (!*more) return {};
    bool sent = false;
    if (Status s = ReadFlag(r, &sent, "sent_files"); !s) return s;
    // Files are written in order, so the end is nearly always the place.
    out->insert_or_assign(out->end(), std::string(name), sent);
  }
}

Status ReadBatchError(JsonReader& r, BatchError* out) {
  *out = BatchError{};
  if (r.TryNull()) return {};
  if (Status s = r.BeginObject("errors"); !s) return s;
  std::string scratch;
  std::string_view key;
  for (;;) {
    Result<bool> more = r.NextMember(&scratch, &key);
    if (!more) return Fail(more.error());
    if (!*more) return {};
    Status s;
    switch (FieldIndex(key, kErrorKeys)) {
      case 0:
        s = ReadInt(r, &out->Batch, "batch");
        break;
      case 1:
        s = ReadText(r, &out->Error, "error");
        break;
      case 2:
        s = ReadFlag(r, &out->Retried, "retried");
        break;
      default:
        s = r.SkipValue();
    }
    if (!s) return s;
  }
}

Status ReadErrors(JsonReader& r, std::vector<BatchError>* out) {
  out->clear();
  if (r.TryNull()) return {};
  if (Status s = r.BeginArray("errors"); !s) return s;
  for (;;) {
    Result<bool> more = r.NextElement();
    if (!more) return Fail(more.error());
    if (!*more) return {};
    BatchError e;
    if (Status s = ReadBatchError(r, &e); !s) return s;
    out->push_back(std::move(e));
  }
}

Status ReadField(JsonReader& r, int field, UploadState* st) {
  switch (field) {
    case 0:
      return ReadText(r, &st->SessionID, "session_id");
    case 1:
      return ReadText(r, &st->Folder, "folder");
    case 2:
      return ReadText(r, &st->Server, "server");
    case 3:
      return ReadTime(r, &st->StartedAt);
    case 4:
      return ReadInt(r, &st->TotalXML, "total_xml");
    case 5:
      return ReadInt(r, &st->TotalIgnored, "total_ignored");
    case 6:
      return ReadInt(r, &st->BatchesSent, "batches_sent");
    case 7:
      return ReadInt(r, &st->BatchesTotal, "batches_total");
    case 8:
      return ReadSentFiles(r, &st->SentFiles);
    case 9:
      return ReadErrors(r, &st->Errors);
    default:
      return r.SkipValue();
  }
}

// Room for a whole file's text. Large files get anonymous memory marked for
// huge pages where the system offers them, so reading tens of megabytes costs
// a handful of page faults instead of one per 4 KiB.
class TextBuffer {
 public:
  TextBuffer() = default;
  TextBuffer(const TextBuffer&) = delete;
  TextBuffer& operator=(const TextBuffer&) = delete;
  ~TextBuffer() { UnmapPages(data_, capacity_); }

  // Makes room for at least `n` bytes, keeping the first `keep`.
  Status Grow(size_t n, size_t keep) {
    constexpr size_t kHugePage = 2 << 20;
    const size_t page = PageSize();
    const size_t capacity = (n + page - 1) / page * page;
    Result<char*> p = MapPages(capacity, capacity >= kHugePage ? kPagesHuge : kPagesPlain);
    if (!p) return Fail(p.error());
    if (data_ != nullptr) {
      std::memcpy(*p, data_, keep);
      UnmapPages(data_, capacity_);
    }
    data_ = *p;
    capacity_ = capacity;
    return {};
  }

  char* data() { return data_; }
  size_t capacity() const { return capacity_; }

 private:
  char* data_ = nullptr;
  size_t capacity_ = 0;
};

}  // namespace

bool UploadState::IsSent(std::string_view baseName) const {
  const auto it = SentFiles.find(baseName);
  return it != SentFiles.end() && it->second;
}

std::vector<std::string> UploadState::FilterUnsent(const std::vector<std::string>& paths) const {
  if (SentFiles.empty()) return paths;
  std::vector<std::string> out;
  for (const std::string& path : paths) {
    std::string_view p = path;
    while (!p.empty() && (p.back() == '/' || p.back() == '\\')) p.remove_suffix(1);
    if (!IsSent(BaseName(p))) out.push_back(path);
  }
  return out;
}

std::string SerializeState(const UploadState& state) {
  std::string out;
  ChunkedText text(
      64 << 10,
      [](void* ctx, std::string_view piece) {
        static_cast<std::string*>(ctx)->append(piece);
        return true;
      },
      &out);
  EmitState(state, text);
  return out;
}

Result<UploadState> ParseState(std::string_view text) {
  JsonReader r(text);
  UploadState st;
  if (r.TryNull()) {
    if (Status s = r.Finish(); !s) return Fail(s.error());
    return st;
  }
  if (Status s = r.BeginObject("o estado"); !s) return Fail(s.error());
  std::string scratch;
  std::string_view key;
  for (;;) {
    Result<bool> more = r.NextMember(&scratch, &key);
    if (!more) return Fail(more.error());
    if (!*more) break;
    if (Status s = ReadField(r, FieldIndex(key, kStateKeys), &st); !s) return Fail(s.error());
  }
  if (Status s = r.Finish(); !s) return Fail(s.error());
  return st;
}

Status SaveState(const UploadState& state, const std::string& path) {
  const std::string dir = DirName(path);
  if (Status s = MakeDirs(dir); !s) return s;

  Result<File> tmp = File::Create(path + ".tmp", File::kTruncate | File::kPrivate);
  if (!tmp) return Fail(tmp.error());

  struct Sink {
    File* file;
    Status written;
  } sink{&*tmp, {}};
  ChunkedText text(
      kWriteChunk,
      [](void* ctx, std::string_view piece) {
        Sink* k = static_cast<Sink*>(ctx);
        k->written = k->file->WriteAll(piece);
        return k->written.has_value();
      },
      &sink);
  if (!EmitState(state, text)) return sink.written;
  if (Status s = tmp->Sync(); !s) return s;
  tmp->Close();
  return RenameReplacing(path + ".tmp", path);
}

Result<std::optional<UploadState>> LoadState(const std::string& path) {
  Result<File> file = File::OpenForRead(path);
  if (!file) {
    if (file.error().Is(ErrorKind::kNotFound)) return std::nullopt;
    return Fail(file.error());
  }
  Result<uint64_t> size = file->Size();
  const size_t expected = size ? static_cast<size_t>(*size) : 0;
  TextBuffer text;
  // One byte more than expected, so that the end is seen without regrowing.
  if (Status s = text.Grow(expected + 1, 0); !s) return Fail(s.error());
  size_t len = 0;
  for (;;) {
    if (len == text.capacity()) {
      if (Status s = text.Grow(2 * len, len); !s) return Fail(s.error());
    }
    Result<size_t> n = file->Read(text.data() + len, text.capacity() - len);
    if (!n) return Fail(n.error());
    if (*n == 0) break;
    len += *n;
  }
  file->Close();

  Result<UploadState> state = ParseState(std::string_view(text.data(), len));
  if (!state) return Fail(state.error());
  return std::optional<UploadState>(std::move(*state));
}

}  // namespace vx
