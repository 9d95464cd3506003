/*
 * Turns parsed JSON answers into plain structs. A reader wraps its value in a Fields, takes
 * members from it by name and passes the filled struct to result() last, so that a mismatch met on
 * the way yields nullopt instead of a half-read struct. Nested objects get a Fields of their own
 * or a reader such as readTarget.
 */
#include "qiv/answers.h"

#include <utility>

#include "json/binding.h"

namespace kelto::qiv {

std::optional<Target> readTarget(const json::Value* v) {
  if (v == nullptr || v->isNull()) return Target{};
  json::Fields in(*v, json::Mode::Lenient);
  return in.result(Target{
      .url = in.text("url"),
      .method = in.text("method"),
      .headers = in.read("headers", json::readStringMap),
  });
}

std::optional<Initiation> readInitiation(const json::Value& v) {
  json::Fields in(v, json::Mode::Lenient);
  return in.result(Initiation{
      .upload_id = in.text("upload_id"),
      .mode = in.text("mode"),
      .state = in.text("state"),
      .part_size = in.integer("part_size"),
      .max_parts = in.integer("max_parts"),
      .upload_target = in.read("upload_target", readTarget),
  });
}

std::optional<Target> readPartTarget(const json::Value& v) {
  json::Fields in(v, json::Mode::Lenient);
  return in.result(in.read("upload_target", readTarget));
}

std::optional<UploadStatus> readUploadStatus(const json::Value& v) {
  json::Fields in(v, json::Mode::Lenient);
  UploadStatus s;
  // has() comes first because value() is dereferenced; without the member the texts stay empty and
  // expected_size stays 0.
  if (in.has("upload")) {
    json::Fields up(*in.value("upload"), json::Mode::Lenient);
    s.upload_id = up.text("upload_id");
    s.expected_size = up.integer("expected_size");
    s.namespace_ = up.text("namespace");
    s.key = up.text("key");
    s.checksum_sha256 = up.text("checksum_sha256");
    s.state = up.text("state");
    // Mismatches inside the nested object are recorded in `up`, not in `in`, so the final result()
    // would miss them.
    if (!up.ok()) return std::nullopt;
  }
  s.parts = in.list("parts", readPart);
  return in.result(std::move(s));
}

std::optional<Completion> readCompletion(const json::Value& v) {
  json::Fields in(v, json::Mode::Lenient);
  Completion c;
  c.object = in.optional("object", readObject);
  // Neither member is required: {} reads as a Completion with no object and an empty operation_id,
  // which the caller must tell apart.
  if (in.has("operation")) {
    json::Fields op(*in.value("operation"), json::Mode::Lenient);
    c.operation_id = op.text("operation_id");
    if (!op.ok()) return std::nullopt;
  }
  return in.result(std::move(c));
}

std::optional<Operation> readOperation(const json::Value& v) {
  json::Fields in(v, json::Mode::Lenient);
  Operation o;
  o.operation_id = in.text("operation_id");
  o.state = in.text("state");
  // An answer with only an id and a state leaves `object` unset and still succeeds.
  if (in.has("result")) {
    json::Fields result(*in.value("result"), json::Mode::Lenient);
    o.object = result.optional("object", readObject);
    if (!result.ok()) return std::nullopt;
  }
  return in.result(std::move(o));
}

}  // namespace kelto::qiv
