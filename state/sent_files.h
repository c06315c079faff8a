// SentFileMap: the base names an upload session has sent, each with its
// value (true: sent; false: listed as not sent by a loaded file), read and
// written in the byte order of the names. Lookups are exact and
// case-sensitive; the order is that of the names' bytes taken as unsigned.
//
// A session can reach millions of names, so the map stores them compactly
// in two parts, and a name lives in exactly one of them:
//
//  - The settled part holds names in byte order, front-coded: each entry
//    keeps only the bytes that differ from the entry before it, and every
//    16th entry starts a block with its name whole. A lookup is a binary
//    search over the blocks' first names and a scan of one block. Entries
//    live in chunks of at most 256 KiB. Names that arrive in byte order (a
//    loaded file, a folder's names) go straight onto its end.
//    A blocked Bloom filter of the settled names (about 1.5-3 bytes a name)
//    answers most lookups of absent names, the common case of a new
//    session, without the search.
//  - The recent part holds the names added out of order since the last
//    merge: an arena of whole names, an open-addressing hash table of their
//    offsets (with a part of each name's hash, so a probe rarely touches the
//    arena), and their byte order, sorted lazily when an ordered walk needs
//    it. When it outgrows an eighth of the settled part (and 4,096 names) it
//    is merged into the settled part in one pass, which frees each old chunk
//    as soon as it has been read.
//
// NF-e names (51 bytes) take about 22-26 bytes each once settled, and up
// to about 10 more per name while the recent part is at its largest.
//
// Thread contract: none of its own. Const members may sort the recent
// names or rebuild the Bloom filter (mutable state), so a map shared
// between threads needs one lock for reading and writing alike (during a
// run, Pipeline::mu). Iterators and string views from it are valid until
// the next change of the map.
#ifndef VORTANEXA_STATE_SENT_FILES_H_
#define VORTANEXA_STATE_SENT_FILES_H_

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vx {

class SentFileMap {
 public:
  using value_type = std::pair<std::string_view, bool>;
  class const_iterator;
  using iterator = const_iterator;

  SentFileMap() = default;
  // As std::map: of two entries with one name, the first is kept.
  SentFileMap(std::initializer_list<std::pair<std::string_view, bool>> entries);

  size_t size() const { return settledCount_ + recentOrder_.size(); }
  bool empty() const { return size() == 0; }
  void clear();

  // The value recorded for `name`, or nullopt when it is absent.
  std::optional<bool> Find(std::string_view name) const;
  size_t count(std::string_view name) const { return Find(name).has_value() ? 1 : 0; }

  // Records `name` with `value`, replacing the value of a present name.
  void Set(std::string_view name, bool value);
  // Adds `name` with `value` when absent; true when it was added.
  bool emplace(std::string_view name, bool value);

  // As std::map: adds `name` with false when absent. The result assigns
  // through Set and reads through Find.
  class ValueRef {
   public:
    ValueRef& operator=(bool value) {
      map_->Set(name_, value);
      return *this;
    }
    operator bool() const { return map_->Find(name_).value_or(false); }

   private:
    friend class SentFileMap;
    ValueRef(SentFileMap* map, std::string_view name) : map_(map), name_(name) {}
    SentFileMap* map_;
    std::string name_;
  };
  ValueRef operator[](std::string_view name);

  // In byte order of the names.
  const_iterator begin() const;
  const_iterator end() const;

  bool operator==(const SentFileMap& other) const;

  // Bytes of memory the map holds (capacity of its parts).
  size_t MemoryBytes() const;

 private:
  // Where a block of the settled part starts: its first entry is at
  // chunks_[chunk] + offset, and it runs to the next block's start or the
  // chunk's end.
  struct BlockRef {
    uint32_t chunk;
    uint32_t offset;
  };

  // Reads a settled part entry by entry, in order. Valid while the chunks
  // and blocks it reads do not change.
  class Cursor {
   public:
    Cursor() = default;
    Cursor(const std::vector<std::string>* chunks, const std::vector<BlockRef>* blocks)
        : chunks_(chunks), blocks_(blocks) {}
    // Steps to the next entry; false after the last.
    bool Next();
    std::string_view name() const { return name_; }
    bool value() const { return value_; }
    // The chunk of the entry read last.
    size_t chunk() const { return chunk_; }

   private:
    const std::vector<std::string>* chunks_ = nullptr;
    const std::vector<BlockRef>* blocks_ = nullptr;
    size_t block_ = 0;  // the next block to enter
    size_t chunk_ = 0;
    const char* p_ = nullptr;
    const char* end_ = nullptr;
    std::string name_;
    bool value_ = false;
  };

  std::string_view RecentName(uint32_t offset) const;
  bool RecentValue(uint32_t offset) const;
  // The recent entry's value byte, or nullptr when `name` is not recent.
  char* FindRecent(std::string_view name, uint64_t hash) const;
  // The settled entry's byte that carries its value in bit 0, or nullptr.
  const char* FindSettled(std::string_view name, uint64_t hash) const;
  void AddRecent(std::string_view name, uint64_t hash, bool value);
  void GrowSlots();
  // The Bloom filter: false when `hash`'s name is surely not settled.
  bool MaySettled(uint64_t hash) const;
  void AddToBloom(uint64_t hash) const;
  // Makes a filter of every settled name, with room to grow.
  void RebuildBloom() const;
  // Sorts the recent names added since the last ordering in among the rest.
  void OrderRecent() const;
  // Merges the recent part into the settled part.
  void Merge();
  // Appends an entry to the settled part. REQUIRES: `name` > lastName_ (or
  // the part is empty).
  void AppendSettled(std::string_view name, bool value, uint64_t hash);

  // Settled part.
  std::vector<std::string> chunks_;
  std::vector<BlockRef> blocks_;
  size_t settledCount_ = 0;
  size_t lastBlockEntries_ = 0;  // entries in the last block
  std::string lastName_;         // the settled part's greatest name
  // Blocks of 512 bits; it holds the first bloomHeld_ settled names, and is
  // rebuilt on a lookup when that falls short (a load appends millions of
  // names before the first lookup). Only for large settled parts.
  mutable std::vector<uint64_t> bloom_;
  mutable size_t bloomHeld_ = 0;
  mutable size_t bloomRoom_ = 0;  // names it can take before it is too full

  // Recent part. Entry at offset o: varint length, value byte, name bytes.
  std::string recentArena_;
  // High 32 bits: the name's hash's high half; low 32: offset + 1. 0 marks
  // an empty slot.
  std::vector<uint64_t> slots_;
  // Every recent offset; the first recentSorted_ in byte order of names.
  mutable std::vector<uint32_t> recentOrder_;
  mutable size_t recentSorted_ = 0;
};

// Walks both parts in byte order, merging them.
class SentFileMap::const_iterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = SentFileMap::value_type;
  using difference_type = std::ptrdiff_t;
  using pointer = void;
  using reference = value_type;

  const_iterator() = default;
  value_type operator*() const;
  const_iterator& operator++();
  const_iterator operator++(int) {
    const_iterator old = *this;
    ++*this;
    return old;
  }
  bool operator==(const const_iterator& other) const { return index_ == other.index_; }

 private:
  friend class SentFileMap;
  // Picks the smaller of the two sides' next entries.
  void Pick();

  const SentFileMap* map_ = nullptr;
  size_t index_ = 0;  // ordinal of the current entry; size() at the end
  Cursor settled_;
  bool settledHas_ = false;  // settled_ stands on an entry not yet passed
  size_t recent_ = 0;        // the next position in recentOrder_
  bool fromSettled_ = false;
};

}  // namespace vx

#endif  // VORTANEXA_STATE_SENT_FILES_H_
