// The memo gives each key the value made for it the first time, also after it has grown many
// times over and for a null key, makes it only once, and forgets everything on clear.

#include "common/memory/pointer_memo.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

struct object_t {
  int id;
};

TEST(PointerMemo, EachKeyKeepsTheValueMadeOnceAcrossGrowth) {
  // Side by side, as objects of one size are laid out; enough to grow the table several times.
  std::vector<object_t> objects(5000);
  for (size_t i = 0; i < objects.size(); ++i) objects[i].id = static_cast<int>(i);
  pv_pointer_memo_t<object_t, int> memo;
  int nb_made = 0;
  const auto make = [&](const object_t* object) {
    ++nb_made;
    return object == nullptr ? -1 : object->id * 3;
  };
  for (const object_t& object : objects) EXPECT_EQ(memo.value_of(&object, make), object.id * 3);
  EXPECT_EQ(memo.value_of(nullptr, make), -1);
  EXPECT_EQ(nb_made, 5001);
  EXPECT_EQ(memo.size(), 5001u);

  // Looked up again in another order: nothing is made again.
  for (size_t i = objects.size(); i-- > 0;) EXPECT_EQ(memo.value_of(&objects[i], make), objects[i].id * 3);
  EXPECT_EQ(memo.value_of(nullptr, make), -1);
  EXPECT_EQ(nb_made, 5001);

  memo.clear();
  EXPECT_EQ(memo.size(), 0u);
  EXPECT_EQ(memo.value_of(&objects[7], [](const object_t*) { return 99; }), 99);
  EXPECT_EQ(memo.size(), 1u);
}

}  // namespace
