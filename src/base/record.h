#pragma once
// Records and JSON. A record lists its fields once, in the order they are written, and gets
// both directions from that list with the rules of Go's encoding/json:
//
//   writing  fields in the listed order; an `omitempty` field is left out when it is empty
//            ("", 0, false, an empty list/map/object, an absent optional); absent lists, maps,
//            objects and optionals are null, empty present ones [] and {}; maps sorted by key.
//   reading  a key matches its field exactly, else ignoring case (an exact match wins);
//            unknown keys are ignored; null leaves a scalar or record field as it is and makes
//            a list, map, object or optional absent; a value of the wrong type fails the whole
//            decode with a text that names the field and what it should be, e.g. 'field
//            "owner.name" should be a string, not a number'.
//
// Declaring a record (the describing function is found by argument-dependent lookup, so it
// lives in the record's namespace; declare it in the header when other files encode the
// record or embed it in theirs, and define it in the .cpp):
//
//   // repo.h
//   struct Repository {
//     std::string ID;
//     std::optional<int64_t> GitHubID;      // null when absent
//     base::List<std::string> Topics;       // null when absent, [] when present and empty
//     std::string Description;
//   };
//   base::record::Record describeRecord(const Repository*);
//
//   // repo.cpp
//   base::record::Record describeRecord(const Repository*) {
//     using base::record::field;
//     using base::record::omitempty;
//     return {"cliapp.Repository",                // Go's name of the type, for errors
//             {field("id", &Repository::ID),
//              field("github_id", &Repository::GitHubID, omitempty,
//                    base::record::goType("int64")), // int64_t is Go's "int" unless told
//              field("topics", &Repository::Topics),
//              field("description", &Repository::Description, omitempty)}};
//   }
//
// Using it (toJSON needs nlohmann/json.hpp in the calling file, the others do not):
//
//   std::string text = base::record::encode(repo);              // compact, HTML-escaped
//   std::string file = base::record::encodeIndent(repo);         // two-space indent
//   base::Result<Repository> r = base::record::decode<Repository>(text);
//   nlohmann::ordered_json j = base::record::toJSON(repo);
//   base::Result<Repository> s = base::record::fromJSON<Repository>(j);
//
// Field types: std::string, int64_t, double, bool, base::JSONObject, std::optional<T>,
// base::List<T>, std::vector<T> (always present: [] when empty), base::Map<V>, and records.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/gojson.h"

namespace base {

// A JSON array field. Like a slice it is either absent (written as null) or present; an empty
// present list is written as []. Anything with elements is present.
template <class T> class List : public std::vector<T> {
public:
  using std::vector<T>::vector;
  List() = default;
  List(std::vector<T> v) : std::vector<T>(std::move(v)), present_(true) {}
  // An empty list that is written as [].
  static List nonNil() {
    List l;
    l.present_ = true;
    return l;
  }
  bool isNil() const { return this->empty() && !present_; }
  void setNil() {
    this->clear();
    present_ = false;
  }
  void markNonNil() { present_ = true; }

private:
  bool present_ = false;
};

// A JSON object field with typed values (keys kept in byte order, as a map is written).
template <class V> class Map : public std::map<std::string, V> {
public:
  using std::map<std::string, V>::map;
  Map() = default;
  Map(std::map<std::string, V> m) : std::map<std::string, V>(std::move(m)), present_(true) {}
  static Map nonNil() {
    Map m;
    m.present_ = true;
    return m;
  }
  bool isNil() const { return this->empty() && !present_; }
  void setNil() {
    this->clear();
    present_ = false;
  }
  void markNonNil() { present_ = true; }

private:
  bool present_ = false;
};

// A free JSON object (string keys, any values). Absent is written as null, empty as {}; keys
// are written sorted. Numbers read into it are held as doubles, as a generic decode gives
// them.
class JSONObject {
public:
  JSONObject(); // absent
  JSONObject(const JSONObject& other);
  JSONObject(JSONObject&& other) noexcept;
  JSONObject& operator=(const JSONObject& other);
  JSONObject& operator=(JSONObject&& other) noexcept;
  ~JSONObject();
  static JSONObject empty();
  // `v` must be an object; anything else gives an absent value.
  static JSONObject from(const nlohmann::ordered_json& v);
  static JSONObject from(const nlohmann::json& v);

  bool isNil() const { return !v_; }
  size_t size() const;
  bool isEmpty() const { return size() == 0; }
  // The object, or a JSON null when absent.
  const nlohmann::ordered_json& json() const;
  // Mutable access; an absent object becomes {} first.
  nlohmann::ordered_json& mutableJSON();

  bool operator==(const JSONObject& other) const;

private:
  std::unique_ptr<nlohmann::ordered_json> v_;
};

namespace record {

using Json = nlohmann::ordered_json;

// Field options.
struct OmitEmpty {};
inline constexpr OmitEmpty omitempty{};
// The Go type named in a type error of this field when it is not the default of its C++ type.
struct GoType {
  const char* name;
};
inline constexpr GoType goType(const char* name) {
  return GoType{name};
}

class Codec;
template <class T> const Codec& codecOf();

namespace detail {
class Accessor {
public:
  virtual ~Accessor() = default;
  virtual void* at(void* record) const = 0;
  virtual const void* at(const void* record) const = 0;
};
template <class R, class F> class MemberAccessor final : public Accessor {
public:
  explicit MemberAccessor(F R::*m) : m_(m) {}
  void* at(void* record) const override { return &(static_cast<R*>(record)->*m_); }
  const void* at(const void* record) const override {
    return &(static_cast<const R*>(record)->*m_);
  }

private:
  F R::*m_;
};
inline void applyOption(bool& omit, const char*&, OmitEmpty) {
  omit = true;
}
inline void applyOption(bool&, const char*& name, GoType t) {
  name = t.name;
}
} // namespace detail

// One field of a record: its key, its options and how to reach it. Built with field().
struct Field {
  std::string key;
  bool omitEmpty = false;
  const char* goType = nullptr; // nullptr: the C++ type's default
  const Codec& (*codec)() = nullptr;
  std::shared_ptr<const detail::Accessor> access;
};

template <class R, class F, class... Opts>
Field field(std::string key, F R::*member, Opts... opts) {
  Field f;
  f.key = std::move(key);
  (detail::applyOption(f.omitEmpty, f.goType, opts), ...);
  f.codec = &codecOf<F>;
  f.access = std::make_shared<detail::MemberAccessor<R, F>>(member);
  return f;
}

// What describeRecord returns: Go's name of the type ("pkg.Name", named in type errors of the
// whole value; its part after the last dot names the struct in field errors) and the fields
// in writing order.
struct Record {
  std::string goName;
  std::vector<Field> fields;
};

// ---- how values of each type are read and written ----
// The rules live in record.cpp; the templates here only give it access to the containers.

enum class Kind { String, Int, Float, Bool, Object, List, Map, Optional, Record };

class Codec {
public:
  explicit Codec(Kind k) : kind(k) {}
  Codec(const Codec&) = delete;
  Codec& operator=(const Codec&) = delete;
  virtual ~Codec() = default;
  const Kind kind;
  // The type as Go names it in a decode error.
  virtual std::string goName() const = 0;
};

class ListCodec : public Codec {
public:
  ListCodec() : Codec(Kind::List) {}
  virtual const Codec& elem() const = 0;
  virtual bool isNil(const void* v) const = 0;
  virtual size_t size(const void* v) const = 0;
  virtual const void* at(const void* v, size_t i) const = 0;
  // Empties the list, leaving it present ([]) or absent (null).
  virtual void reset(void* v, bool present) const = 0;
  // Appends a zero element and returns it.
  virtual void* append(void* v) const = 0;
  std::string goName() const override { return "[]" + elem().goName(); }
};

class MapCodec : public Codec {
public:
  MapCodec() : Codec(Kind::Map) {}
  virtual const Codec& elem() const = 0;
  virtual bool isNil(const void* v) const = 0;
  virtual size_t size(const void* v) const = 0;
  virtual void forEach(const void* v,
                       const std::function<void(const std::string&, const void*)>& f) const = 0;
  virtual void markPresent(void* v) const = 0;
  virtual void setNil(void* v) const = 0;
  // Sets `key` to a zero value and returns it.
  virtual void* insert(void* v, const std::string& key) const = 0;
  std::string goName() const override { return "map[string]" + elem().goName(); }
};

class OptionalCodec : public Codec {
public:
  OptionalCodec() : Codec(Kind::Optional) {}
  virtual const Codec& elem() const = 0;
  virtual const void* get(const void* v) const = 0; // nullptr when absent
  virtual void* emplace(void* v) const = 0;         // a zero value, made present
  virtual void reset(void* v) const = 0;
  // encoding/json names the pointed-to type in type errors.
  std::string goName() const override { return elem().goName(); }
};

class RecordCodec final : public Codec {
public:
  explicit RecordCodec(Record r);
  const Record& record() const { return r_; }
  // The struct name of field errors: the Go name after its last dot ("" for struct { ... }).
  const std::string& structName() const { return structName_; }
  std::string goName() const override { return r_.goName; }

private:
  Record r_;
  std::string structName_;
};

namespace detail {

template <class Seq> class VectorCodec final : public ListCodec {
public:
  using T = typename Seq::value_type;
  const Codec& elem() const override { return codecOf<T>(); }
  bool isNil(const void* v) const override {
    if constexpr (requires(const Seq& s) { s.isNil(); })
      return static_cast<const Seq*>(v)->isNil();
    return false; // a plain vector is always present
  }
  size_t size(const void* v) const override { return static_cast<const Seq*>(v)->size(); }
  const void* at(const void* v, size_t i) const override {
    return &(*static_cast<const Seq*>(v))[i];
  }
  void reset(void* v, bool present) const override {
    auto* s = static_cast<Seq*>(v);
    s->clear();
    if constexpr (requires(Seq & q) { q.setNil(); }) {
      if (present)
        s->markNonNil();
      else
        s->setNil();
    }
  }
  void* append(void* v) const override { return &static_cast<Seq*>(v)->emplace_back(); }
};

template <class V> class MapCodecFor final : public MapCodec {
public:
  const Codec& elem() const override { return codecOf<V>(); }
  bool isNil(const void* v) const override { return static_cast<const Map<V>*>(v)->isNil(); }
  size_t size(const void* v) const override { return static_cast<const Map<V>*>(v)->size(); }
  void forEach(const void* v,
               const std::function<void(const std::string&, const void*)>& f) const override {
    for (const auto& [k, e] : *static_cast<const Map<V>*>(v))
      f(k, &e);
  }
  void markPresent(void* v) const override { static_cast<Map<V>*>(v)->markNonNil(); }
  void setNil(void* v) const override { static_cast<Map<V>*>(v)->setNil(); }
  void* insert(void* v, const std::string& key) const override {
    // Maps are written with sorted keys, so the end is the likely place: tried first.
    auto& m = *static_cast<Map<V>*>(v);
    auto it = m.try_emplace(m.end(), key);
    it->second = V{};
    return &it->second;
  }
};

template <class T> class OptionalCodecFor final : public OptionalCodec {
public:
  const Codec& elem() const override { return codecOf<T>(); }
  const void* get(const void* v) const override {
    const auto* o = static_cast<const std::optional<T>*>(v);
    return o->has_value() ? &**o : nullptr;
  }
  void* emplace(void* v) const override { return &static_cast<std::optional<T>*>(v)->emplace(); }
  void reset(void* v) const override { static_cast<std::optional<T>*>(v)->reset(); }
};

// Records: everything that is not one of the types below.
template <class T> struct CodecFor {
  static const Codec& get() {
    static const RecordCodec c(describeRecord(static_cast<const T*>(nullptr)));
    return c;
  }
};
template <> struct CodecFor<std::string> { static const Codec& get(); };
template <> struct CodecFor<int64_t> { static const Codec& get(); };
template <> struct CodecFor<double> { static const Codec& get(); };
template <> struct CodecFor<bool> { static const Codec& get(); };
template <> struct CodecFor<JSONObject> { static const Codec& get(); };
template <class T> struct CodecFor<List<T>> {
  static const Codec& get() {
    static const VectorCodec<List<T>> c;
    return c;
  }
};
template <class T> struct CodecFor<std::vector<T>> {
  static const Codec& get() {
    static const VectorCodec<std::vector<T>> c;
    return c;
  }
};
template <class V> struct CodecFor<Map<V>> {
  static const Codec& get() {
    static const MapCodecFor<V> c;
    return c;
  }
};
template <class T> struct CodecFor<std::optional<T>> {
  static const Codec& get() {
    static const OptionalCodecFor<T> c;
    return c;
  }
};

Json toJSON(const void* v, const Codec& c);
std::string encode(const void* v, const Codec& c, const gojson::Options& opts);
Result<void> fromJSON(const Json& j, void* v, const Codec& c, std::string_view structName,
                      std::string_view path);
Result<void> decode(std::string_view text, void* v, const Codec& c);

} // namespace detail

template <class T> const Codec& codecOf() {
  return detail::CodecFor<T>::get();
}

// ---- entry points ----

// The value as encoding/json writes it (json.Marshal, or MarshalIndent with opts.indent).
template <class T> std::string encode(const T& v, const gojson::Options& opts = {}) {
  return detail::encode(&v, codecOf<T>(), opts);
}
template <class T> std::string encodeIndent(const T& v, std::string indent = "  ") {
  gojson::Options opts;
  opts.indent = std::move(indent);
  return detail::encode(&v, codecOf<T>(), opts);
}
// The value as a JSON tree (ordered_json; the calling file includes nlohmann/json.hpp).
template <class T> auto toJSON(const T& v) {
  return detail::toJSON(&v, codecOf<T>());
}

// json.Unmarshal of text into a zero T.
template <class T> Result<T> decode(std::string_view text) {
  T out{};
  TRY(detail::decode(text, &out, codecOf<T>()));
  return out;
}
// The same from a parsed tree.
template <class T> Result<T> fromJSON(const Json& j) {
  T out{};
  TRY(detail::fromJSON(j, &out, codecOf<T>(), {}, {}));
  return out;
}
// Decodes `j` into `out` as it stands, as the field `path` of the struct `structName` for the
// texts of type errors (both empty: a whole value).
template <class T>
Result<void> fromJSONInto(const Json& j, T& out, std::string_view structName = {},
                          std::string_view path = {}) {
  return detail::fromJSON(j, &out, codecOf<T>(), structName, path);
}

// Decodes text into `out` with a description made at run time (say, for an answer whose key
// only the caller knows); `codec` must describe T.
template <class T>
Result<void> decodeWith(std::string_view text, T& out, const RecordCodec& codec) {
  return detail::decode(text, &out, codec);
}

// Go's name of T, as type errors print it ("[]quorvel.Skill").
template <class T> std::string goTypeName() {
  return codecOf<T>().goName();
}

} // namespace record
} // namespace base
