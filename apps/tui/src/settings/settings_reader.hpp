#pragma once
// Field readers shared by the settings views: each checks one JSON value against its field's type
// and assigns it. Null assigns nothing (the field keeps its absent or default value).

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "settings/json_document.hpp"

namespace settings::detail {

base::Unexpected type_error(const json::Value& v, std::string_view expected);

base::Status read_text(const json::Value& v, std::optional<std::string>& out);
base::Status read_text(const json::Value& v, std::string& out);
base::Status read_u32(const json::Value& v, std::optional<uint32_t>& out);
base::Status read_u32(const json::Value& v, uint32_t& out);
base::Status read_f32(const json::Value& v, std::optional<float>& out);
base::Status read_f32(const json::Value& v, float& out);
base::Status read_bool(const json::Value& v, std::optional<bool>& out);
base::Status read_bool(const json::Value& v, bool& out);
// A list of texts; null is an error unless `null_keeps` is set.
base::Status read_text_list(const json::Value& v, std::vector<std::string>& out, bool null_keeps);

using FieldReader = std::function<base::Status(const json::Value&)>;
struct Field {
  const char* key;
  FieldReader read;
};

// Reads an object with the given fields in document order: unknown keys skipped, a known key
// given twice is "duplicate field `k`". A non-object is an error naming `record`.
base::Status read_record(const json::Value& v, std::string_view record, const std::vector<Field>& fields);

}  // namespace settings::detail
