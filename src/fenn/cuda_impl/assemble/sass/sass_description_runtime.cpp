/*
 * Parses protobuf messages out of streams without copying the bytes first. One helper finds the
 * unread bytes inside the stream's own buffer; the parser feeds them to ParseFromArray and then
 * moves the stream to its end. Any stream that fails the helper's tests goes through
 * ParseFromIstream instead, so callers see one behaviour for both.
 */
#include "fenn/cuda_impl/assemble/sass/sass_description_runtime.h"

#include <google/protobuf/message_lite.h>
#include <google/protobuf/stubs/common.h>

#include <climits>
#include <sstream>
#include <string>
#include <string_view>

#include "common/util/memory_stream.h"

namespace {
constexpr int kDescriptionHeaderVersion = 3021012;
constexpr int kDescriptionMinRuntimeVersion = 3021000;

// Blocks large enough for a whole class in one or two of them.
constexpr size_t kArenaBlockBytes = size_t{64} << 10;

google::protobuf::ArenaOptions arena_options() {
  google::protobuf::ArenaOptions options;
  // With the starting and largest sizes equal, the arena's blocks do not grow: each ordinary one
  // is 65536 bytes from the first on.
  options.start_block_size = kArenaBlockBytes;
  options.max_block_size = kArenaBlockBytes;
  return options;
}
}  // namespace

pv_description_arena_t::pv_description_arena_t() : _arena(arena_options()) {}

void pv_verify_description_runtime() {
  google::protobuf::internal::VerifyVersion(kDescriptionHeaderVersion, kDescriptionMinRuntimeVersion,
                                            __FILE__);
}

namespace {

// The unread bytes of a stream that reads memory in place, or nothing for other streams.
bool unread_bytes(std::istream& stream, std::string_view& rest) {
  if (auto* memory = dynamic_cast<pv_memory_streambuf_t*>(stream.rdbuf()); memory != nullptr) {
    rest = memory->rest();
    return true;
  }
  auto* buffer = dynamic_cast<std::stringbuf*>(stream.rdbuf());
  if (buffer == nullptr) return false;
  // A seek by zero moves nothing and only asks for the read position; -1 means the buffer cannot
  // be read from.
  const std::streampos position = buffer->pubseekoff(0, std::ios::cur, std::ios::in);
  const std::string_view text = buffer->view();
  if (position == std::streampos(-1) || static_cast<size_t>(position) > text.size()) return false;
  rest = text.substr(static_cast<size_t>(position));
  return true;
}

}  // namespace

bool pv_description_member_bytes(std::istream& stream, std::string_view& bytes) {
  // A stream that throws on state bits is turned down, because finishing it sets failbit and would
  // throw. The INT_MAX limit keeps the size cast for ParseFromArray exact.
  return stream.good() && stream.exceptions() == std::ios::goodbit && unread_bytes(stream, bytes) &&
         bytes.size() <= static_cast<size_t>(INT_MAX);
}

void pv_finish_description_member(std::istream& stream) {
  stream.rdbuf()->pubseekoff(0, std::ios::end, std::ios::in);
  stream.setstate(std::ios::eofbit | std::ios::failbit);
}

bool pv_parse_description_member(google::protobuf::MessageLite& message, std::istream& stream) {
  std::string_view rest;
  if (!pv_description_member_bytes(stream, rest)) {
    return message.ParseFromIstream(&stream);
  }
  const bool parsed = message.ParseFromArray(rest.data(), static_cast<int>(rest.size()));
  pv_finish_description_member(stream);
  return parsed;
}
