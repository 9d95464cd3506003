// The file service's answers to the uploader's control requests, and their lenient readers (unknown
// members ignored, names matched without regard to case; nullopt when a member has the wrong JSON type
// or the answer is not an object). What an answer must say about the upload is the uploader's check.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/document.h"
#include "qiv/record.h"
#include "qiv/transport.h"

namespace kelto::qiv {

// A presigned byte target.
struct Target {
  std::string url;
  std::string method;
  HeaderMap headers;
};

// The answer to a create request.
struct Initiation {
  std::string upload_id;
  std::string mode;
  std::string state;
  std::int64_t part_size = 0;
  std::int64_t max_parts = 0;
  Target upload_target;
};

// An upload as the service describes it, with the parts it holds.
struct UploadStatus {
  std::string upload_id;
  std::string namespace_;
  std::string key;
  std::string checksum_sha256;
  std::string state;
  std::int64_t expected_size = 0;
  std::vector<Part> parts;
};

// A completion request's answer: the stored object at once, or the operation that will store it.
struct Completion {
  std::optional<Object> object;
  std::string operation_id;
};

// A completion operation as polled: its state and, once it succeeded, the stored object.
struct Operation {
  std::string operation_id;
  std::string state;
  std::optional<Object> object;
};

// A missing or null target reads as an empty one; "headers" is an object of texts when present.
std::optional<Target> readTarget(const json::Value* v);
std::optional<Initiation> readInitiation(const json::Value& v);
// The answer to a part's authorization: its "upload_target".
std::optional<Target> readPartTarget(const json::Value& v);
// {"upload": {...}, "parts": [...]}; an absent "upload" reads as empty.
std::optional<UploadStatus> readUploadStatus(const json::Value& v);
// {"object": {...}} or {"operation": {"operation_id": ...}}.
std::optional<Completion> readCompletion(const json::Value& v);
// {"operation_id", "state", "result": {"object": {...}}}.
std::optional<Operation> readOperation(const json::Value& v);

}  // namespace kelto::qiv
