/*
 * Keeps keyring entries in an external program, running it once per operation. Each keyring method
 * builds a JSON request, and ask() runs the helper, limits its time and has the output checked
 * against what that operation may answer. A failed run keeps the failure kind reported by the
 * runner, while a malformed answer becomes Unavailable. The object holds no entries itself, so
 * every call reaches the program, except an erase-all without a service.
 */
#include "auth/credential_helper.h"

#include <chrono>
#include <optional>

#include "json/document.h"
#include "json/writer.h"
#include "platform/crypto.h"
#include "platform/keyring_helper.h"

namespace kelto::auth {

namespace {

using namespace std::chrono_literals;
using platform::KeyringFailure;

// A helper over a password manager may take a moment to decrypt; one that takes longer holds the
// credential lock and everyone waiting for it.
constexpr auto kHelperLimit = 10s;

// Exactly one object whose members are those the operation may answer with, each once.
std::optional<HelperAnswer> readAnswer(const platform::Secret& text, bool valueAllowed,
                                       bool notFoundAllowed) {
  auto doc = json::parse(text.view());
  if (!doc || !doc->isObject()) return std::nullopt;
  HelperAnswer a;
  for (const auto& m : doc->members()) {
    // The tests on `a` refuse a repeated member and a mix of both: {"value":"x","notFound":true}
    // fails at its second member.
    if (m.name == "value" && valueAllowed && !a.value && !a.notFound && m.value.isString()) {
      a.value.emplace(m.value.text());
    } else if (m.name == "notFound" && notFoundAllowed && !a.notFound && !a.value && m.value.isBool() &&
               m.value.asBool()) {
      // Reached for a literal true only; {"notFound":false} is refused like an unknown member.
      a.notFound = true;
    } else {
      return std::nullopt;
    }
  }
  // An empty object arrives here with neither member set. That is success for store and the
  // erasing operations, but Get has to refuse it.
  return a;
}

class HelperKeyring final : public platform::Keyring {
 public:
  explicit HelperKeyring(std::string program) : program_(std::move(program)) {
    platform::credentialStoreDebug(": the credential helper " + program_ + " (KELTO_CREDENTIAL_HELPER)");
  }

  std::expected<std::string, KeyringFailure> Get(std::string_view service, std::string_view name) override {
    auto answer = ask("get", request(service, &name, nullptr));
    if (!answer) return std::unexpected(answer.error());
    if (answer->notFound) return std::unexpected(KeyringFailure::NotFound);
    // {} passes the reader but carries no value. An empty string does count as one, since the
    // optional is then set.
    if (!answer->value) return garbled("get");
    return std::string(answer->value->view());
  }

  std::expected<void, KeyringFailure> Set(std::string_view service, std::string_view name,
                                          std::string_view text) override {
    // No notFound test is needed here, because readHelperAnswer refuses that member for "store".
    auto answer = ask("store", request(service, &name, &text));
    if (!answer) return std::unexpected(answer.error());
    return {};
  }

  std::expected<void, KeyringFailure> Delete(std::string_view service, std::string_view name) override {
    auto answer = ask("erase", request(service, &name, nullptr));
    if (!answer) return std::unexpected(answer.error());
    if (answer->notFound) return std::unexpected(KeyringFailure::NotFound);
    return {};
  }

  std::expected<void, KeyringFailure> DeleteAll(std::string_view service) override {
    // Without a service there is nothing to limit the erasure to, so the helper is not run at all.
    if (service.empty()) return std::unexpected(KeyringFailure::NotFound);
    auto answer = ask("erase-all", request(service, nullptr, nullptr));
    if (!answer) return std::unexpected(answer.error());
    return {};
  }

 private:
  // A null pointer leaves its member out of the request, whereas an empty string is still sent.
  // The result is a Secret because a store request contains the credential.
  static platform::Secret request(std::string_view service, const std::string_view* name,
                                  const std::string_view* value) {
    json::Value v = json::Value::object();
    v.add("service", json::Value::string(std::string(service)));
    if (name) v.add("name", json::Value::string(std::string(*name)));
    if (value) v.add("value", json::Value::string(std::string(*value)));
    return platform::Secret(json::write(v));
  }

  std::unexpected<KeyringFailure> garbled(std::string_view operation) const {
    platform::credentialStoreDebug(": the credential helper " + program_ + " " + std::string(operation) +
                                   " answered with something other than its protocol's JSON object");
    return std::unexpected(KeyringFailure::Unavailable);
  }

  std::expected<HelperAnswer, KeyringFailure> ask(std::string_view operation,
                                                  const platform::Secret& request) {
    // The runner's reason goes to the debug output; the caller gets just the failure kind.
    auto out = platform::runCredentialHelper(program_, operation, request, kHelperLimit);
    if (!out) {
      platform::credentialStoreDebug(": failed: " + out.error().why);
      return std::unexpected(out.error().failure);
    }
    auto answer = readHelperAnswer(operation, *out);
    if (!answer) return garbled(operation);
    return std::move(*answer);
  }

  std::string program_;
};

}  // namespace

std::optional<HelperAnswer> readHelperAnswer(std::string_view operation, const platform::Secret& text) {
  if (operation == "get") return readAnswer(text, true, true);
  if (operation == "erase") return readAnswer(text, false, true);
  if (operation == "store" || operation == "erase-all") return readAnswer(text, false, false);
  // An operation outside the protocol has no valid answer, whatever the text says.
  return std::nullopt;
}

std::unique_ptr<platform::Keyring> helperKeyring(std::string program) {
  return std::make_unique<HelperKeyring>(std::move(program));
}

}  // namespace kelto::auth
