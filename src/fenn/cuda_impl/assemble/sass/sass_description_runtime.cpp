#include "fenn/cuda_impl/assemble/sass/sass_description_runtime.h"

#include <google/protobuf/message_lite.h>
#include <google/protobuf/stubs/common.h>

#include <climits>
#include <sstream>
#include <string_view>

namespace {
constexpr int kDescriptionHeaderVersion = 3021012;
constexpr int kDescriptionMinRuntimeVersion = 3021000;
}  // namespace

void pv_verify_description_runtime() {
  google::protobuf::internal::VerifyVersion(kDescriptionHeaderVersion, kDescriptionMinRuntimeVersion,
                                            __FILE__);
}

bool pv_parse_description_member(google::protobuf::MessageLite& message, std::istream& stream) {
  auto* buffer = dynamic_cast<std::stringbuf*>(stream.rdbuf());
  if (buffer == nullptr || !stream.good() || stream.exceptions() != std::ios::goodbit) {
    return message.ParseFromIstream(&stream);
  }
  const std::streampos position = buffer->pubseekoff(0, std::ios::cur, std::ios::in);
  const std::string_view text = buffer->view();
  if (position == std::streampos(-1) || static_cast<size_t>(position) > text.size() ||
      text.size() - static_cast<size_t>(position) > static_cast<size_t>(INT_MAX)) {
    return message.ParseFromIstream(&stream);
  }
  const std::string_view rest = text.substr(static_cast<size_t>(position));
  const bool parsed = message.ParseFromArray(rest.data(), static_cast<int>(rest.size()));
  // Left as a read to the end leaves it.
  buffer->pubseekoff(0, std::ios::end, std::ios::in);
  stream.setstate(std::ios::eofbit | std::ios::failbit);
  return parsed;
}
