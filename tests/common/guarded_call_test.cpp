// What a host calls answers with a code, never with an exception: each kind that may leave the
// work becomes a code and one Error report of the object (or a plain one for a free function).

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <new>
#include <stdexcept>
#include <string>

#include "common/base/guarded_call.h"

namespace {

// The reports expected below name this type with its namespace and give the object's address,
// which is why the object itself is handed to the guard along with the work.
struct Image {
  virtual ~Image() = default;
  pv_retval_t parse(const std::function<pv_retval_t()>& work) const { return pv_guarded_call(this, "parsing", work); }
};

TEST(GuardedCall, EachExceptionBecomesACodeAndOneReport) {
  struct row_t {
    const char* what;
    std::function<pv_retval_t()> work;
    pv_retval_t retval;
    std::string report;  // after the tag and the object
  };
  // A code the work returns itself passes through with no report. Running out of memory gives
  // PV_FAILED, while the other throws count as bad input. The thrown 7 carries no message, so its
  // report ends after "failed".
  const row_t rows[] = {
      {"no exception", [] { return PV_FAILED_NOT_EXIST; }, PV_FAILED_NOT_EXIST, ""},
      {"out of memory", []() -> pv_retval_t { throw std::bad_alloc(); }, PV_FAILED, "out of memory while parsing\n"},
      {"a size from the input", []() -> pv_retval_t { throw std::length_error("vector::reserve"); },
       PV_FAILED_INVALID_INPUT, "parsing failed: vector::reserve\n"},
      {"an index from the input", []() -> pv_retval_t { throw std::out_of_range("map::at"); }, PV_FAILED_INVALID_INPUT,
       "parsing failed: map::at\n"},
      {"no standard exception", []() -> pv_retval_t { throw 7; }, PV_FAILED_INVALID_INPUT, "parsing failed\n"},
  };
  const Image image;
  // How %p prints a pointer depends on the platform, so the expected address is formatted at run
  // time.
  char address[32];
  snprintf(address, sizeof(address), "%p", static_cast<const void*>(&image));
  for (const row_t& row : rows) {
    SCOPED_TRACE(row.what);
    testing::internal::CaptureStderr();
    EXPECT_EQ(image.parse(row.work), row.retval);
    const std::string reports = testing::internal::GetCapturedStderr();
    // Comparing the whole captured text also catches a second report, or one where none is due.
    EXPECT_EQ(reports, row.report.empty() ? ""
                                          : "PIVANE Error  [(anonymous namespace)::Image @ " + std::string(address) +
                                                "]  " + row.report);
  }
}

TEST(GuardedCall, OtherResultsAreEmptyAndFreeFunctionsReportPlain) {
  testing::internal::CaptureStderr();
  // The lambda must spell out its return type: its body only throws, so the deduced type would be
  // void.
  const std::map<std::string, int> kernels =
      pv_guarded_call("listing", []() -> std::map<std::string, int> { throw std::bad_alloc(); });
  Image* const copy = pv_guarded_call("copying", []() -> Image* { throw std::length_error("too long"); });
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "PIVANE Error  out of memory while listing\nPIVANE Error  copying failed: too long\n");
  // With no code to return, the caller gets an empty map or a null pointer, and the reason is
  // found only in the report.
  EXPECT_TRUE(kernels.empty());
  EXPECT_EQ(copy, nullptr);
  EXPECT_EQ(pv_guarded_call("listing", [] { return std::map<std::string, int>{{"k", 1}}; }).size(), 1u);
}

}  // namespace
