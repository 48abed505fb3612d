/*
 * Encodes and decodes program values as JSON through type-erased codecs. Each Codec carries a
 * Kind; write and read switch on it and cast the void* value to the matching C++ type, or use the
 * List, Map, Optional or Record codec's accessors. JSONObject owns an optional heap document, so a
 * nil object and an empty one stay distinct. While reading, DecodeState tracks the innermost
 * record name and the field path, so a type error names the field. Keys match exactly first, then
 * ignoring case, and unknown keys are skipped. The detail entry points pair toJSON with encode and
 * fromJSON with decode.
 */
#include "base/record.h"

#include <nlohmann/json.hpp>

#include "base/jsondecode.h"
#include "base/text.h"

namespace base {

using ojson = nlohmann::ordered_json;
namespace jd = jsondecode;

// ---- JSONObject ----

namespace {
// A generic decode holds every number as a double; objects pass through the same way so that
// writing them back gives the same text.
ojson genericNumbers(const ojson& v) {
  // Converting to double rounds integers above 2^53.
  if (v.is_number_integer() || v.is_number_unsigned())
    return ojson(v.get<double>());
  if (v.is_array()) {
    ojson out = ojson::array();
    for (const auto& e : v)
      out.push_back(genericNumbers(e));
    return out;
  }
  if (v.is_object()) {
    ojson out = ojson::object();
    auto& members = out.get_ref<ojson::object_t&>();
    members.reserve(v.size());
    for (auto it = v.begin(); it != v.end(); ++it) // distinct keys: no search needed
      members.emplace_back(it.key(), genericNumbers(it.value()));
    return out;
  }
  return v;
}

const ojson& nullJSON() {
  // The static lets json() hand out a reference even for a nil object.
  static const ojson null;
  return null;
}
} // namespace

JSONObject::JSONObject() = default;
JSONObject::JSONObject(const JSONObject& other)
    : v_(other.v_ ? std::make_unique<ojson>(*other.v_) : nullptr) {}
JSONObject::JSONObject(JSONObject&& other) noexcept = default;
JSONObject& JSONObject::operator=(const JSONObject& other) {
  if (this != &other)
    v_ = other.v_ ? std::make_unique<ojson>(*other.v_) : nullptr;
  return *this;
}
JSONObject& JSONObject::operator=(JSONObject&& other) noexcept = default;
JSONObject::~JSONObject() = default;

JSONObject JSONObject::empty() {
  JSONObject o;
  o.v_ = std::make_unique<ojson>(ojson::object());
  return o;
}

JSONObject JSONObject::from(const ojson& v) {
  JSONObject o;
  // A non-object gives a nil JSONObject, not an empty one.
  if (v.is_object())
    o.v_ = std::make_unique<ojson>(v);
  return o;
}

JSONObject JSONObject::from(const nlohmann::json& v) {
  if (!v.is_object())
    return JSONObject();
  // nlohmann::json keeps its keys sorted, so the ordered copy gets its members in that order.
  return from(ojson(v));
}

size_t JSONObject::size() const {
  return v_ ? v_->size() : 0;
}

const ojson& JSONObject::json() const {
  return v_ ? *v_ : nullJSON();
}

ojson& JSONObject::mutableJSON() {
  // Writing through a nil object turns it into an empty object, so it is no longer nil afterwards.
  if (!v_)
    v_ = std::make_unique<ojson>(ojson::object());
  return *v_;
}

bool JSONObject::operator==(const JSONObject& other) const {
  // A nil object equals only another nil one; nil and an empty object differ.
  if (isNil() || other.isNil())
    return isNil() == other.isNil();
  return *v_ == *other.v_;
}

namespace record {

RecordCodec::RecordCodec(Record r) : Codec(Kind::Record), r_(std::move(r)) {
  // An anonymous struct name leaves structName_ empty; otherwise the part after the last dot is
  // kept: "config.Settings" gives "Settings".
  if (!r_.goName.starts_with("struct {")) {
    const auto dot = r_.goName.rfind('.');
    structName_ = dot == std::string::npos ? r_.goName : r_.goName.substr(dot + 1);
  }
}

namespace {

class ScalarCodec final : public Codec {
public:
  ScalarCodec(Kind k, const char* name) : Codec(k), name_(name) {}
  std::string goName() const override { return name_; }

private:
  const char* name_;
};

// These casts hold only when c.kind names the matching codec class; the callers below cast only
// inside the matching case.
const ListCodec& asList(const Codec& c) {
  return static_cast<const ListCodec&>(c);
}
const MapCodec& asMap(const Codec& c) {
  return static_cast<const MapCodec&>(c);
}
const OptionalCodec& asOptional(const Codec& c) {
  return static_cast<const OptionalCodec&>(c);
}
const RecordCodec& asRecord(const Codec& c) {
  return static_cast<const RecordCodec&>(c);
}

// ---- writing ----

bool isEmpty(const void* v, const Codec& c) {
  switch (c.kind) {
  case Kind::String:
    return static_cast<const std::string*>(v)->empty();
  case Kind::Int:
    return *static_cast<const int64_t*>(v) == 0;
  case Kind::Float:
    // Both 0.0 and -0.0 compare equal to 0, so either counts as empty.
    return *static_cast<const double*>(v) == 0;
  case Kind::Bool:
    return !*static_cast<const bool*>(v);
  case Kind::Object:
    return static_cast<const JSONObject*>(v)->isEmpty();
  case Kind::List:
    return asList(c).size(v) == 0;
  case Kind::Map:
    return asMap(c).size(v) == 0;
  case Kind::Optional:
    return asOptional(c).get(v) == nullptr;
  case Kind::Record:
    return false; // encoding/json never leaves out a struct
  }
  return false;
}

ojson write(const void* v, const Codec& c) {
  switch (c.kind) {
  case Kind::String:
    return ojson(*static_cast<const std::string*>(v));
  case Kind::Int:
    return ojson(*static_cast<const int64_t*>(v));
  case Kind::Float:
    return ojson(*static_cast<const double*>(v));
  case Kind::Bool:
    return ojson(*static_cast<const bool*>(v));
  case Kind::Object: {
    const auto* o = static_cast<const JSONObject*>(v);
    // A nil object writes null; an empty one writes {}.
    if (o->isNil())
      return ojson(nullptr);
    ojson out = o->json();
    // Keys are sorted on output, so the order in which they were stored never shows.
    gojson::sortKeys(out);
    return out;
  }
  case Kind::List: {
    const ListCodec& lc = asList(c);
    // A nil list writes null, which differs from an empty list's [].
    if (lc.isNil(v))
      return ojson(nullptr);
    ojson out = ojson::array();
    const size_t n = lc.size(v);
    for (size_t i = 0; i < n; ++i)
      out.push_back(write(lc.at(v, i), lc.elem()));
    return out;
  }
  case Kind::Map: {
    const MapCodec& mc = asMap(c);
    if (mc.isNil(v))
      return ojson(nullptr);
    // The map's keys are unique and in order: appended as they come, since the ordered
    // object's own insert searches its keys one by one (quadratic for a large map).
    ojson out = ojson::object();
    auto& members = out.get_ref<ojson::object_t&>();
    members.reserve(mc.size(v));
    mc.forEach(v, [&](const std::string& k, const void* e) {
      members.emplace_back(k, write(e, mc.elem()));
    });
    return out;
  }
  case Kind::Optional: {
    const OptionalCodec& oc = asOptional(c);
    const void* inner = oc.get(v);
    return inner ? write(inner, oc.elem()) : ojson(nullptr);
  }
  case Kind::Record: {
    ojson out = ojson::object();
    for (const Field& f : asRecord(c).record().fields) {
      const void* fv = f.access->at(v);
      const Codec& fc = f.codec();
      // omitEmpty leaves out "", 0, false, empty containers, absent optionals and empty objects;
      // records are always written.
      if (f.omitEmpty && isEmpty(fv, fc))
        continue;
      out[f.key] = write(fv, fc);
    }
    return out;
  }
  }
  return ojson(nullptr);
}

// ---- reading ----

struct DecodeState {
  std::string structName;        // the innermost record being filled
  std::vector<std::string> path; // field keys from the outermost value down
};

Error typeError(const DecodeState& st, std::string_view value, const Codec& c, const char* goType) {
  // Example: path {"server","port"}, value "string" and an Int codec give: field "server.port"
  // should be a whole number, not a string. A non-null goType replaces the codec's own name.
  const std::string name = goType ? std::string(goType) : c.goName();
  // With an empty path the value is the top-level JSON, so the message names no field.
  if (st.path.empty())
    return jd::valueError(value, name);
  return jd::fieldError(value, st.structName, join(st.path, "."), name);
}

// The field a key fills: the one named exactly, else the first named so ignoring case.
const Field* findField(const Record& r, const std::string& key) {
  // The exact pass comes first, so if fields "Name" and "name" are both declared, the JSON key
  // "name" fills "name".
  for (const Field& f : r.fields) {
    if (f.key == key)
      return &f;
  }
  for (const Field& f : r.fields) {
    if (equalFold(f.key, key))
      return &f;
  }
  return nullptr;
}

template <class T, class As>
Result<void> readScalar(const ojson& j, void* v, const Codec& c, DecodeState& st,
                        const char* goType, As as) {
  auto got = as(j);
  // On failure the value at v keeps its earlier content.
  if (!got)
    return fail(typeError(st, got.error(), c, goType));
  *static_cast<T*>(v) = std::move(*got);
  return {};
}

// `goType` overrides the name of this value's type in errors (an optional passes it on).
Result<void> read(const ojson& j, void* v, const Codec& c, DecodeState& st,
                  const char* goType = nullptr) {
  if (j.is_null()) {
    // null makes a reference-like value absent and leaves everything else as it is.
    switch (c.kind) {
    case Kind::Object:
      *static_cast<JSONObject*>(v) = JSONObject();
      break;
    case Kind::List:
      asList(c).reset(v, false);
      break;
    case Kind::Map:
      asMap(c).setNil(v);
      break;
    case Kind::Optional:
      asOptional(c).reset(v);
      break;
    // Scalars and records keep their current value on null.
    default:
      break;
    }
    return {};
  }
  switch (c.kind) {
  case Kind::String:
    return readScalar<std::string>(j, v, c, st, goType, jd::asString);
  case Kind::Int:
    return readScalar<int64_t>(j, v, c, st, goType, jd::asInt64);
  case Kind::Float:
    return readScalar<double>(j, v, c, st, goType, jd::asFloat64);
  case Kind::Bool:
    return readScalar<bool>(j, v, c, st, goType, jd::asBool);
  case Kind::Object:
    if (!j.is_object())
      return fail(typeError(st, jd::kindOf(j), c, goType));
    *static_cast<JSONObject*>(v) = JSONObject::from(genericNumbers(j));
    return {};
  case Kind::List: {
    if (!j.is_array())
      return fail(typeError(st, jd::kindOf(j), c, goType));
    const ListCodec& lc = asList(c);
    // The list is cleared before filling, so it holds only this array's items; true here and false
    // for null are what set an empty array apart from null.
    lc.reset(v, true);
    for (const auto& e : j)
      TRY(read(e, lc.append(v), lc.elem(), st));
    return {};
  }
  case Kind::Map: {
    if (!j.is_object())
      return fail(typeError(st, jd::kindOf(j), c, goType));
    const MapCodec& mc = asMap(c);
    // The map is marked present first, so an empty JSON object still gives a non-nil map.
    mc.markPresent(v);
    for (auto it = j.begin(); it != j.end(); ++it)
      TRY(read(it.value(), mc.insert(v, it.key()), mc.elem(), st));
    return {};
  }
  case Kind::Optional: {
    const OptionalCodec& oc = asOptional(c);
    // goType is passed on, so an error inside the optional names the declared field type.
    return read(j, oc.emplace(v), oc.elem(), st, goType);
  }
  case Kind::Record: {
    if (!j.is_object())
      return fail(typeError(st, jd::kindOf(j), c, goType));
    const RecordCodec& rc = asRecord(c);
    // The record's name replaces the outer one while its fields are read, so errors name the
    // innermost record; it is restored below.
    std::string outer = std::exchange(st.structName, rc.structName());
    for (auto it = j.begin(); it != j.end(); ++it) {
      const Field* f = findField(rc.record(), it.key());
      if (!f)
        continue;
      // The path records the declared key, not the JSON spelling, so a key matched ignoring case
      // is reported under the field's own name.
      st.path.push_back(f->key);
      auto r = read(it.value(), f->access->at(v), f->codec(), st, f->goType);
      st.path.pop_back();
      if (!r)
        return r;
    }
    st.structName = std::move(outer);
    return {};
  }
  }
  return {};
}

} // namespace

namespace detail {

const Codec& CodecFor<std::string>::get() {
  // Function-local statics are built once, on first use, and are shared by every call.
  static const ScalarCodec c(Kind::String, "string");
  return c;
}
const Codec& CodecFor<int64_t>::get() {
  // Go programs count in int; a field that is int64 there says so with goType("int64").
  static const ScalarCodec c(Kind::Int, "int");
  return c;
}
const Codec& CodecFor<double>::get() {
  static const ScalarCodec c(Kind::Float, "float64");
  return c;
}
const Codec& CodecFor<bool>::get() {
  static const ScalarCodec c(Kind::Bool, "bool");
  return c;
}
const Codec& CodecFor<JSONObject>::get() {
  static const ScalarCodec c(Kind::Object, "map[string]interface {}");
  return c;
}

Json toJSON(const void* v, const Codec& c) {
  // toJSON returns the document; encode below also serialises it with gojson's options.
  return write(v, c);
}

std::string encode(const void* v, const Codec& c, const gojson::Options& opts) {
  return gojson::marshal(write(v, c), opts);
}

Result<void> fromJSON(const Json& j, void* v, const Codec& c, std::string_view structName,
                      std::string_view path) {
  // structName and path seed the state, so a value decoded inside a larger document reports errors
  // at its place there.
  DecodeState st;
  st.structName = std::string(structName);
  if (!path.empty())
    st.path.emplace_back(path);
  return read(j, v, c, st);
}

Result<void> decode(std::string_view text, void* v, const Codec& c) {
  // A parse failure returns before anything is written to v.
  TRY_ASSIGN(const ojson parsed, gojson::parse(text));
  return fromJSON(parsed, v, c, {}, {});
}

} // namespace detail
} // namespace record
} // namespace base
