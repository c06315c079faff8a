#include "state/upload_state.h"

#include <charconv>
#include <cstring>
#include <memory>

#include "base/json_escape.h"
#include "base/json_reader.h"
#include "base/strings.h"
#include "platform/os/file.h"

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

template <size_t N>
int FieldIndex(std::string_view key, const std::string_view (&fields)[N]) {
  for (size_t k = 0; k < N; ++k) {
    if (JsonKeyMatches(key, fields[k])) return static_cast<int>(k);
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

// `out` null: the names are read and checked, and dropped.
Status ReadSentFiles(JsonReader& r, SentFileMap* out) {
  if (out != nullptr) out->clear();
  if (r.TryNull()) return {};
  if (Status s = r.BeginObject("sent_files"); !s) return s;
  std::string scratch, name;
  std::string_view key;
  for (;;) {
    Result<bool> more = r.NextMember(&scratch, &key);
    if (!more) return Fail(more.error());
    if (!*more) return {};
    if (out != nullptr) name.assign(key);  // the key's view ends with the next read
    bool sent = false;
    if (Status s = ReadFlag(r, &sent, "sent_files"); !s) return s;
    // Files are written in order, so the names go onto the map's end.
    if (out != nullptr) out->Set(name, sent);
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

Status ReadField(JsonReader& r, int field, UploadState* st, StateParts parts) {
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
      return ReadSentFiles(r, parts == StateParts::kAll ? &st->SentFiles : nullptr);
    case 9:
      return ReadErrors(r, &st->Errors);
    default:
      return r.SkipValue();
  }
}

Status ReadStateInto(JsonReader& r, UploadState* st, StateParts parts) {
  if (r.TryNull()) return r.Finish();
  if (Status s = r.BeginObject("o estado"); !s) return s;
  std::string scratch;
  std::string_view key;
  for (;;) {
    Result<bool> more = r.NextMember(&scratch, &key);
    if (!more) return Fail(more.error());
    if (!*more) break;
    if (Status s = ReadField(r, FieldIndex(key, kStateKeys), st, parts); !s) return s;
  }
  return r.Finish();
}

// A record from the whole text behind `r`. When the reader's source failed,
// its error is the result.
Result<UploadState> ReadState(JsonReader& r, StateParts parts) {
  UploadState st;
  if (Status s = ReadStateInto(r, &st, parts); !s) {
    if (r.readError()) return Fail(*r.readError());
    return Fail(s.error());
  }
  return st;
}

static_assert(kMaxStateFileBytes == uint64_t{2} << 30, "the message says 2 GiB");
Error TooLarge(uint64_t bytes) {
  return Error::New(StrFormat("tem mais de 2 GiB (%llu bytes)", static_cast<unsigned long long>(bytes)));
}

}  // namespace

bool UploadState::IsSent(std::string_view baseName) const {
  return SentFiles.Find(baseName).value_or(false);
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

Result<UploadState> ParseState(std::string_view text, StateParts parts) {
  JsonReader r(text);
  return ReadState(r, parts);
}

Result<UploadState> ParseStateFrom(StateSource source, size_t window, StateParts parts) {
  JsonReader r(std::move(source), window);
  return ReadState(r, parts);
}

Status SaveState(const UploadState& state, const std::string& path) {
  const std::string dir = DirName(path);
  if (Status s = MakeDirs(dir); !s) return s;

  const std::string tmpPath = path + ".tmp";
  Result<File> tmp = File::Create(tmpPath, File::kTruncate | File::kPrivate);
  if (!tmp) return Fail(tmp.error());  // not ours: what is there is left alone
  // Once it is ours, a save that fails removes it: a partial copy of the
  // record must not sit beside the file (on a full disk, taking the room
  // the next save needs).
  auto failed = [&](Status st) {
    tmp->Close();
    IgnoreError(RemoveFile(tmpPath), "the save's failure is the one reported");
    return st;
  };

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
  if (!EmitState(state, text)) return failed(sink.written);
  if (Status s = tmp->Sync(); !s) return failed(s);
  tmp->Close();
  // (When only the folder's flush failed, the rename is done and there is
  // nothing left to remove.)
  if (Status s = RenameReplacing(tmpPath, path); !s) return failed(s);
  return {};
}

Result<std::optional<UploadState>> LoadState(const std::string& path, StateParts parts) {
  // Without waiting: a FIFO's open would wait for a writer, for ever.
  Result<File> file = File::OpenForRead(path, File::kNoWait);
  if (!file) {
    if (file.error().Is(ErrorKind::kNotFound)) return std::nullopt;
    return Fail(file.error());
  }
  Result<FileKind> kind = file->Kind();
  if (!kind) return Fail(kind.error());
  if (*kind == FileKind::kFolder) return Fail(Error::New("e uma pasta, nao um arquivo"));
  if (*kind != FileKind::kRegular) return Fail(Error::New("nao e um arquivo comum"));
  Result<uint64_t> size = file->Size();
  if (!size) return Fail(size.error());
  if (*size > kMaxStateFileBytes) return Fail(TooLarge(*size));
  // Read and parsed a piece at a time: a file of millions of names is never
  // whole in memory. The bound holds for what is read, too: the file may
  // grow while it is read.
  struct Reader {
    File* file;
    uint64_t total;
  } reader{&*file, 0};
  Result<UploadState> state = ParseStateFrom(
      [&reader](char* buf, size_t n) -> Result<size_t> {
        Result<size_t> got = reader.file->Read(buf, n);
        if (!got) return got;
        reader.total += *got;
        if (reader.total > kMaxStateFileBytes) return Fail(TooLarge(reader.total));
        return got;
      },
      size_t{1} << 20, parts);
  if (!state) return Fail(state.error());
  return std::optional<UploadState>(std::move(*state));
}

}  // namespace vx
