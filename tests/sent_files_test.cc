#include "state/sent_files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace vx {
namespace {

using Model = std::map<std::string, bool>;  // std::string orders bytes as unsigned

// The map's entries, in its order.
Model Entries(const SentFileMap& m) {
  Model out;
  std::string last;
  bool first = true;
  for (const auto& [name, value] : m) {
    EXPECT_TRUE(first || std::string(name) > last) << "out of order after " << last;
    first = false;
    last = name;
    out.emplace(name, value);
  }
  return out;
}

void ExpectSame(const SentFileMap& m, const Model& model) {
  ASSERT_EQ(m.size(), model.size());
  ASSERT_EQ(Entries(m), model);
  for (const auto& [name, value] : model) {
    ASSERT_EQ(m.Find(name), std::optional<bool>(value)) << name;
  }
}

// NF-e names as a tree holds them: 44-digit access keys of a few issuers.
std::string NFeName(std::mt19937_64& rng, int i) {
  char name[64];
  std::snprintf(name, sizeof name, "NFe3524%02d%014llu55001%09d1%08llu%d.xml",
                static_cast<int>(1 + rng() % 12), 12345678000100ull + rng() % 40, i,
                static_cast<unsigned long long>(rng() % 100000000), static_cast<int>(rng() % 10));
  return name;
}

TEST(SentFilesTest, AgreesWithAnOrderedMapThroughEveryWayOfFilling) {
  // Orders that take each path: in byte order (onto the settled part's end),
  // reversed and shuffled (through the recent part and its merges), and the
  // walk's order, one sorted folder after another (both). Enough names to
  // merge many times and fill many chunks; some names repeat, some values
  // turn false and back.
  struct Case {
    const char* name;
    std::function<void(std::vector<std::string>&, std::mt19937_64&)> order;
  };
  const Case cases[] = {
      {"byte order", [](auto& v, auto&) { std::sort(v.begin(), v.end()); }},
      {"reverse", [](auto& v, auto&) { std::sort(v.rbegin(), v.rend()); }},
      {"shuffled", [](auto& v, auto& rng) { std::shuffle(v.begin(), v.end(), rng); }},
      {"folder by folder",
       [](auto& v, auto&) {
         for (size_t f = 0; f < 10; ++f) {
           std::sort(v.begin() + static_cast<long>(v.size() * f / 10),
                     v.begin() + static_cast<long>(v.size() * (f + 1) / 10));
         }
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::mt19937_64 rng(7);
    std::vector<std::string> names;
    for (int i = 0; i < 60000; ++i) names.push_back(NFeName(rng, i % 50000));  // repeats
    c.order(names, rng);
    SentFileMap m;
    Model model;
    for (size_t i = 0; i < names.size(); ++i) {
      const bool value = i % 13 != 0;
      m.Set(names[i], value);
      model[names[i]] = value;
      if (i % 20011 == 0) ExpectSame(m, model);
    }
    ExpectSame(m, model);
    // Absent names stay absent, near neighbours of present ones included.
    for (int i = 0; i < 3000; ++i) {
      const std::string other = i % 2 ? NFeName(rng, 60000 + i) : names[i] + "x";
      ASSERT_EQ(m.Find(other).has_value(), model.count(other) > 0) << other;
    }
    // Values change in place, in both parts, and emplace keeps them.
    for (size_t i = 0; i < names.size(); i += 7) {
      m.Set(names[i], false);
      model[names[i]] = false;
      EXPECT_FALSE(m.emplace(names[i], true));
    }
    ExpectSame(m, model);
  }
}

TEST(SentFilesTest, LookupsAreExactAndCaseSensitive) {
  // Neighbours in byte order that share long starts, names that start
  // other names, empty and odd bytes: each found only as itself.
  const std::vector<std::string> stored = {
      "",  "a.xml", "a.xml.bak", "A.xml", "nota-0001.xml", "nota-0002.xml", "nota-00020.xml",
      std::string("nu\0l.xml", 8), "\xc3\xa9.xml", "\xff", std::string(300000, 'p'),
      std::string(300000, 'p') + "q"};
  const std::vector<std::string> absent = {
      "a.xm",           "a.xml.ba",     "a.XML", "b.xml", "nota-0003.xml", "nota-000.xml",
      "nota-00021.xml", "nu",           "\xc3",  "\xfe", std::string(299999, 'p'),
      std::string(300000, 'p') + "p", std::string(300001, 'p') + "q"};
  // Settled only, recent only, and both: the first half inserted in order.
  for (int layout = 0; layout < 3; ++layout) {
    SCOPED_TRACE(layout);
    std::vector<std::string> order = stored;
    std::sort(order.begin(), order.end());
    if (layout == 1) std::reverse(order.begin() + 1, order.end());  // "" first, rest backwards
    if (layout == 2) std::reverse(order.begin() + order.size() / 2, order.end());
    SentFileMap m;
    for (const std::string& s : order) m.Set(s, s.size() % 2 == 0);
    for (const std::string& s : stored) {
      EXPECT_EQ(m.Find(s), std::optional<bool>(s.size() % 2 == 0)) << s.substr(0, 20);
      EXPECT_EQ(m.count(s), 1u);
    }
    for (const std::string& s : absent) EXPECT_FALSE(m.Find(s).has_value()) << s.substr(0, 20);
    Model model;
    for (const std::string& s : stored) model[s] = s.size() % 2 == 0;
    ExpectSame(m, model);
  }
}

TEST(SentFilesTest, BehavesAsAValue) {
  SentFileMap a = {{"b.xml", true}, {"a.xml", false}, {"b.xml", false}};  // the first b.xml stays
  EXPECT_EQ(a.size(), 2u);
  EXPECT_EQ(a.Find("b.xml"), std::optional<bool>(true));

  SentFileMap b = a;
  EXPECT_EQ(a, b);
  b["c.xml"] = true;  // operator[] as std::map's
  b["a.xml"];         // present: unchanged
  EXPECT_EQ(b.Find("a.xml"), std::optional<bool>(false));
  EXPECT_NE(a, b);
  EXPECT_EQ(a.size(), 2u) << "the copy shares nothing";
  EXPECT_EQ(b, (SentFileMap{{"a.xml", false}, {"b.xml", true}, {"c.xml", true}}));
  EXPECT_NE(b, (SentFileMap{{"a.xml", true}, {"b.xml", true}, {"c.xml", true}}));
  b["d.xml"];
  EXPECT_EQ(b.Find("d.xml"), std::optional<bool>(false));

  SentFileMap moved = std::move(b);
  EXPECT_EQ(moved.size(), 4u);
  moved.clear();
  EXPECT_TRUE(moved.empty());
  EXPECT_EQ(moved.begin(), moved.end());
  EXPECT_EQ(moved, SentFileMap{});
}

}  // namespace
}  // namespace vx
