/*
 * is_secret reads the rdz.secret option off a field's descriptor. holds_secret walks only the
 * fields set in a message, descending into each sub-message and each element of repeated ones.
 */
#include "proto/secret.hpp"

#include <vector>

#include "options.pb.h"

namespace rdz::proto {

namespace pb = google::protobuf;

bool is_secret(const pb::FieldDescriptor& field) { return field.options().GetExtension(rdz::secret); }

bool holds_secret(const pb::Message& message) {
  const pb::Reflection* r = message.GetReflection();
  std::vector<const pb::FieldDescriptor*> fields;
  r->ListFields(message, &fields);  // set fields only: a listed proto3 string is non-empty
  for (const pb::FieldDescriptor* f : fields) {
    // A non-message field counts through its option alone, because ListFields has already dropped
    // the empty ones.
    if (f->cpp_type() != pb::FieldDescriptor::CPPTYPE_MESSAGE) {
      if (is_secret(*f)) return true;
    } else if (f->is_repeated()) {
      for (int i = 0; i < r->FieldSize(message, f); ++i)
        if (holds_secret(r->GetRepeatedMessage(message, f, i))) return true;
    } else if (holds_secret(r->GetMessage(message, f))) {
      return true;
    }
  }
  return false;
}

}  // namespace rdz::proto
