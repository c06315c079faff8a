#include "state/sent_files.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <functional>

namespace vx {
namespace {

// Entries per block of the settled part; the first of each is whole.
constexpr size_t kBlockEntries = 16;
// Chunks of the settled part grow from the first to the largest size.
constexpr size_t kFirstChunk = 1 << 10;
constexpr size_t kLargestChunk = 256 << 10;
// The recent part is merged once it holds more names than this and more
// than an eighth of the settled part.
constexpr size_t kMinRecent = 4096;
constexpr size_t kRecentShare = 8;
// Recent offsets are 32-bit; the part is merged before its arena nears that.
constexpr size_t kMaxRecentArena = size_t{1} << 30;
// The Bloom filter: used from this many settled names; built with about
// 16 bits a name and rebuilt when it falls under 8 (under 2% false hits).
constexpr size_t kBloomFrom = 4096;
constexpr size_t kBloomBuildBits = 16;
constexpr size_t kBloomLeastBits = 8;
constexpr size_t kBloomBlockWords = 8;  // 512 bits, one cache line

void PutVarint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

size_t VarintSize(uint64_t v) {
  size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

uint64_t GetVarint(const char*& p) {
  uint64_t v = 0;
  for (int shift = 0;; shift += 7) {
    const auto b = static_cast<unsigned char>(*p++);
    v |= static_cast<uint64_t>(b & 0x7F) << shift;
    if (b < 0x80) return v;
  }
}

// The length of the common start of `a` and `b`.
size_t CommonPrefix(std::string_view a, std::string_view b) {
  const size_t n = std::min(a.size(), b.size());
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t x, y;
    std::memcpy(&x, a.data() + i, 8);
    std::memcpy(&y, b.data() + i, 8);
    if (x != y) {
      // Little-endian: the lowest differing byte is the first one.
      if constexpr (std::endian::native == std::endian::little) {
        return i + static_cast<size_t>(std::countr_zero(x ^ y)) / 8;
      } else {
        break;
      }
    }
  }
  while (i < n && a[i] == b[i]) ++i;
  return i;
}

uint64_t HashName(std::string_view name) { return std::hash<std::string_view>{}(name); }

}  // namespace

// ---- Reading the settled part --------------------------------------------------

bool SentFileMap::Cursor::Next() {
  while (p_ == end_) {
    if (blocks_ == nullptr || block_ == blocks_->size()) return false;
    const BlockRef b = (*blocks_)[block_];
    const std::string& chunk = (*chunks_)[b.chunk];
    chunk_ = b.chunk;
    p_ = chunk.data() + b.offset;
    const bool sameChunk = block_ + 1 < blocks_->size() && (*blocks_)[block_ + 1].chunk == b.chunk;
    end_ = chunk.data() + (sameChunk ? (*blocks_)[block_ + 1].offset : chunk.size());
    ++block_;
  }
  const uint64_t shared = GetVarint(p_);
  const uint64_t lengthAndValue = GetVarint(p_);
  const size_t unshared = static_cast<size_t>(lengthAndValue >> 1);
  name_.resize(static_cast<size_t>(shared));
  name_.append(p_, unshared);
  value_ = (lengthAndValue & 1) != 0;
  p_ += unshared;
  return true;
}

// ---- The Bloom filter ------------------------------------------------------------

// Six bits in one block: the block from the hash's high bits, the bits from
// the hash mixed once more.
bool SentFileMap::MaySettled(uint64_t hash) const {
  const size_t blocks = bloom_.size() / kBloomBlockWords;
  const uint64_t* block = bloom_.data() + (hash >> 32) % blocks * kBloomBlockWords;
  uint64_t bits = hash * 0x9e3779b97f4a7c15ull;
  for (int i = 0; i < 6; ++i, bits >>= 9) {
    if ((block[(bits >> 6) & 7] & (uint64_t{1} << (bits & 63))) == 0) return false;
  }
  return true;
}

void SentFileMap::AddToBloom(uint64_t hash) const {
  const size_t blocks = bloom_.size() / kBloomBlockWords;
  uint64_t* block = bloom_.data() + (hash >> 32) % blocks * kBloomBlockWords;
  uint64_t bits = hash * 0x9e3779b97f4a7c15ull;
  for (int i = 0; i < 6; ++i, bits >>= 9) block[(bits >> 6) & 7] |= uint64_t{1} << (bits & 63);
}

void SentFileMap::RebuildBloom() const {
  const size_t blocks = std::max<size_t>(1, settledCount_ * kBloomBuildBits / 512);
  std::vector<uint64_t>(blocks * kBloomBlockWords, 0).swap(bloom_);
  bloomRoom_ = blocks * 512 / kBloomLeastBits;
  Cursor c(&chunks_, &blocks_);
  while (c.Next()) AddToBloom(HashName(c.name()));
  bloomHeld_ = settledCount_;
}

// ---- Looking a name up in the settled part -----------------------------------------

const char* SentFileMap::FindSettled(std::string_view name, uint64_t hash) const {
  if (blocks_.empty()) return nullptr;
  if (settledCount_ >= kBloomFrom) {
    if (bloomHeld_ != settledCount_) RebuildBloom();
    if (!MaySettled(hash)) return nullptr;
  }
  // The first name of block b.
  auto first = [&](size_t b) {
    const char* p = chunks_[blocks_[b].chunk].data() + blocks_[b].offset;
    GetVarint(p);  // shared, always 0
    const size_t len = static_cast<size_t>(GetVarint(p) >> 1);
    return std::string_view(p, len);
  };
  // The last block whose first name is not above `name`.
  size_t lo = 0, hi = blocks_.size();
  while (lo < hi) {
    const size_t mid = lo + (hi - lo) / 2;
    if (first(mid) <= name) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  if (lo == 0) return nullptr;
  const size_t b = lo - 1;
  const std::string& chunk = chunks_[blocks_[b].chunk];
  const char* p = chunk.data() + blocks_[b].offset;
  const bool sameChunk = b + 1 < blocks_.size() && blocks_[b + 1].chunk == blocks_[b].chunk;
  const char* end = chunk.data() + (sameChunk ? blocks_[b + 1].offset : chunk.size());

  // Walks the block keeping `match`, the length of the common start of the
  // entry read last and `name`. Every entry read so far is below `name`.
  // An entry sharing more than `match` bytes with the one before is below
  // `name` too; one sharing fewer is above it.
  size_t match = 0;
  while (p < end) {
    const size_t shared = static_cast<size_t>(GetVarint(p));
    const char* valueByte = p;
    const size_t unshared = static_cast<size_t>(GetVarint(p) >> 1);
    const std::string_view rest(p, unshared);
    p += unshared;
    if (shared > match) continue;
    if (shared < match) return nullptr;
    const std::string_view want = name.substr(match);
    const size_t common = CommonPrefix(rest, want);
    if (common == rest.size()) {
      if (common == want.size()) return valueByte;
      match += common;  // the entry is a start of `name`: below it
      continue;
    }
    if (common == want.size()) return nullptr;  // `name` is a start of the entry
    if (static_cast<unsigned char>(rest[common]) > static_cast<unsigned char>(want[common])) {
      return nullptr;
    }
    match += common;
  }
  return nullptr;
}

// ---- Writing the settled part --------------------------------------------------

void SentFileMap::AppendSettled(std::string_view name, bool value, uint64_t hash) {
  // The filter takes the name while it holds every settled name and has room.
  if (bloomHeld_ == settledCount_ && bloomHeld_ < bloomRoom_ && !bloom_.empty()) {
    AddToBloom(hash);
    ++bloomHeld_;
  }
  bool newBlock = blocks_.empty() || lastBlockEntries_ == kBlockEntries;
  size_t shared = newBlock ? 0 : CommonPrefix(lastName_, name);
  auto entrySize = [&](size_t s) {
    const size_t unshared = name.size() - s;
    return VarintSize(s) + VarintSize(uint64_t{unshared} << 1) + unshared;
  };
  size_t need = entrySize(shared);
  if (chunks_.empty() || chunks_.back().capacity() - chunks_.back().size() < need) {
    // Entries never straddle chunks, and neither do blocks.
    if (!newBlock) {
      newBlock = true;
      shared = 0;
      need = entrySize(0);
    }
    const size_t grown = chunks_.empty() ? kFirstChunk : 2 * chunks_.back().capacity();
    std::string chunk;
    chunk.reserve(std::max(need, std::min(grown, kLargestChunk)));
    chunks_.push_back(std::move(chunk));
  }
  std::string& chunk = chunks_.back();
  if (newBlock) {
    blocks_.push_back({static_cast<uint32_t>(chunks_.size() - 1), static_cast<uint32_t>(chunk.size())});
    lastBlockEntries_ = 0;
  }
  const size_t unshared = name.size() - shared;
  PutVarint(chunk, shared);
  PutVarint(chunk, uint64_t{unshared} << 1 | (value ? 1 : 0));
  chunk.append(name.substr(shared));
  ++lastBlockEntries_;
  ++settledCount_;
  lastName_.assign(name);
}

// ---- The recent part -----------------------------------------------------------

std::string_view SentFileMap::RecentName(uint32_t offset) const {
  const char* p = recentArena_.data() + offset;
  const size_t len = static_cast<size_t>(GetVarint(p));
  return std::string_view(p + 1, len);
}

bool SentFileMap::RecentValue(uint32_t offset) const {
  const char* p = recentArena_.data() + offset;
  GetVarint(p);
  return *p != 0;
}

char* SentFileMap::FindRecent(std::string_view name, uint64_t hash) const {
  if (slots_.empty()) return nullptr;
  const size_t mask = slots_.size() - 1;
  const uint64_t tag = hash >> 32;
  for (size_t i = hash & mask;; i = (i + 1) & mask) {
    const uint64_t slot = slots_[i];
    if (slot == 0) return nullptr;
    if (slot >> 32 != tag) continue;
    const char* p = recentArena_.data() + ((slot & 0xFFFFFFFF) - 1);
    const size_t len = static_cast<size_t>(GetVarint(p));
    if (std::string_view(p + 1, len) == name) return const_cast<char*>(p);
  }
}

void SentFileMap::GrowSlots() {
  std::vector<uint64_t> slots(std::max<size_t>(64, 2 * slots_.size()), 0);
  const size_t mask = slots.size() - 1;
  for (uint32_t offset : recentOrder_) {
    const uint64_t hash = HashName(RecentName(offset));
    size_t i = hash & mask;
    while (slots[i] != 0) i = (i + 1) & mask;
    slots[i] = (hash >> 32) << 32 | (uint64_t{offset} + 1);
  }
  slots_.swap(slots);
}

void SentFileMap::AddRecent(std::string_view name, uint64_t hash, bool value) {
  const uint32_t offset = static_cast<uint32_t>(recentArena_.size());
  PutVarint(recentArena_, name.size());
  recentArena_.push_back(value ? 1 : 0);
  recentArena_.append(name);
  recentOrder_.push_back(offset);
  if (2 * recentOrder_.size() > slots_.size()) {
    GrowSlots();  // rehashes every offset, this one included
    return;
  }
  const size_t mask = slots_.size() - 1;
  size_t i = hash & mask;
  while (slots_[i] != 0) i = (i + 1) & mask;
  slots_[i] = (hash >> 32) << 32 | (uint64_t{offset} + 1);
}

void SentFileMap::OrderRecent() const {
  if (recentSorted_ == recentOrder_.size()) return;
  auto less = [this](uint32_t a, uint32_t b) { return RecentName(a) < RecentName(b); };
  const auto mid = recentOrder_.begin() + static_cast<std::ptrdiff_t>(recentSorted_);
  std::sort(mid, recentOrder_.end(), less);
  std::inplace_merge(recentOrder_.begin(), mid, recentOrder_.end(), less);
  recentSorted_ = recentOrder_.size();
}

void SentFileMap::Merge() {
  OrderRecent();
  std::vector<std::string> oldChunks;
  std::vector<BlockRef> oldBlocks;
  oldChunks.swap(chunks_);
  oldBlocks.swap(blocks_);
  const size_t oldCount = settledCount_;
  settledCount_ = 0;
  lastBlockEntries_ = 0;
  lastName_.clear();

  // The new filter is filled as the names pass.
  const size_t total = oldCount + recentOrder_.size();
  bloomHeld_ = bloomRoom_ = 0;
  std::vector<uint64_t>().swap(bloom_);
  if (total >= kBloomFrom) {
    const size_t blocks = total * kBloomBuildBits / 512;
    bloom_.assign(blocks * kBloomBlockWords, 0);
    bloomRoom_ = blocks * 512 / kBloomLeastBits;
  }

  Cursor settled(&oldChunks, &oldBlocks);
  bool more = settled.Next();
  size_t freed = 0;  // old chunks before this one are given back
  for (size_t r = 0; more || r < recentOrder_.size();) {
    if (more && (r == recentOrder_.size() || settled.name() < RecentName(recentOrder_[r]))) {
      AppendSettled(settled.name(), settled.value(), HashName(settled.name()));
      more = settled.Next();
      for (; more && freed < settled.chunk(); ++freed) std::string().swap(oldChunks[freed]);
    } else {
      const std::string_view name = RecentName(recentOrder_[r]);
      AppendSettled(name, RecentValue(recentOrder_[r]), HashName(name));
      ++r;
    }
  }
  std::string().swap(recentArena_);
  std::vector<uint64_t>().swap(slots_);
  std::vector<uint32_t>().swap(recentOrder_);
  recentSorted_ = 0;
}

// ---- The map -------------------------------------------------------------------

SentFileMap::SentFileMap(std::initializer_list<std::pair<std::string_view, bool>> entries) {
  for (const auto& [name, value] : entries) emplace(name, value);
}

void SentFileMap::clear() { *this = SentFileMap(); }

std::optional<bool> SentFileMap::Find(std::string_view name) const {
  const uint64_t hash = HashName(name);
  if (const char* v = FindRecent(name, hash)) return *v != 0;
  if (const char* v = FindSettled(name, hash)) return (*v & 1) != 0;
  return std::nullopt;
}

void SentFileMap::Set(std::string_view name, bool value) {
  const uint64_t hash = HashName(name);
  if (char* v = FindRecent(name, hash)) {
    *v = value ? 1 : 0;
    return;
  }
  if (settledCount_ == 0 || name > lastName_) {
    AppendSettled(name, value, hash);
    return;
  }
  if (const char* found = FindSettled(name, hash)) {
    char* v = const_cast<char*>(found);
    *v = static_cast<char>((*v & ~1) | (value ? 1 : 0));
    return;
  }
  if (recentArena_.size() + name.size() + 16 > kMaxRecentArena) {
    Merge();
    if (name > lastName_) {
      AppendSettled(name, value, hash);
      return;
    }
  }
  AddRecent(name, hash, value);
  if (recentOrder_.size() > std::max(kMinRecent, settledCount_ / kRecentShare)) Merge();
}

bool SentFileMap::emplace(std::string_view name, bool value) {
  if (Find(name).has_value()) return false;
  Set(name, value);
  return true;
}

SentFileMap::ValueRef SentFileMap::operator[](std::string_view name) {
  emplace(name, false);
  return ValueRef(this, name);
}

SentFileMap::const_iterator SentFileMap::begin() const {
  OrderRecent();
  const_iterator it;
  it.map_ = this;
  it.settled_ = Cursor(&chunks_, &blocks_);
  it.settledHas_ = it.settled_.Next();
  it.Pick();
  return it;
}

SentFileMap::const_iterator SentFileMap::end() const {
  const_iterator it;
  it.map_ = this;
  it.index_ = size();
  return it;
}

bool SentFileMap::operator==(const SentFileMap& other) const {
  if (size() != other.size()) return false;
  for (auto a = begin(), b = other.begin(); a != end(); ++a, ++b) {
    if (*a != *b) return false;
  }
  return true;
}

size_t SentFileMap::MemoryBytes() const {
  size_t n = chunks_.capacity() * sizeof(std::string) + blocks_.capacity() * sizeof(BlockRef);
  for (const std::string& c : chunks_) n += c.capacity();
  n += lastName_.capacity() + recentArena_.capacity() + bloom_.capacity() * sizeof(uint64_t);
  n += slots_.capacity() * sizeof(uint64_t) + recentOrder_.capacity() * sizeof(uint32_t);
  return n;
}

// ---- Walking both parts --------------------------------------------------------

void SentFileMap::const_iterator::Pick() {
  if (index_ == map_->size()) return;
  const std::vector<uint32_t>& order = map_->recentOrder_;
  fromSettled_ = settledHas_ &&
                 (recent_ == order.size() || settled_.name() < map_->RecentName(order[recent_]));
}

SentFileMap::value_type SentFileMap::const_iterator::operator*() const {
  if (fromSettled_) return {settled_.name(), settled_.value()};
  const uint32_t offset = map_->recentOrder_[recent_];
  return {map_->RecentName(offset), map_->RecentValue(offset)};
}

SentFileMap::const_iterator& SentFileMap::const_iterator::operator++() {
  if (fromSettled_) {
    settledHas_ = settled_.Next();
  } else {
    ++recent_;
  }
  ++index_;
  Pick();
  return *this;
}

}  // namespace vx
