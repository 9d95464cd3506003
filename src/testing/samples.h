// Sample records for the tests, and named changes to them: a test starts from a valid sample and says
// in one call what it changes (`with(sampleTask(), "id", str("x"))`, `without(...)`, `changed(...)`).
#pragma once

#include <string>
#include <utility>

#include "auth/identity.h"
#include "json/document.h"

namespace kelto::test {

inline const std::string kHex = "0123456789abcdef0123456789abcdef";
inline const std::string kTaskId = "tsk_" + kHex;
inline const std::string kQuoteId = "quo_" + kHex;
inline const std::string kKey = "key-0123456789abcdef";

inline json::Value str(std::string s) {
  return json::Value::string(std::move(s));
}

// Replaces (or adds) the member `name`.
inline json::Value with(json::Value v, const std::string& name, json::Value x) {
  for (json::Member& m : v.members()) {
    if (m.name == name) {
      m.value = std::move(x);
      return v;
    }
  }
  v.add(name, std::move(x));
  return v;
}

inline json::Value without(json::Value v, const std::string& name) {
  std::erase_if(v.members(), [&](const json::Member& m) { return m.name == name; });
  return v;
}

// A copy of a record with `change` applied: `changed(sample, [](Quote& q) { q.id = "x"; })`.
template <class T, class Change>
T changed(T record, Change change) {
  change(record);
  return record;
}

// A valid task record as the media API sends it.
inline json::Value sampleTask(std::string gen = "running", std::string delivery = "pending",
                              std::string billing = "reserved", std::string id = kTaskId) {
  json::Value v = json::Value::object();
  v.add("billingState", str(std::move(billing)))
      .add("cancelRequested", json::Value::boolean(false))
      .add("createdAt", str("2026-01-02T03:04:05Z"))
      .add("deliveryState", str(std::move(delivery)))
      .add("generationState", str(std::move(gen)))
      .add("id", str(std::move(id)))
      .add("quoteId", str(kQuoteId))
      .add("updatedAt", str("2026-01-02T11:04:06+08:00"));
  return v;
}

// The signed-in identity the media API confirms for the sample account.
inline auth::Identity sampleIdentity() {
  return auth::Identity{"app-test", {}, "global-1", "identity-1", "desktop", "family-1"};
}

}  // namespace kelto::test
