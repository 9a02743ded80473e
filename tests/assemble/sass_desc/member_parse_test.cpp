// Description members are parsed in place when they come as string streams: the answer, the
// message and the stream's end state must be those of protobuf's own stream parse.

#include <gtest/gtest.h>
#include <google/protobuf/util/message_differencer.h>

#include <functional>
#include <sstream>
#include <string>

#include "fenn/cuda_impl/assemble/sass/sass_description_runtime.h"
#include "operand.pb.h"

namespace {

// Holds strings and one nested operand, so a parse has to follow lengths at two levels. The
// truncated case relies on this: removing the last two bytes leaves the final field incomplete.
std::string operand_bytes() {
  OperandProto proto;
  proto.set_type_str("C");
  proto.set_name_str("Sa");
  OperandProto* child = proto.add_c_first_operands();
  child->set_type_str("Register");
  child->set_name_str("Ra");
  return proto.SerializeAsString();
}

// The preparation is a function, not a ready stream, because it runs twice per case: parsing
// consumes a stream, so the two parsers need separate but identically prepared ones.
struct StreamCase {
  const char* what;
  std::function<void(std::stringstream&)> prepare;
};

TEST(SassMemberParseTest, StringStreamsParseAsProtobufsStreamParse) {
  const std::string good = operand_bytes();
  const std::string truncated = good.substr(0, good.size() - 2);
  // With "xyz" in front, parsing has to start at the read position, not at the start of the
  // buffer. In the last case ignore() is asked for one character more than there is, which sets
  // eofbit but not failbit.
  const StreamCase cases[] = {
      {"a whole member", [&](std::stringstream& s) { s.str(good); }},
      {"an empty member", [&](std::stringstream& s) { s.str(""); }},
      {"a truncated member", [&](std::stringstream& s) { s.str(truncated); }},
      {"the rest after a read prefix", [&](std::stringstream& s) { s.str("xyz" + good); s.ignore(3); }},
      {"a member written into the stream", [&](std::stringstream& s) { s << good; }},
      {"a stream already failed", [&](std::stringstream& s) { s.str(good); s.setstate(std::ios::failbit); }},
      {"a stream already at its end", [&](std::stringstream& s) { s.str(good); s.ignore(good.size() + 1); }},
  };
  for (const StreamCase& c : cases) {
    SCOPED_TRACE(c.what);
    std::stringstream expected_stream;
    std::stringstream stream;
    c.prepare(expected_stream);
    c.prepare(stream);
    OperandProto expected;
    OperandProto parsed;
    // Protobuf's parse clears the message first. The empty member shows whether the function does
    // too: it carries no name that could overwrite this one.
    parsed.set_name_str("left over");
    const bool expected_ok = expected.ParseFromIstream(&expected_stream);
    EXPECT_EQ(pv_parse_description_member(parsed, stream), expected_ok);
    // After a failed parse the contents are not compared, only the answer and the stream flags.
    if (expected_ok) {
      EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(parsed, expected));
    }
    EXPECT_EQ(stream.eof(), expected_stream.eof());
    EXPECT_EQ(stream.fail(), expected_stream.fail());
  }
}

}  // namespace
