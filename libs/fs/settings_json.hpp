#pragma once
// The settings file's text, as both programs write it: two blanks of indentation per level, one
// key or element per line, "key": value with one blank after the colon, {} and [] for empty
// containers, strings escaped as base::json_string does, no line feed after the last brace.
// Members keep the document's order (ordered_json).
//
// Floats follow one of two forms (fs/number_text.hpp): the core's store writes JavaScript numbers
// (2.0 as 2), the front end's views hold 32-bit floats and write them with a fraction (2.0, 0.3).

#include <string>

#include <nlohmann/json.hpp>

namespace files {

enum class NumberForm {
  JavaScript,  // js_number of the double
  Float32,     // float_json of the value taken back to the 32-bit float it came from
};

std::string write_settings_json(const nlohmann::ordered_json& document, NumberForm floats = NumberForm::JavaScript);

}  // namespace files
