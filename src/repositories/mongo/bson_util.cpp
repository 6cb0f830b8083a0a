/*
 * Converts between Boost.JSON objects and libbson documents by passing JSON text from one library
 * to the other. A failure on either side becomes an error that starts with "bson: ".
 */
#include "repositories/mongo/bson_util.hpp"

#include <string>
#include <string_view>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

namespace mongo {

Result<Bson> Bson::FromJson(const boost::json::object& o) {
  std::string text = boost::json::serialize(o);
  bson_error_t err{};
  bson_t* doc = bson_new_from_json(reinterpret_cast<const uint8_t*>(text.data()),
                                   static_cast<ssize_t>(text.size()), &err);
  if (doc == nullptr) return Fail(std::string("bson: ") + err.message);
  // The Bson takes ownership of doc and destroys it later, so it must not be freed here.
  return Bson(doc);
}

Result<boost::json::object> ToJson(const bson_t* doc) {
  size_t len = 0;
  // libbson allocates this text, so bson_free has to release it, on the early returns too.
  std::unique_ptr<char, void (*)(void*)> text(bson_as_relaxed_extended_json(doc, &len), bson_free);
  if (!text) return Fail("bson: the document cannot be written as JSON");
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(std::string_view(text.get(), len), ec);
  if (ec) return Fail("bson: " + ec.message());
  if (!v.is_object()) return Fail("bson: the document is not an object");
  return std::move(v.as_object());
}

}  // namespace mongo
