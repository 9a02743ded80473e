// The name map against std::map: the same operations must leave the same entries in the same
// order, since listings and encodings walk the map in name order.

#include "common/util/name_map.h"

#include <gtest/gtest.h>

#include <iterator>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

using map_t = pv_name_map_t<int*>;
using entries_t = std::vector<std::pair<std::string, int*>>;

entries_t entries(const map_t& map) { return entries_t(map.begin(), map.end()); }
entries_t entries(const std::map<std::string, int*>& map) { return entries_t(map.begin(), map.end()); }

// Names that order differently by case, by prefix, by a byte above 0x7f and by length beyond
// the short-string buffer.
const std::vector<std::string> kNames = {"",   "Opcode", "Ra",          "Ra_1", "Ra_extend_1", "Ra_extend_10", "Rb",
                                         "RA", "a",      "\xe9" "tiquette", "z", "a_name_longer_than_sixteen_bytes"};

// Random inserts through every entry point (hints right, wrong and at the end), lookups and
// erases, each applied to a std::map too.
TEST(NameMap, RandomOperationsMatchAStdMap) {
  int pool[8];
  std::mt19937 rng(11);
  map_t map;
  std::map<std::string, int*> model;
  for (int step = 0; step < 6000; ++step) {
    const std::string& name = kNames[rng() % kNames.size()];
    int* value = &pool[rng() % 8];
    switch (rng() % 7) {
      case 0: {
        auto [it, inserted] = map.try_emplace(name, value);
        auto [model_it, model_inserted] = model.try_emplace(name, value);
        ASSERT_EQ(inserted, model_inserted);
        ASSERT_EQ(it->second, model_it->second);
        break;
      }
      case 1: {
        const size_t at = rng() % (map.size() + 1);
        auto hint = rng() % 2 == 0 ? map.cend() : map.cbegin() + static_cast<std::ptrdiff_t>(at);
        auto it = map.emplace_hint(hint, name, value);
        auto model_it = model.emplace_hint(model.end(), name, value);
        ASSERT_EQ(it->first, model_it->first);
        ASSERT_EQ(it->second, model_it->second);
        break;
      }
      case 2:
        map[name] = value;
        model[name] = value;
        break;
      case 3:
        ASSERT_EQ(map.erase(name), model.erase(name));
        break;
      case 4: {
        auto it = map.find(name);
        auto model_it = model.find(name);
        ASSERT_EQ(it == map.end(), model_it == model.end());
        if (it != map.end()) {
          ASSERT_EQ(it->second, model_it->second);
          map.erase(it);
          model.erase(model_it);
        }
        break;
      }
      case 5:
        ASSERT_EQ(map.count(name.c_str()), model.count(name));
        ASSERT_EQ(map.insert({name, value}).second, model.insert({name, value}).second);
        break;
      default:
        if (rng() % 50 == 0) {
          map.clear();
          model.clear();
        }
        break;
    }
    ASSERT_EQ(entries(map), entries(model)) << "step " << step;
  }
}

TEST(NameMap, MissingNamesAreReportedOrValueInitialised) {
  map_t map;
  int value = 0;
  map.emplace("Ra", &value);
  EXPECT_EQ(map.at("Ra"), &value);
  EXPECT_THROW(map.at("Rb"), std::out_of_range);
  EXPECT_THROW(static_cast<const map_t&>(map).at(""), std::out_of_range);
  EXPECT_EQ(map["Rb"], nullptr) << "a new entry's pointer is null";
  EXPECT_EQ(map.size(), 2u);
  EXPECT_EQ(map.find("Rc"), map.end());
}

}  // namespace
