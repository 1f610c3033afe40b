/*
 * Parses JSON text into a JsonDocument from the reader's events instead of its ready-made value,
 * because repeated keys are visible only there. parse_json_document hands a DocumentBuilder to
 * sax_parse; values go through place() straight into the document, and a stack of frames follows
 * the open containers. A callback that returns false ends the parse, and error() then supplies the
 * message.
 */
#include "base/json_document.h"

#include <unordered_set>

namespace pelmora {
namespace {

using Json = nlohmann::json;

// Builds the value as nlohmann's own DOM reader does, and notes repeated keys on the way.
class DocumentBuilder final : public nlohmann::json_sax<Json> {
public:
  explicit DocumentBuilder(JsonDocument& doc) : doc_(doc) {}

  bool null() override { return place(Json(nullptr)) != nullptr; }
  bool boolean(bool v) override { return place(Json(v)) != nullptr; }
  bool number_integer(number_integer_t v) override { return place(Json(v)) != nullptr; }
  bool number_unsigned(number_unsigned_t v) override { return place(Json(v)) != nullptr; }
  bool number_float(number_float_t v, const string_t&) override {
    return place(Json(v)) != nullptr;
  }
  bool string(string_t& v) override { return place(Json(std::move(v))) != nullptr; }
  bool binary(binary_t& v) override { return place(Json::binary(std::move(v))) != nullptr; }

  bool start_object(std::size_t) override { return open(Json::object()); }
  bool start_array(std::size_t) override { return open(Json::array()); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }

  // A failed insert means this object already had the key: {"a":1,"a":2,"a":3} records "a" twice
  // under "". The move comes last because the set and the record both need the text first.
  bool key(string_t& k) override {
    Frame& frame = frames_.back();
    if (!frame.keys.insert(k).second) doc_.repeated_keys.push_back({frame.pointer, k});
    frame.pending_key = std::move(k);
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    error_ = e.what();
    return false;
  }

  [[nodiscard]] const std::string& error() const { return error_; }

private:
  struct Frame {
    Json* value;
    std::string pointer;
    std::unordered_set<std::string> keys;
    std::string pending_key;
  };

  // Puts a value where the reader stands: the root, the next element of the open array or the
  // member of the open object under the key just read. The pointer stays valid while the value is
  // open, because nothing is added to its parent until it is closed.
  Json* place(Json v, std::string* pointer = nullptr) {
    if (frames_.empty()) {
      doc_.value = std::move(v);
      if (pointer) pointer->clear();
      return &doc_.value;
    }
    Frame& frame = frames_.back();
    if (frame.value->is_array()) {
      // The size before the push is the new element's index, so the third element of "/a" becomes
      // "/a/2".
      if (pointer) *pointer = frame.pointer + '/' + std::to_string(frame.value->size());
      frame.value->push_back(std::move(v));
      return &frame.value->back();
    }
    if (pointer) *pointer = json_pointer_child(frame.pointer, frame.pending_key);
    // For a repeated key this finds the existing member and the assignment overwrites it, so the
    // last value wins.
    Json& slot = (*frame.value)[frame.pending_key];
    slot = std::move(v);
    return &slot;
  }

  bool open(Json container) {
    // Tested before the push: with 512 containers open, a 513th is refused, while plain values
    // inside the 512th still pass. The message is set here because the reader doesn't call
    // parse_error when a callback stops it.
    if (frames_.size() >= JSON_MAX_DEPTH) {
      error_ = "JSON nested deeper than " + std::to_string(JSON_MAX_DEPTH) + " levels";
      return false;
    }
    std::string pointer;
    Json* slot = place(std::move(container), &pointer);
    frames_.push_back(Frame{slot, std::move(pointer), {}, {}});
    return true;
  }

  bool close() {
    frames_.pop_back();
    return true;
  }

  JsonDocument& doc_;
  std::vector<Frame> frames_;
  std::string error_ = "invalid JSON";
};

} // namespace

// Compares the stored pointers as text, so `object_pointer` must be in escaped form, as
// json_pointer_child builds it.
bool JsonDocument::repeated(std::string_view object_pointer, std::string_view key) const {
  for (const auto& r : repeated_keys)
    if (r.object == object_pointer && r.key == key) return true;
  return false;
}

// Escaping in a single pass keeps the "~" of an inserted "~1" from being escaped again: "a/b~"
// under "/x" gives "/x/a~1b~0".
std::string json_pointer_child(std::string_view object_pointer, std::string_view key) {
  std::string pointer(object_pointer);
  pointer += '/';
  for (char c : key) {
    if (c == '~')
      pointer += "~0";
    else if (c == '/')
      pointer += "~1";
    else
      pointer += c;
  }
  return pointer;
}

Result<JsonDocument> parse_json_document(std::string_view text) {
  JsonDocument doc;
  DocumentBuilder builder(doc);
  // The final true makes the reader reject anything but white space after the value. On failure
  // the partly filled document is dropped.
  if (!Json::sax_parse(text.begin(), text.end(), &builder, nlohmann::json::input_format_t::json,
                       true))
    return fail(ErrorKind::InvalidData, builder.error());
  return doc;
}

} // namespace pelmora
