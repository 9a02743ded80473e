#pragma once

#include <istream>
#include <string_view>

#include <google/protobuf/arena.h>

namespace google::protobuf {
class MessageLite;
}

// The description readers were generated against protobuf 3.21.12 and accept any runtime of
// the 3.21 series or later; a mismatch ends the process inside protobuf with its own message.
void pv_verify_description_runtime();

// Parses one description message from the rest of the stream, as ParseFromIstream does: the
// whole rest is one message, the stream is read to its end, and the answer is whether it parsed.
// A string stream or one that reads memory in place (every archive member) is parsed in place,
// without protobuf's copying adaptor and its buffer per message.
bool pv_parse_description_member(google::protobuf::MessageLite& message, std::istream& stream);

// The unread bytes of a string stream or of one that reads memory in place, which the stream
// still holds; false for other streams and for a stream that is not ready to read.
bool pv_description_member_bytes(std::istream& stream, std::string_view& bytes);
// Leaves such a stream as a parse of its whole rest leaves it: read to the end.
void pv_finish_description_member(std::istream& stream);

// Where the messages of one member are parsed: a member's messages and strings (hundreds of
// them for a class) are cut from a few large blocks and released together with the arena,
// instead of being allocated and freed one by one.
class pv_description_arena_t {
 public:
  pv_description_arena_t();
  template <typename T>
  T* make() {
    return google::protobuf::Arena::CreateMessage<T>(&_arena);
  }

 private:
  google::protobuf::Arena _arena;
};
