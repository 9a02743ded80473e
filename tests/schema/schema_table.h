#pragma once

// Checks a message's descriptor against a field table written as the schema documents it.

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pv_schema_test {

// type: "string", "bool", "uint32", "uint64", "int32", a message name, or "map<string,bool>";
// a trailing '*' marks a repeated field.
struct FieldRow {
  const char* name;
  int number;
  std::string type;
};

inline std::string type_text(const google::protobuf::FieldDescriptor* field) {
  using FD = google::protobuf::FieldDescriptor;
  std::string text;
  if (field->is_map()) {
    return "map<" + std::string(field->message_type()->map_key()->type_name()) + "," +
           field->message_type()->map_value()->type_name() + ">";
  }
  text = field->type() == FD::TYPE_MESSAGE ? field->message_type()->full_name() : field->type_name();
  if (field->is_repeated()) text += "*";
  return text;
}

inline void expect_fields(const google::protobuf::Descriptor* message, const std::vector<FieldRow>& rows) {
  SCOPED_TRACE(message->full_name());
  ASSERT_EQ(message->field_count(), static_cast<int>(rows.size()));
  for (int i = 0; i < message->field_count(); ++i) {
    const google::protobuf::FieldDescriptor* field = message->field(i);
    EXPECT_EQ(field->name(), rows[i].name);
    EXPECT_EQ(field->number(), rows[i].number) << rows[i].name;
    EXPECT_EQ(type_text(field), rows[i].type) << rows[i].name;
    // proto3 without explicit presence: only message fields track presence, and no field has
    // options, a oneof or a custom JSON name.
    EXPECT_EQ(field->has_presence(), field->type() == google::protobuf::FieldDescriptor::TYPE_MESSAGE &&
                                         !field->is_repeated())
        << rows[i].name;
    EXPECT_EQ(field->containing_oneof(), nullptr);
    EXPECT_FALSE(field->has_json_name()) << rows[i].name;
    if (field->is_repeated() && field->is_packable()) {
      EXPECT_TRUE(field->is_packed()) << rows[i].name;
    }
  }
}

inline std::string hex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char byte : bytes) {
    if (!out.empty()) out += ' ';
    out += digits[byte >> 4];
    out += digits[byte & 15];
  }
  return out;
}

}  // namespace pv_schema_test
