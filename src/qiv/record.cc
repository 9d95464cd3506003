/*
 * Turns upload records, parts and stored objects into JSON and back, and holds the rules for
 * identifiers, namespaces and keys. A stored record passes three stages when read: the text and
 * its member names are checked strictly, the values are then read by type, and validForResume
 * judges separately whether they make sense. decodeRecord alone therefore does not show that a
 * record can be resumed. The name lists, the writers and the readers describe the same members and
 * have to change together.
 */
#include "qiv/record.h"

#include <algorithm>
#include <span>

#include "json/binding.h"
#include "json/checks.h"
#include "json/text.h"
#include "json/writer.h"
#include "platform/fs.h"

namespace kelto::qiv {

namespace {

json::Value str(const std::string& s) {
  return json::Value::string(s);
}

// The number is handed over as decimal text, so this step does not round large values through a
// double.
json::Value num(std::int64_t n) {
  return json::Value::number(std::to_string(n));
}

bool lowerHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

// Well-formed UTF-8: no overlong form, no surrogate, nothing above U+10FFFF.
bool validUtf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    std::size_t n = 0;
    std::uint32_t cp = 0;
    // The lead byte gives n, the number of continuation bytes, and the first bits of the code
    // point. 0xc0 and 0xc1 could only start overlong forms, and bytes above 0xf4 only values past
    // U+10FFFF, so they fall through to the refusal.
    if (b < 0x80) {
      ++i;
      continue;
    } else if (b >= 0xc2 && b <= 0xdf) {
      n = 1;
      cp = b & 0x1f;
    } else if (b >= 0xe0 && b <= 0xef) {
      n = 2;
      cp = b & 0x0f;
    } else if (b >= 0xf0 && b <= 0xf4) {
      n = 3;
      cp = b & 0x07;
    } else {
      return false;
    }
    // i + n is the index of the sequence's last byte, so equality with the size already means it
    // is cut short.
    if (i + n >= s.size()) return false;
    for (std::size_t k = 1; k <= n; ++k) {
      const auto c = static_cast<unsigned char>(s[i + k]);
      if ((c & 0xc0) != 0x80) return false;
      // Each continuation byte adds six bits: e4 b8 8a gives 0x4, then 0x138, then 0x4e0a.
      cp = cp << 6 | (c & 0x3f);
    }
    // Two-byte forms need no test for overlength, since a lead of 0xc2 or more gives at least
    // 0x80. Refused here are e0 80 80 (overlong), ed a0 80 (the surrogate 0xd800) and f4 90 80 80
    // (0x110000).
    if ((n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || cp > 0x10ffff ||
        (cp >= 0xd800 && cp <= 0xdfff)) {
      return false;
    }
    i += n + 1;
  }
  return true;
}

// Every member that names one of `names` without regard to case names it exactly.
bool spelt(const json::Value& v, std::span<const std::string_view> names) {
  if (!v.isObject()) return true;  // the reader refuses it
  for (const json::Member& m : v.members()) {
    for (const std::string_view n : names) {
      // "Size" is refused where "size" is known, because the lenient reader would otherwise take
      // it for that member. A name that matches none of the list passes.
      if (m.name != n && json::equalFold(m.name, n)) return false;
    }
  }
  return true;
}

constexpr std::string_view kPartNames[] = {"part_number", "size", "checksum_sha256", "etag"};
constexpr std::string_view kObjectNames[] = {"namespace",       "key",          "version_id", "size",
                                             "checksum_sha256", "content_type", "etag",       "app_id",
                                             "owner_type",      "owner_id"};
// These are the names encodeRecord writes. A member added there but not here would be accepted in
// another case as well.
constexpr std::string_view kRecordNames[] = {
    "version",   "resumeId",   "appId",    "identityId", "globalUserId", "file",
    "size",      "modifiedAt", "checksum", "namespace",  "key",          "contentType",
    "multipart", "uploadId",   "partSize", "parts",      "operationId",  "object"};

// The record as the program writes it: no member twice, every known one in its own spelling.
bool ownSpelling(const json::Value& record) {
  if (!spelt(record, kRecordNames)) return false;
  for (const json::Member& m : record.members()) {
    // The exact comparison is enough: a differently cased "Object" was already refused by the
    // check of the record's own names.
    if (m.name == "object" && !spelt(m.value, kObjectNames)) return false;
    if (m.name == "parts" && m.value.isArray()) {
      for (const json::Value& p : m.value.items()) {
        if (!spelt(p, kPartNames)) return false;
      }
    }
  }
  return true;
}

}  // namespace

// Rounds up without adding to size first, which could overflow: 20971520 bytes at 8388608 give 2
// and a remainder, so 3 parts; 16777216 give exactly 2. partSize must not be 0, as it is the
// divisor.
std::int64_t partCount(std::int64_t size, std::int64_t partSize) {
  return size / partSize + (size % partSize != 0 ? 1 : 0);
}

json::Value partValue(const Part& p) {
  json::Value v = json::Value::object();
  v.add("part_number", num(p.part_number))
      .add("size", num(p.size))
      .add("checksum_sha256", str(p.checksum_sha256))
      .add("etag", str(p.etag));
  return v;
}

json::Value objectValue(const Object& o) {
  json::Value v = json::Value::object();
  v.add("namespace", str(o.namespace_))
      .add("key", str(o.key))
      .add("version_id", str(o.version_id))
      .add("size", num(o.size));
  // The chain of adds is broken here so that the optional checksum keeps its place between size
  // and content_type.
  if (!o.checksum_sha256.empty()) v.add("checksum_sha256", str(o.checksum_sha256));
  v.add("content_type", str(o.content_type)).add("etag", str(o.etag));
  if (!o.app_id.empty()) v.add("app_id", str(o.app_id));
  if (!o.owner_type.empty()) v.add("owner_type", str(o.owner_type));
  if (!o.owner_id.empty()) v.add("owner_id", str(o.owner_id));
  return v;
}

std::string encodeRecord(const UploadRecord& r) {
  json::Value v = json::Value::object();
  v.add("version", num(r.version))
      .add("resumeId", str(r.resumeId))
      .add("appId", str(r.appId))
      .add("identityId", str(r.identityId))
      .add("globalUserId", str(r.globalUserId))
      .add("file", str(r.file))
      .add("size", num(r.size))
      .add("modifiedAt", num(r.modifiedAt))
      .add("checksum", str(r.checksum))
      .add("namespace", str(r.namespace_))
      .add("key", str(r.key))
      .add("contentType", str(r.contentType))
      .add("multipart", json::Value::boolean(r.multipart));
  if (!r.uploadId.empty()) v.add("uploadId", str(r.uploadId));
  if (r.partSize != 0) v.add("partSize", num(r.partSize));
  json::Value parts = json::Value::array();
  // An absent list is written as an empty array, so the difference between the two is lost once a
  // record is encoded again.
  for (const Part& p : r.parts.value_or(std::vector<Part>{})) parts.push(partValue(p));
  v.add("parts", std::move(parts));
  if (!r.operationId.empty()) v.add("operationId", str(r.operationId));
  if (r.object) v.add("object", objectValue(*r.object));
  return json::write(v);
}

std::optional<Part> readPart(const json::Value& v) {
  json::Fields in(v, json::Mode::Lenient);
  // The members are read while the argument is built, before the body of result runs, so a failed
  // read is known by the time it decides.
  return in.result(Part{
      .part_number = in.integer("part_number"),
      .size = in.integer("size"),
      .checksum_sha256 = in.text("checksum_sha256"),
      .etag = in.text("etag"),
  });
}

std::optional<Object> readObject(const json::Value& v) {
  json::Fields in(v, json::Mode::Lenient);
  return in.result(Object{
      .namespace_ = in.text("namespace"),
      .key = in.text("key"),
      .version_id = in.text("version_id"),
      .size = in.integer("size"),
      .checksum_sha256 = in.text("checksum_sha256"),
      .content_type = in.text("content_type"),
      .etag = in.text("etag"),
      .app_id = in.text("app_id"),
      .owner_type = in.text("owner_type"),
      .owner_id = in.text("owner_id"),
  });
}

std::optional<UploadRecord> decodeRecord(std::string_view text) {
  // This has to look at the text itself: ownSpelling compares names one at a time and would let a
  // member repeated in its right spelling pass.
  if (!json::unambiguous(text)) return std::nullopt;
  const auto doc = json::parse(text);
  if (!doc || !ownSpelling(*doc)) return std::nullopt;
  json::Fields in(*doc, json::Mode::Lenient);
  UploadRecord r;
  r.version = in.integer("version");
  r.resumeId = in.text("resumeId");
  r.appId = in.text("appId");
  r.identityId = in.text("identityId");
  r.globalUserId = in.text("globalUserId");
  r.file = in.text("file");
  r.size = in.integer("size");
  r.modifiedAt = in.integer("modifiedAt");
  r.checksum = in.text("checksum");
  r.namespace_ = in.text("namespace");
  r.key = in.text("key");
  r.contentType = in.text("contentType");
  r.multipart = in.flag("multipart");
  r.uploadId = in.text("uploadId");
  r.partSize = in.integer("partSize");
  r.operationId = in.text("operationId");
  // A missing member leaves the list absent, while an empty array gives an empty list.
  // validForResume refuses the first and can accept the second.
  if (in.has("parts")) r.parts = in.list("parts", readPart);
  r.object = in.optional("object", readObject);
  // The reads above are not checked singly, so this test must stay behind the last of them; a
  // partly filled record is dropped.
  if (!in.ok()) return std::nullopt;
  return r;
}

// RecordStore builds file names from this identifier, and the fixed alphabet keeps separators and
// dots out of them.
bool validResumeId(std::string_view id) {
  return id.size() == 32 && std::all_of(id.begin(), id.end(), lowerHex);
}

bool validNamespace(std::string_view ns) {
  // The test for empty must come first, because ns[0] is read in the same condition.
  if (ns.empty() || ns.size() > 63 || !(ns[0] >= 'a' && ns[0] <= 'z')) return false;
  return std::all_of(ns.begin(), ns.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

bool validServiceId(std::string_view id) {
  if (id.empty() || id.size() > 200) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

bool validKey(std::string_view key) {
  // The limit counts bytes, not characters: a key of three-byte characters can hold 256 of them.
  if (key.empty() || key.size() > 768 || !validUtf8(key)) return false;
  // Where char is signed, the bytes of non-ASCII characters are negative; without c >= 0 they
  // would count as control characters.
  if (std::any_of(key.begin(), key.end(),
                  [](char c) { return c == '\\' || (c >= 0 && c < 0x20) || c == 0x7f; })) {
    return false;
  }
  std::size_t at = 0;
  // The bound includes key.size() so that a trailing slash yields one last, empty segment: for
  // "a/" the second round starts at 2 and refuses it. For "a" the next start is 2, past the size
  // of 1, and the loop ends.
  while (at <= key.size()) {
    const std::size_t end = std::min(key.find('/', at), key.size());
    const std::string_view segment = key.substr(at, end - at);
    if (segment.empty() || segment == "." || segment == "..") return false;
    at = end + 1;
  }
  return true;
}

bool validForResume(const UploadRecord& r, std::string_view id) {
  const auto absolute = platform::absolutePath(r.file);
  // The file path must equal its own absolute form, so a relative path is refused. The test for an
  // absent list stands before the one that reads its size.
  if (r.version != 1 || r.resumeId != id || !absolute || *absolute != r.file || r.size <= 0 ||
      !validNamespace(r.namespace_) || !validKey(r.key) || !r.parts || r.parts->size() > kMaxParts ||
      (!r.uploadId.empty() && !validServiceId(r.uploadId)) ||
      (!r.operationId.empty() && !validServiceId(r.operationId)) || r.partSize < 0) {
    return false;
  }
  // Parts are listed as they were confirmed: each number once, ascending, within the file.
  const std::int64_t count = r.partSize > 0 ? partCount(r.size, r.partSize) : 0;
  // With no part size the count is 0, so a listed part is refused while an empty list passes.
  // Starting at 0 also refuses part numbers below 1.
  std::int64_t last = 0;
  for (const Part& p : *r.parts) {
    // Gaps are allowed, repeats are not: with a count of 3, the numbers 1, 3 pass, while 2, 2 and
    // 1, 4 fail.
    if (p.part_number <= last || p.part_number > count || p.size <= 0) return false;
    last = p.part_number;
  }
  return true;
}

}  // namespace kelto::qiv
