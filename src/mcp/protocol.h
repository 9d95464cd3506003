// MCP over stdio: one JSON-RPC 2.0 message per line, and the protocol generations this server speaks.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "json/document.h"

namespace kelto::mcp {

// The stateless revision: every request names it, with the client's capabilities, in its _meta.
inline constexpr std::string_view kStatelessVersion = "2026-07-28";
// The handshake revisions, newest first: `initialize` names one, once.
inline constexpr std::string_view kHandshakeVersions[] = {"2025-11-25", "2025-06-18"};
inline constexpr std::string_view kVersionKey = "io.modelcontextprotocol/protocolVersion";
inline constexpr std::string_view kCapabilitiesKey = "io.modelcontextprotocol/clientCapabilities";
inline constexpr std::string_view kServerInfoKey = "io.modelcontextprotocol/serverInfo";

// JSON-RPC error codes.
inline constexpr int kParseError = -32700;
inline constexpr int kInvalidRequest = -32600;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidParams = -32602;
inline constexpr int kUnsupportedVersion = -32022;

// Every version this server speaks, the stateless one first.
json::Value supportedVersions();

// One message read from a line.
struct Message {
  enum class Kind { Request, Notification, Response };
  Kind kind = Kind::Request;
  json::Value id;      // requests and responses
  std::string method;  // requests and notifications
  json::Value params;  // an object, or null when absent
  json::Value result;  // responses
  json::Value error;   // responses that failed; null otherwise
};

// The message on `line`; nullopt with `parseError` set when the line is not JSON, and with it clear
// when it is JSON but no JSON-RPC 2.0 message (the id, when one could be read, in `id`).
struct Unreadable {
  bool parseError = false;
  json::Value id;
};
std::optional<Message> readMessage(std::string_view line, Unreadable& why);

// Lines to write, each ending in a line feed.
std::string resultLine(const json::Value& id, json::Value result);
std::string errorLine(const json::Value& id, int code, std::string_view message, json::Value data = {});
std::string notificationLine(std::string_view method, json::Value params);
std::string requestLine(const json::Value& id, std::string_view method, json::Value params);

}  // namespace kelto::mcp
