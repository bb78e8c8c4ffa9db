// The report escapes over arbitrary bytes: each output stays on one line and a real parser reads back
// exactly the text that went in (after UTF-8 repair; for XML character data, with each CR read as LF).
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "fuzz/fuzz_support.h"
#include "runner/escaping.h"

namespace {

// What a reader of the character data gets: a raw CR is read as LF (XML end-of-line handling). cdata_wrap
// writes every LF as a reference, so no raw CR LF pair exists and each CR counts on its own: the text
// "a\r\n" reads back as "a\n\n". The report format fixes these bytes; the fuzzer pins what readers see.
std::string as_read_from_character_data(std::string_view text) {
  std::string result(text);
  for (char& c : result) {
    if (c == '\r') c = '\n';
  }
  return result;
}

struct XmlFree {
  void operator()(xmlDoc* document) const { xmlFreeDoc(document); }
  void operator()(xmlChar* text) const { xmlFree(text); }
};

std::string take_xml_text(xmlChar* raw) {
  const std::unique_ptr<xmlChar, XmlFree> text(raw);
  return text ? std::string(reinterpret_cast<const char*>(text.get())) : std::string("\x01missing");
}

void check_json(std::string_view input) {
  const std::string raw = runner::json_escape(input);
  fuzz::require(raw.find_first_of("\n\r") == std::string::npos, "json_escape stays on one line", input);
  const std::string text = runner::to_valid_utf8(input);
  const auto parsed = nlohmann::json::parse("\"" + runner::json_escape(text) + "\"", nullptr, false);
  fuzz::require(!parsed.is_discarded(), "escaped repaired text parses as a JSON string", input);
  fuzz::require(parsed.get<std::string>() == text, "JSON string reads back as the text", input);
  fuzz::require(runner::to_valid_utf8(text) == text, "repair is idempotent", input);
}

void check_xml(std::string_view input) {
  const std::string safe = runner::xml_safe_text(input);
  const std::string attribute = runner::xml_attribute_escape(input);
  const std::string data = runner::cdata_wrap(safe);
  fuzz::require(attribute.find_first_of("\n\r\t") == std::string::npos, "attribute stays on one line", input);
  fuzz::require(data.find('\n') == std::string::npos, "character data stays on one line", input);

  const std::string document = "<t v=\"" + attribute + "\">" + data + "</t>";
  const std::unique_ptr<xmlDoc, XmlFree> parsed(
      xmlReadMemory(document.data(), static_cast<int>(document.size()), "fuzz.xml", "UTF-8",
                    XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
  fuzz::require(parsed != nullptr, "attribute and character data are well-formed XML", input);
  xmlNode* root = xmlDocGetRootElement(parsed.get());
  fuzz::require(root != nullptr, "the document has its element", input);
  fuzz::require(take_xml_text(xmlGetProp(root, reinterpret_cast<const xmlChar*>("v"))) == safe,
                "the attribute reads back as the safe text", input);
  fuzz::require(take_xml_text(xmlNodeGetContent(root)) == as_read_from_character_data(safe),
                "the character data reads back as the safe text", input);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  xmlInitParser();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto input = fuzz::as_text(data, size);
  check_json(input);
  check_xml(input);
  return 0;
}
