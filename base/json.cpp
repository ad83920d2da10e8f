/*
 * Parses JSON text into an ordered document under stricter rules than nlohmann's own, prints
 * documents back to text, and reads typed fields out of one object. Both parse functions go
 * through parse_with, where nlohmann's SAX parser drives a StrictBuilder; the builder keeps a
 * stack frame for each open container and stops the parse by returning false with its error set.
 * The finished root is moved out to the caller. An ObjectReader refers to one such object and
 * keeps its first error, so a caller can read several fields in a row and check ok() once at the
 * end.
 */
#include "base/json.hpp"

#include <fmt/format.h>

#include <limits>
#include <set>
#include <vector>

namespace vz::json {
namespace {

// A SAX handler that builds an ordered document and refuses duplicate keys (except in objects
// at one chosen depth, where the last copy wins).
class StrictBuilder : public nlohmann::json_sax<Json> {
public:
    // A last_wins_depth of 0 matches no object, because depths start at 1. A null `duplicate`
    // makes a repeated key an error; otherwise the vector receives the path of the first repeat
    // and must outlive the parse.
    StrictBuilder(int last_wins_depth, std::vector<std::string>* duplicate)
        : last_wins_depth_(last_wins_depth), duplicate_(duplicate) {}

    // Complete only after a successful parse; a refusal leaves it partly built.
    Json root;
    std::optional<std::string> error;

    bool null() override { return put(Json(nullptr)); }
    bool boolean(bool v) override { return put(Json(v)); }
    bool number_integer(number_integer_t v) override { return put(Json(v)); }
    bool number_unsigned(number_unsigned_t v) override { return put(Json(v)); }
    bool number_float(number_float_t v, const string_t&) override { return put(Json(v)); }
    bool string(string_t& v) override { return put(Json(std::move(v))); }
    bool binary(binary_t&) override {
        error = "binary values are not JSON";
        return false;
    }
    bool start_object(std::size_t) override {
        if (too_deep()) return false;
        // Arrays count as levels too: in [{"a":1}] the object has depth 2, since the array's frame
        // is already on the stack.
        int depth = static_cast<int>(stack_.size()) + 1;
        Json* obj = put_container(Json::object());
        if (!obj) return false;
        stack_.push_back({obj, {}, {}, depth == last_wins_depth_});
        return true;
    }
    bool key(string_t& k) override {
        auto& top = stack_.back();
        if (!top.keys.insert(k).second && !top.last_wins) {
            if (!duplicate_) {
                error = fmt::format("duplicate field `{}`", k);
                return false;
            }
            // A filled vector is left alone, so the first repeat stays the reported one. The
            // pending keys of the outer frames give the path: {"a":[{"b":1,"b":2}]} yields "a",
            // "", "b".
            if (duplicate_->empty()) {
                for (size_t i = 0; i + 1 < stack_.size(); ++i)
                    duplicate_->push_back(stack_[i].pending_key);
                duplicate_->push_back(k);
            }
        }
        // Also reached for an accepted repeat, so put_container finds the existing slot and
        // overwrites it: {"a":1,"b":2,"a":3} becomes {"a":3,"b":2}, in the first copy's position.
        top.pending_key = k;
        return true;
    }
    bool end_object() override {
        stack_.pop_back();
        return true;
    }
    bool start_array(std::size_t) override {
        if (too_deep()) return false;
        Json* arr = put_container(Json::array());
        if (!arr) return false;
        stack_.push_back({arr, {}, {}, false});
        return true;
    }
    bool end_array() override {
        stack_.pop_back();
        return true;
    }
    bool parse_error(std::size_t position, const std::string&,
                     const nlohmann::detail::exception& ex) override {
        // A reason already set by a handler is kept over the parser's text.
        if (!error) error = clean_message(ex.what(), position);
        return false;
    }

private:
    struct Frame {
        // Points into the tree under root. It stays valid while the frame is open because only the
        // innermost container grows; adding to an outer one could reallocate its storage and move
        // this value.
        Json* container;
        std::set<std::string> keys;
        // Stays empty in an array's frame, which is where the empty key in a reported path comes
        // from.
        std::string pending_key;
        bool last_wins;
    };
    int last_wins_depth_;
    std::vector<std::string>* duplicate_;
    std::vector<Frame> stack_;

    // Deeper documents are refused before they are built: the document's copies, comparisons and
    // writers all recurse once per level.
    bool too_deep() {
        // The stack holds the containers already open, so level 128 is accepted with 127 frames
        // and level 129 is refused.
        if (stack_.size() < static_cast<size_t>(kMaxNesting)) return false;
        error = fmt::format("recursion limit exceeded: more than {} nested arrays and objects",
                            kMaxNesting);
        return true;
    }

    static std::string clean_message(std::string what, std::size_t position) {
        // nlohmann's text: "[json.exception.parse_error.101] parse error at line 1, column 2: ..."
        auto colon = what.find("]");
        if (colon != std::string::npos) what = what.substr(colon + 2);
        (void)position;
        return what;
    }

    // Places the value as the root, under the pending key or at the end of an array, and returns
    // its address inside the tree. Containers are placed empty and filled through that address.
    Json* put_container(Json value) {
        if (stack_.empty()) {
            root = std::move(value);
            return &root;
        }
        auto& top = stack_.back();
        if (top.container->is_object()) {
            auto& slot = (*top.container)[top.pending_key];
            slot = std::move(value);
            return &slot;
        }
        top.container->push_back(std::move(value));
        return &top.container->back();
    }
    bool put(Json value) {
        put_container(std::move(value));
        return true;
    }
};

// The unsigned kind is tested first because a value above 2^63-1 read as int64_t would print as
// negative.
std::string unsigned_or_signed(const Json& v) {
    if (v.is_number_unsigned()) return fmt::format("integer `{}`", v.get<uint64_t>());
    return fmt::format("integer `{}`", v.get<int64_t>());
}

}  // namespace

namespace {
Result<Json> parse_with(std::string_view text, int last_wins_depth,
                        std::vector<std::string>* duplicate) {
    // nlohmann skips a byte-order mark by itself, so this refusal has to come before the parser
    // sees the text.
    if (text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF &&
        static_cast<unsigned char>(text[1]) == 0xBB && static_cast<unsigned char>(text[2]) == 0xBF) {
        return fail("expected value at line 1 column 1 (byte-order mark)");
    }
    StrictBuilder builder(last_wins_depth, duplicate);
    bool ok = false;
    try {
        // The final `true` makes the parser demand the end of the input after the document, so "{}
        // x" fails.
        ok = Json::sax_parse(text.begin(), text.end(), &builder, Json::input_format_t::json, true);
    } catch (const std::exception& ex) {
        return fail(ex.what());
    }
    if (!ok) return fail(builder.error.value_or("invalid JSON"));
    // root is a member, so without std::move the whole tree would be copied.
    return std::move(builder.root);
}
}  // namespace

Result<Json> parse_strict(std::string_view text, int last_wins_depth) {
    return parse_with(text, last_wins_depth, nullptr);
}

Result<Json> parse_noting_duplicates(std::string_view text, std::vector<std::string>& duplicate) {
    // key() notes a repeat only while the vector is empty, so leftovers from an earlier call would
    // hide this document's repeat. If the parse fails later on, a path noted before the failure
    // remains.
    duplicate.clear();
    return parse_with(text, 0, &duplicate);
}

// Indent -1 keeps everything on one line. Invalid UTF-8 in a string is written as U+FFFD, where
// nlohmann's default handler would throw.
std::string dump_compact(const Json& value) {
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string dump_pretty(const Json& value) {
    return value.dump(2, ' ', false, Json::error_handler_t::replace);
}

// Scalars carry their value, as in "boolean `true`"; containers give only their kind, so a refusal
// does not print a nested document.
std::string describe(const Json& v) {
    switch (v.type()) {
        case Json::value_t::null: return "null";
        case Json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned: return unsigned_or_signed(v);
        case Json::value_t::number_float: return fmt::format("floating point `{}`", v.get<double>());
        case Json::value_t::string: return fmt::format("string \"{}\"", v.get<std::string>());
        case Json::value_t::array: return "sequence";
        case Json::value_t::object: return "map";
        default: return "value";
    }
}

// Keeps a reference, so the object must outlive the reader. If the value is not an object, that is
// the first error and the typed reads all return nullopt.
ObjectReader::ObjectReader(const Json& object) : object_(object) {
    if (!object_.is_object())
        fail(fmt::format("invalid type: {}, expected a map", describe(object_)));
}

void ObjectReader::fail(std::string message) {
    if (!error_) error_ = Error(std::move(message));
}

bool ObjectReader::has(std::string_view key) const { return find(key) != nullptr; }

// Neither checks nor sets error_, so it can probe for a key. A key holding null gives a pointer to
// that null, not nullptr.
const Json* ObjectReader::find(std::string_view key) const {
    if (!object_.is_object()) return nullptr;
    auto it = object_.find(std::string(key));
    return it == object_.end() ? nullptr : &*it;
}

// Returns nullptr only with error_ set, so the typed readers can then return nullopt without a
// message of their own. A null value counts as present and is left to their type checks.
const Json* ObjectReader::require(std::string_view key) {
    if (error_) return nullptr;
    const Json* v = find(key);
    if (!v) fail(fmt::format("missing field `{}`", key));
    return v;
}

std::optional<std::string> ObjectReader::string(std::string_view key) {
    const Json* v = require(key);
    if (!v) return std::nullopt;
    if (!v->is_string()) {
        fail(fmt::format("invalid type: {}, expected a string", describe(*v)));
        return std::nullopt;
    }
    return v->get<std::string>();
}

std::optional<bool> ObjectReader::boolean(std::string_view key) {
    const Json* v = require(key);
    if (!v) return std::nullopt;
    if (!v->is_boolean()) {
        fail(fmt::format("invalid type: {}, expected a boolean", describe(*v)));
        return std::nullopt;
    }
    return v->get<bool>();
}

std::optional<int64_t> ObjectReader::integer(std::string_view key, int64_t min, int64_t max,
                                             std::string_view expected) {
    const Json* v = require(key);
    if (!v) return std::nullopt;
    // Must come before the signed branch, because is_number_integer is true for unsigned values as
    // well.
    if (v->is_number_unsigned()) {
        uint64_t u = v->get<uint64_t>();
        // The first comparison guards the casts: 2^63 would turn negative as int64_t and slip
        // under max. With bounds 0 to 65535 and `expected` "u16", 70000 gives "invalid value:
        // integer `70000`, expected u16".
        if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ||
            static_cast<int64_t>(u) > max || static_cast<int64_t>(u) < min) {
            fail(fmt::format("invalid value: integer `{}`, expected {}", u, expected));
            return std::nullopt;
        }
        return static_cast<int64_t>(u);
    }
    if (v->is_number_integer()) {
        int64_t i = v->get<int64_t>();
        if (i < min || i > max) {
            fail(fmt::format("invalid value: integer `{}`, expected {}", i, expected));
            return std::nullopt;
        }
        return i;
    }
    // Floating-point values end here and are not rounded, so 1.5 is a type error.
    fail(fmt::format("invalid type: {}, expected {}", describe(*v), expected));
    return std::nullopt;
}

std::optional<uint64_t> ObjectReader::unsigned_integer(std::string_view key, uint64_t max,
                                                       std::string_view expected) {
    const Json* v = require(key);
    if (!v) return std::nullopt;
    if (v->is_number_unsigned()) {
        uint64_t u = v->get<uint64_t>();
        if (u > max) {
            fail(fmt::format("invalid value: integer `{}`, expected {}", u, expected));
            return std::nullopt;
        }
        return u;
    }
    // The parser stores literals without a minus sign as unsigned, so from parsed text this branch
    // sees values such as -1. They are refused as a bad value, not a bad type.
    if (v->is_number_integer()) {
        fail(fmt::format("invalid value: integer `{}`, expected {}", v->get<int64_t>(), expected));
        return std::nullopt;
    }
    fail(fmt::format("invalid type: {}, expected {}", describe(*v), expected));
    return std::nullopt;
}

std::optional<double> ObjectReader::number(std::string_view key) {
    const Json* v = require(key);
    if (!v) return std::nullopt;
    if (!v->is_number()) {
        fail(fmt::format("invalid type: {}, expected f64", describe(*v)));
        return std::nullopt;
    }
    // Integers are converted, so 3 reads as 3.0; beyond 2^53 the result may be rounded.
    return v->get<double>();
}

std::optional<std::string> ObjectReader::string_or(std::string_view key, std::string fallback,
                                                   bool null_is_missing) {
    // Checked before the fallback, so a reader that has failed does not hand out defaults and
    // nullopt always means failure.
    if (error_) return std::nullopt;
    const Json* v = find(key);
    // With null_is_missing false, a null goes on to string() and is refused there.
    if (!v || (null_is_missing && v->is_null())) return fallback;
    return string(key);
}

std::optional<bool> ObjectReader::boolean_or(std::string_view key, bool fallback,
                                             bool null_is_missing) {
    if (error_) return std::nullopt;
    const Json* v = find(key);
    if (!v || (null_is_missing && v->is_null())) return fallback;
    return boolean(key);
}

std::optional<int64_t> ObjectReader::integer_or(std::string_view key, int64_t fallback,
                                                int64_t min, int64_t max,
                                                std::string_view expected, bool null_is_missing) {
    if (error_) return std::nullopt;
    const Json* v = find(key);
    // The fallback is returned as given, without a check against min and max.
    if (!v || (null_is_missing && v->is_null())) return fallback;
    return integer(key, min, max, expected);
}

}  // namespace vz::json
