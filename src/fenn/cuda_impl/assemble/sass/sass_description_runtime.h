#pragma once

#include <istream>

namespace google::protobuf {
class MessageLite;
}

// The description readers were generated against protobuf 3.21.12 and accept any runtime of
// the 3.21 series or later; a mismatch ends the process inside protobuf with its own message.
void pv_verify_description_runtime();

// Parses one description message from the rest of the stream, as ParseFromIstream does: the
// whole rest is one message, the stream is read to its end, and the answer is whether it parsed.
// A string stream (every archive member) is parsed in place, without protobuf's copying
// adaptor and its buffer per message.
bool pv_parse_description_member(google::protobuf::MessageLite& message, std::istream& stream);
