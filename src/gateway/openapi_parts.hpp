#pragma once
// The pieces of the OpenAPI document shared by its files: the document's words in the chosen
// language, and the component schemas and request bodies made from the catalogue.
#include <boost/json/object.hpp>
#include <string>
#include <string_view>
#include <unordered_map>

#include "gateway/catalog.hpp"
#include "gateway/openapi_document.hpp"

namespace tavo::gateway::openapi {

namespace bj = boost::json;

// The English of every catalogue text (the console's dictionary gives the same).
const std::unordered_map<std::string_view, std::string_view>& catalogueEnglish();

// The document's own texts in the chosen language.
class Words {
 public:
  explicit Words(DocumentLanguage language) : english_(language == DocumentLanguage::english) {}
  bool english() const { return english_; }
  std::string operator()(std::string_view chinese, std::string_view english) const {
    return std::string(english_ ? english : chinese);
  }
  // A catalogue text: as the catalogue has it, or its English.
  std::string catalogue(std::string_view chinese) const {
    if (!english_) return std::string(chinese);
    const auto& table = catalogueEnglish();
    auto it = table.find(chinese);
    return std::string(it == table.end() ? chinese : it->second);
  }
  std::string_view colon() const { return english_ ? ": " : "："; }
  std::string_view comma() const { return english_ ? ", " : "、"; }

 private:
  bool english_;
};

bj::object schemaRef(std::string_view target);
std::string schemaPath(std::string_view name);
// Schema names by interface id.
std::string schemaBase(std::string_view id);
bool isDetail(const Interface& i);
// The component schemas: the envelope, the error, the filter, and every interface's records,
// pages and answers.
bj::object schemas(const Words& w);
// The request bodies (the paged query and the detail query).
bj::object requestBodies(const Words& w);

}  // namespace tavo::gateway::openapi
