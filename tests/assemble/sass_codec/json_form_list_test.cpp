#include <gtest/gtest.h>
#include <cstdint>
#include <vector>
#include "fenn/cuda_impl/assemble/sass/sass_json_form_list.h"

namespace {

struct Form {
  const Form* next;
  uint32_t nb_forms;
  int id;
};

// The ids of the forms released so far, in order.
std::vector<int> released;

struct Release {
  void operator()(const Form* form) const {
    released.push_back(form->id);
    delete form;
  }
};

using List = pv_sass_json_form_list_t<Form, Release, 3>;

const Form* make(int id, const Form* next) { return new Form{next, pv_sass_json_nb_forms_with(next), id}; }

// A thread that read the list before another added to it loses its addition and is shown the
// form the other added; the list counts up to its bound and releases what it holds when it goes.
TEST(JsonFormList, AnAdditionAfterAStaleReadIsRefusedAndTheListReleasesItsForms) {
  released.clear();
  {
    List list;
    const Form* seen_by_first = list.newest();
    const Form* seen_by_second = list.newest();
    ASSERT_EQ(seen_by_first, nullptr);
    EXPECT_FALSE(List::full(seen_by_first));

    EXPECT_TRUE(list.add(seen_by_first, make(1, seen_by_first)));
    EXPECT_EQ(seen_by_first, list.newest());

    EXPECT_FALSE(list.add(seen_by_second, make(2, seen_by_second)));
    EXPECT_EQ(released, std::vector<int>{2});
    ASSERT_EQ(seen_by_second, list.newest());
    EXPECT_EQ(seen_by_second->id, 1);

    const Form* newest = list.newest();
    EXPECT_TRUE(list.add(newest, make(3, newest)));
    EXPECT_FALSE(List::full(newest));
    EXPECT_TRUE(list.add(newest, make(4, newest)));
    EXPECT_TRUE(List::full(newest));
    EXPECT_EQ(newest->nb_forms, 3u);
    EXPECT_EQ(newest->next->next->id, 1);
  }
  EXPECT_EQ(released, (std::vector<int>{2, 4, 3, 1}));
}

}  // namespace
