#pragma once
// encodeJSON / decodeJSON: records to and from JSON, driven by their field tables
// (model/field.hpp).
//
// Writable values: a record with a table, std::vector and std::optional of writable values
// (an absent optional is null), std::map<std::string, std::string> (keys in ascending byte
// order), and as members: int64, double, bool, std::string, Time (RFC 3339, UTC, whole
// seconds), RowImage. A text member declared with fieldOmitEmpty is left out when empty.
//
// Readable records have only int64, double, bool, std::string and std::optional<double>
// members. Reading takes the first JSON value of the body: null leaves the record all zero;
// any other non-object is an error. A member is matched to a field by exact key, else by key
// under Unicode simple case folding; unknown members are skipped, a later duplicate wins, and
// null leaves a field as it is. The first member whose value does not fit its field fails the
// whole body, but only after the whole value has been checked for syntax.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "model/field.hpp"
#include "model/record_fields.hpp"
#include "model/records.hpp"

namespace vantrel::model {

namespace detail {

template <class>
inline constexpr bool kIsOptional = false;
template <class T>
inline constexpr bool kIsOptional<std::optional<T>> = true;

template <class>
inline constexpr bool kIsVector = false;
template <class T, class A>
inline constexpr bool kIsVector<std::vector<T, A>> = true;

template <class>
inline constexpr bool kUnsupported = false;

void writeTime(json::Writer& w, Time t);
void writeRowImage(json::Writer& w, const RowImage& image);
void writeStringMap(json::Writer& w, const std::map<std::string, std::string>& m);

template <class T>
std::size_t sizeHint(const T& v);

template <class R>
std::size_t recordSizeHint(const R& r) {
  return std::apply(
      [&](const auto&... f) { return (2 + ... + (f.key.size() + 4 + sizeHint(r.*(f.member)))); },
      jsonFields(std::type_identity<R>{}));
}

// A cheap upper estimate of the document size, so the output is allocated once.
template <class T>
std::size_t sizeHint(const T& v) {
  if constexpr (std::is_same_v<T, std::string>) {
    return v.size() + 8;
  } else if constexpr (std::is_arithmetic_v<T>) {
    return 24;
  } else if constexpr (std::is_same_v<T, Time>) {
    return 24;
  } else if constexpr (std::is_same_v<T, RowImage>) {
    std::size_t n = 4;
    for (const auto& [k, val] : v.columns) {
      n += k.size() + 4 +
           (std::holds_alternative<std::string>(val) ? std::get<std::string>(val).size() + 8 : 24);
    }
    return n;
  } else if constexpr (kIsOptional<T>) {
    return v ? sizeHint(*v) : 4;
  } else if constexpr (kIsVector<T>) {
    std::size_t n = 2;
    for (const auto& e : v) n += sizeHint(e) + 1;
    return n;
  } else if constexpr (std::is_same_v<T, std::map<std::string, std::string>>) {
    std::size_t n = 2;
    for (const auto& [k, val] : v) n += k.size() + val.size() + 16;
    return n;
  } else {
    return recordSizeHint(v);
  }
}

template <class T>
void writeValue(json::Writer& w, const T& v);

template <class R, class M>
void writeField(json::Writer& w, const R& r, const Field<R, M>& f) {
  const M& v = r.*(f.member);
  if constexpr (std::is_same_v<M, std::string>) {
    if (f.omitEmpty && v.empty()) return;
  }
  w.plainKey(f.key);
  writeValue(w, v);
}

template <class T>
void writeValue(json::Writer& w, const T& v) {
  if constexpr (std::is_same_v<T, std::int64_t>) {
    w.intValue(v);
  } else if constexpr (std::is_same_v<T, double>) {
    w.doubleValue(v);
  } else if constexpr (std::is_same_v<T, bool>) {
    w.boolValue(v);
  } else if constexpr (std::is_same_v<T, std::string>) {
    w.stringValue(v);
  } else if constexpr (std::is_same_v<T, Time>) {
    writeTime(w, v);
  } else if constexpr (std::is_same_v<T, RowImage>) {
    writeRowImage(w, v);
  } else if constexpr (kIsOptional<T>) {
    if (v) {
      writeValue(w, *v);
    } else {
      w.nullValue();
    }
  } else if constexpr (kIsVector<T>) {
    w.beginArray();
    for (const auto& e : v) writeValue(w, e);
    w.endArray();
  } else if constexpr (std::is_same_v<T, std::map<std::string, std::string>>) {
    writeStringMap(w, v);
  } else if constexpr (JsonRecord<T>) {
    static_assert(std::apply([](const auto&... f) { return (json::isPlainKey(f.key) && ...); },
                             jsonFields(std::type_identity<T>{})),
                  "field keys must need no escaping");
    w.beginObject();
    std::apply([&](const auto&... f) { (writeField(w, v, f), ...); },
               jsonFields(std::type_identity<T>{}));
    w.endObject();
  } else {
    static_assert(kUnsupported<T>, "no JSON form for this type (missing field table?)");
  }
}

// The index of the field whose key matches `key` (exactly first, then under case folding),
// or -1.
int matchKey(std::span<const std::string_view> keys, std::string_view key);

// Error for a top-level value that is neither an object nor null.
Error topLevelError(json::Kind kind);

[[nodiscard]] Result<void> readInt(const json::Member& m, std::string_view key, std::int64_t& out);
[[nodiscard]] Result<void> readDouble(const json::Member& m, std::string_view key, double& out);
[[nodiscard]] Result<void> readBool(const json::Member& m, std::string_view key, bool& out);
[[nodiscard]] Result<void> readText(json::Member& m, std::string_view key, std::string& out);

template <class M>
[[nodiscard]] Result<void> readMember(json::Member& m, std::string_view key, M& out) {
  if constexpr (std::is_same_v<M, std::int64_t>) {
    return readInt(m, key, out);
  } else if constexpr (std::is_same_v<M, double>) {
    return readDouble(m, key, out);
  } else if constexpr (std::is_same_v<M, bool>) {
    return readBool(m, key, out);
  } else if constexpr (std::is_same_v<M, std::string>) {
    return readText(m, key, out);
  } else if constexpr (std::is_same_v<M, std::optional<double>>) {
    double d = 0;
    auto r = readDouble(m, key, d);
    if (r) out = d;
    return r;
  } else {
    static_assert(kUnsupported<M>, "this member type is never read from JSON");
  }
}

template <class T, std::size_t... I>
[[nodiscard]] Result<void> readField(T& rec, std::size_t index, json::Member& m,
                                     std::index_sequence<I...>) {
  static constexpr auto kTable = jsonFields(std::type_identity<T>{});
  Result<void> r;
  // Runs readMember for the one field whose position is `index`.
  (void)((I == index &&
          (r = readMember(m, std::get<I>(kTable).key, rec.*(std::get<I>(kTable).member)), true)) ||
         ...);
  return r;
}

// Fills a record member by member as the reader hands them over. After the first value that
// does not fit its field the rest is only checked for syntax, which outranks that error.
template <class T>
class RecordSink final : public json::MemberSink {
 public:
  explicit RecordSink(T& rec) : rec_(rec) {}

  bool wants(std::string_view key) override {
    if (error_) return false;
    index_ = matchKey(kKeys, key);
    return index_ >= 0;
  }

  void take(json::Member& m) override {
    if (m.kind == json::Kind::kNull) return;
    auto r =
        readField(rec_, static_cast<std::size_t>(index_), m, std::make_index_sequence<kCount>{});
    if (!r) error_ = std::move(r.error());
  }

  // The first member that did not fit its field, if any.
  std::optional<Error>& error() { return error_; }

 private:
  static constexpr auto kTable = jsonFields(std::type_identity<T>{});
  static constexpr std::size_t kCount = std::tuple_size_v<decltype(kTable)>;
  static constexpr auto kKeys = std::apply(
      [](const auto&... f) { return std::array<std::string_view, kCount>{f.key...}; }, kTable);

  T& rec_;
  int index_ = -1;
  std::optional<Error> error_;
};

}  // namespace detail

// The JSON document of `v`, without a trailing line feed. Fails (kind kEncode) only for a
// number that is not finite or a time outside the years 0 to 9999.
template <class T>
[[nodiscard]] Result<std::string> encodeJSON(const T& v) {
  std::string out;
  out.reserve(detail::sizeHint(v) + 1);  // +1: writeJSON appends a line feed
  json::Writer w(out);
  detail::writeValue(w, v);
  if (!w.ok()) return fail(w.error());
  return out;
}

// Writes `v` through `w`, as encodeJSON does into its string; for a writer that spills its
// output as it goes. A value that cannot be written marks `w` failed.
template <class T>
void encodeInto(json::Writer& w, const T& v) {
  detail::writeValue(w, v);
}

// A cheap upper estimate of the size of `v`'s document.
template <class T>
std::size_t encodedSizeHint(const T& v) {
  return detail::sizeHint(v);
}

// The record held by the first JSON value of `body`. Errors have kind kDecode.
template <class T>
[[nodiscard]] Result<T> decodeJSON(std::string_view body) {
  static_assert(JsonRecord<T>, "no field table for this type");
  T rec{};
  detail::RecordSink<T> sink(rec);
  auto kind = json::readFirst(body, sink);
  if (!kind) return fail(std::move(kind.error()));
  if (*kind == json::Kind::kNull) return rec;
  if (*kind != json::Kind::kObject) return fail(detail::topLevelError(*kind));
  if (sink.error()) return fail(std::move(*sink.error()));
  return rec;
}

}  // namespace vantrel::model
