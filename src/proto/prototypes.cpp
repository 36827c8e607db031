#include "proto/prototypes.hpp"

#include <google/protobuf/descriptor.h>

#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>

#include "proto/orvex/orvex_message.hpp"
#include "proto/pasko/pasko_message.hpp"
#include "proto/wendle/wendle_message.hpp"

namespace rdz::proto {

namespace {

namespace pb = google::protobuf;

class SchemaPrototypes final : public pb::MessageFactory {
 public:
  SchemaPrototypes() {
    for (const pb::Descriptor* envelope : {orvex::orvex_variant(orvex::OrvexVariant{}).envelope(),
                                           wendle::wendle_variant(wendle::WendleVariant{}).envelope(),
                                           pasko::pasko_variant(pasko::PaskoVariant{}).envelope()}) {
      const pb::FileDescriptor* file = envelope->file();
      for (int i = 0; i < file->message_type_count(); ++i) add(file->message_type(i));
    }
    std::sort(table_.begin(), table_.end());
  }

  const pb::Message* GetPrototype(const pb::Descriptor* type) override {
    const auto it = std::lower_bound(table_.begin(), table_.end(), Entry{type, nullptr},
                                     [](const Entry& a, const Entry& b) { return a.first < b.first; });
    if (it != table_.end() && it->first == type) return it->second;
    return pb::MessageFactory::generated_factory()->GetPrototype(type);
  }

 private:
  using Entry = std::pair<const pb::Descriptor*, const pb::Message*>;

  // Unsorted while the table is built.
  bool known(const pb::Descriptor* type) const {
    return std::any_of(table_.begin(), table_.end(), [&](const Entry& e) { return e.first == type; });
  }

  void add(const pb::Descriptor* type) {
    if (known(type)) return;
    const pb::Message* prototype = pb::MessageFactory::generated_factory()->GetPrototype(type);
    table_.emplace_back(type, prototype);
    const pb::Reflection* reflection = prototype->GetReflection();
    for (int i = 0; i < type->field_count(); ++i) {
      const pb::FieldDescriptor* field = type->field(i);
      // A field whose type lives in a file built later settles it once, under
      // the descriptor pool's mutex.
      if (field->type() != pb::FieldDescriptor::TYPE_MESSAGE && field->type() != pb::FieldDescriptor::TYPE_GROUP)
        continue;
      add(field->message_type());
      // The first read of an unset sub-message asks the factory for its
      // default and keeps it in the field's descriptor.
      if (!field->is_repeated()) reflection->GetMessage(*prototype, field);
    }
    for (int i = 0; i < type->nested_type_count(); ++i) add(type->nested_type(i));
  }

  std::vector<Entry> table_;
};

// The module resolves them as it starts; native callers may come first.
std::once_flag g_once;
SchemaPrototypes* g_prototypes = nullptr;  // kept for the process

}  // namespace

pb::MessageFactory& schema_prototypes() {
  std::call_once(g_once, [] { g_prototypes = new SchemaPrototypes; });
  return *g_prototypes;
}

}  // namespace rdz::proto
